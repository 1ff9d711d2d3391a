/*
 * Parses, checks and builds data URIs and links, and writes decoded payloads to disk. ParseDataURI
 * splits a data URI into its media type and still encoded payload, and DecodeDataURI,
 * NewDataContentFromURI and NewURIContent build on that split. IsValidMediaType is the shared gate
 * for media types, while a small URL parser supplies the scheme, host and path of links. One
 * extension table, filled on first use, serves both directions: guessing a type from an address
 * and naming a saved file. A DataContent built here holds its payload as base64, which SaveToFile
 * decodes before it touches the file system.
 */
#include "agent/message/datauri.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/utf8.h"

namespace agent::message {

using corvanta::fail;

namespace {

// Applies when the metadata names no type: "data:,hi" and "data:;base64,aGk=" both get it.
constexpr std::string_view kDefaultMediaType = "text/plain;charset=US-ASCII";

bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7f), so non-ASCII text cannot form a token.
bool IsTokenChar(char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

std::string_view TrimLeftBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Cuts a token from the front of `s`.
std::string_view ConsumeToken(std::string_view& s) {
  // The token is a view into the caller's text and lives no longer than that text. An empty result
  // means the first character is no token character, and `s` is then unchanged.
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// Cuts a token or a quoted string; false when neither is there.
bool ConsumeValue(std::string_view& s, std::string& value) {
  // On success `s` begins just after the value. A failed quoted string leaves `s` where it was, so
  // the caller has to give up rather than read on.
  if (s.empty()) return false;
  if (s.front() != '"') {
    auto tok = ConsumeToken(s);
    value.assign(tok);
    return !tok.empty();
  }
  value.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash is dropped only before a tspecial: \" yields a quote, while \n written as two
    // characters keeps its backslash. Skipping the escaped character here keeps an escaped quote
    // from ending the string.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      value += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value += c;
  }
  // The text ran out before a closing quote.
  return false;
}

// The -1 for a non-digit lets callers test for failure with a sign check.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment ("+" stays "+").
Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A digit past the end counts as -1, so a cut-off "%4" fails the same way as "%zz" without
    // reading out of bounds.
    int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return fail("invalid URL escape " + corvanta::quote(bad));
    }
    // For "%41" this is 4 * 16 + 1 = 65, the letter "A". The two digits are then skipped, so
    // decoded output is not decoded a second time.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct ParsedURL {
  std::string scheme;  // lower-cased
  std::string opaque;
  std::string host;
  std::string path;  // decoded
};

// RFC 3986 reference parsing, as far as contents need it (scheme, host, path).
Result<ParsedURL> ParseURL(std::string_view raw) {
  auto err = [&](std::string why) { return Error("parse " + corvanta::quote(raw) + ": " + why); };
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(err("net/url: invalid control character in URL"));
  std::string_view rest = raw;
  // The fragment goes first, because a "?" or ":" after "#" belongs to the fragment and must not
  // be taken for a query or scheme mark.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  ParsedURL u;
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place rules out a scheme. The text is then treated as a relative
      // reference, and a colon in its first segment is refused further down.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(err("missing protocol scheme"));
      u.scheme = corvanta::ascii::to_lower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    // Reached after the scheme's colon or at a character no scheme may hold; in the second case
    // `rest` is untouched and the scheme stays empty.
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // A scheme without a following "/" has no host or path to split, so the remainder is kept as it
  // stands, without percent-decoding.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque.assign(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t end = authority.find('/');
    rest = end == std::string_view::npos ? std::string_view() : authority.substr(end);
    if (end != std::string_view::npos) authority = authority.substr(0, end);
    // Searching from the right drops everything up to the last "@", so the host begins after all
    // of the user info.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 address contains colons itself, so it is cut at the "]" before the search
    // for a port could split it: "[::1]:80" gives "::1".
    if (host.starts_with("[")) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return fail(err("missing ']' in host"));
      host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    for (char c : host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
          c == '`')
        return fail(err("invalid character " + corvanta::quote(std::string(1, c)) + " in host name"));
    }
    auto h = PathUnescape(host);
    if (!h) return fail(err(h.error().message()));
    u.host = *h;
  } else if (u.scheme.empty()) {
    // Without a scheme, "1a:b" would be ambiguous between a scheme and a path, so a colon before
    // the first "/" is an error. "a/b:c" passes.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return fail(err("first path segment in URL cannot contain colon"));
  }
  auto p = PathUnescape(rest);
  if (!p) return fail(err(p.error().message()));
  u.path = *p;
  return u;
}

// The table between file-name extensions (lower case, with the dot) and media types: a
// built-in list of the common types, completed by the system's mime.types.
struct MimeTable {
  std::map<std::string, std::string> by_ext;
  std::map<std::string, std::set<std::string>> exts_by_type;

  void Add(const std::string& ext, const std::string& type, bool override_existing) {
    // The first mapping wins when overriding is off, which is how entries from the system file
    // leave the built-in ones in place.
    if (!override_existing && by_ext.contains(ext)) return;
    by_ext[ext] = type;
    std::string bare = type.substr(0, type.find(';'));
    // Types are keyed without parameters and in lower case, the same form BareMediaType produces,
    // so that lookups by type match.
    exts_by_type[corvanta::ascii::to_lower(corvanta::ascii::trim_space(bare))].insert(ext);
  }
};

const MimeTable& Mime() {
  // A function-local static is initialised once even when threads race for the first call; after
  // that the table is const and needs no lock.
  static const MimeTable table = [] {
    MimeTable t;
    const std::pair<const char*, const char*> builtin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".mp4", "video/mp4"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [e, m] : builtin) t.Add(e, m, true);
    // If the file cannot be opened, the loop below does not run and the built-in list stands
    // alone.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // A line holds a type followed by its extensions without dots. A type with no extensions
      // adds nothing.
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      while (fields >> ext) t.Add("." + corvanta::ascii::to_lower(ext), type, false);
    }
    return t;
  }();
  return table;
}

std::string TypeByExtension(std::string_view ext) {
  const auto& t = Mime();
  auto it = t.by_ext.find(std::string(ext));
  // Keys are lower case, so ".PNG" misses at first and is found as ".png". No match gives an empty
  // string.
  if (it == t.by_ext.end()) it = t.by_ext.find(corvanta::ascii::to_lower(ext));
  return it == t.by_ext.end() ? std::string() : it->second;
}

// The media type without its parameters, lower-cased; empty when it does not parse.
std::string BareMediaType(std::string_view media_type) {
  if (!IsValidMediaType(media_type)) return {};
  std::string_view base = media_type.substr(0, media_type.find(';'));
  return corvanta::ascii::to_lower(corvanta::ascii::trim_space(base));
}

// Success is told through `ok`, not the returned Error, which is an empty one in that case.
// Callers must test `ok`.
Error ValidateURIContentURI(std::string_view uri, bool& ok) {
  ok = false;
  auto u = ParseURL(uri);
  if (!u) return Error::wrap("invalid uri: " + u.error().message(), {u.error()});
  if (u->scheme.empty()) return Error("invalid uri: uri must be absolute");
  // Other schemes, such as "file" or "data", may lack a host.
  if ((u->scheme == "http" || u->scheme == "https") && u->host.empty())
    return Error("invalid uri: host is required for " + u->scheme + " uri");
  ok = true;
  return Error("");
}

bool StartsWithDataScheme(std::string_view uri) {
  // The length test comes first so that a shorter text is refused before the comparison. Case is
  // ignored, so "DATA:" counts too.
  return uri.size() >= 5 && corvanta::ascii::equal_fold(uri.substr(0, 5), "data:");
}

}  // namespace

// Checks the part before the first ";" as "type" or "type/subtype", then walks the parameters. In
// "text/plain; charset=utf-8" the walk starts at "; charset=utf-8", reads name "charset" and value
// "utf-8", and ends on empty text.
bool IsValidMediaType(std::string_view v) {
  if (v.empty()) return false;
  std::string_view base = corvanta::ascii::trim_space(v.substr(0, v.find(';')));
  std::string_view rest = base;
  if (ConsumeToken(rest).empty()) return false;
  if (!rest.empty()) {
    if (rest.front() != '/') return false;
    rest.remove_prefix(1);
    // Anything left after the subtype, such as a second "/" or an inner space, makes the type
    // invalid.
    if (ConsumeToken(rest).empty() || !rest.empty()) return false;
  }
  std::string_view params = v.find(';') == std::string_view::npos ? std::string_view() : v.substr(v.find(';'));
  std::map<std::string, std::string> seen;
  for (;;) {
    params = TrimLeftBlank(params);
    if (params.empty()) break;
    if (params.front() != ';') return false;
    std::string_view p = TrimLeftBlank(params.substr(1));
    std::string_view name = ConsumeToken(p);
    if (name.empty()) {
      // Only a lone ";" may end the list; ";;" is refused.
      if (corvanta::ascii::trim_space(params) == ";") break;  // a trailing ";" is tolerated
      return false;
    }
    p = TrimLeftBlank(p);
    if (p.empty() || p.front() != '=') return false;
    p = TrimLeftBlank(p.substr(1));
    std::string value;
    if (!ConsumeValue(p, value)) return false;
    std::string key = corvanta::ascii::to_lower(name);
    // A repeated parameter passes when its value is the same: "a=1;A=1" is valid, "a=1;a=2" is
    // not. Names compare without case, values with it.
    auto [it, inserted] = seen.emplace(key, value);
    if (!inserted && it->second != value) return false;
    params = p;
  }
  return true;
}

bool IsValidBase64Data(std::string_view data) {
  if (data.empty()) return true;
  if (data.size() % 4 != 0) return false;
  size_t end = data.size();
  // The length is at least 4 here, so both look-backs stay in range. "TWE=" leaves `end` at 3 and
  // "TQ==" at 2; a "=" before `end` then fails the alphabet check.
  if (data[end - 1] == '=') {
    --end;
    if (data[end - 1] == '=') --end;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
    if (i >= end) continue;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string TopLevelMediaType(std::string_view media_type) {
  if (media_type.empty()) return {};
  std::string_view top = media_type.substr(0, media_type.find('/'));
  return corvanta::utf8::to_lower(corvanta::utf8::trim_space(top));
}

namespace detail {

Result<DataURI> ParseDataURI(std::string_view uri) {
  if (!StartsWithDataScheme(uri)) return fail("invalid data URI format: the data URI must start with 'data:'");
  std::string_view rest = uri.substr(5);
  // The first comma splits metadata from payload, so later commas stay in the payload.
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos)
    return fail("invalid data URI format: the data URI must contain a comma separating the metadata and the data");
  std::string_view meta = rest.substr(0, comma);
  DataURI out;
  out.Data.assign(rest.substr(comma + 1));
  // The size test keeps the subtraction from wrapping around on short metadata. For
  // "image/png;base64" the seven-character suffix is removed and "image/png" remains.
  if (meta.size() >= 7 && corvanta::ascii::equal_fold(meta.substr(meta.size() - 7), ";base64")) {
    if (!IsValidBase64Data(out.Data))
      return fail("invalid data URI format: the data URI is base64-encoded, but the data is not a valid base64 string");
    out.IsBase64 = true;
    meta.remove_suffix(7);
  }
  std::string_view media = corvanta::utf8::trim_space(meta);
  if (media.empty()) {
    out.MediaType = kDefaultMediaType;
  } else if (!IsValidMediaType(media)) {
    return fail("invalid data URI format: the media type is not valid");
  } else {
    out.MediaType.assign(media);
  }
  return out;
}

std::string InferMediaTypeFromURI(std::string_view uri) {
  std::string text;
  auto u = ParseURL(uri);
  // Falls back from the path to the opaque part, and to the raw text when parsing fails or both
  // are empty.
  if (u) text = !u->path.empty() ? u->path : u->opaque;
  if (text.empty()) text.assign(uri);
  text = text.substr(0, text.find_first_of("?#"));
  size_t slash = text.rfind('/');
  size_t dot = text.rfind('.');
  // The dot must come after the last slash, otherwise it belongs to a folder: "/a.b/c" has no
  // extension, while "/a/photo.JPG" looks up ".JPG" and yields "image/jpeg".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string registered = TypeByExtension(text.substr(dot));
    if (!registered.empty()) {
      std::string bare = BareMediaType(registered);
      // A type from the system file that fails the media type check is returned as registered.
      return bare.empty() ? registered : bare;
    }
  }
  return "application/octet-stream";
}

std::string ExtensionForMediaType(std::string_view media_type) {
  std::string bare = BareMediaType(media_type);
  if (bare.empty()) return {};
  const auto& t = Mime();
  auto it = t.exts_by_type.find(bare);
  if (it == t.exts_by_type.end() || it->second.empty()) return {};
  // The set is sorted, so the pick is stable: ".jpeg" comes before ".jpg". Extensions added by
  // mime.types take part in the order and can come first.
  return *it->second.begin();
}

}  // namespace detail

Result<DecodedDataURI> DecodeDataURI(std::string_view uri) {
  auto d = detail::ParseDataURI(uri);
  if (!d) return fail(d.error());
  DecodedDataURI out;
  out.media_type = d->MediaType;
  if (d->IsBase64) {
    auto bytes = corvanta::base64_decode(d->Data);
    if (!bytes) return fail(bytes.error());
    out.bytes = std::move(*bytes);
  } else {
    // Malformed escapes are an error here, unlike in NewDataContentFromURI, which keeps such a
    // payload as it is.
    auto bytes = PathUnescape(d->Data);
    if (!bytes)
      return fail(
          Error::wrap("invalid data URI format: failed to decode percent-encoded data: " + bytes.error().message(),
                      {bytes.error()}));
    out.bytes = std::move(*bytes);
  }
  return out;
}

Result<DataContent> NewDataContentFromURI(std::string_view uri, std::string_view media_type) {
  if (uri.empty()) return fail("uri cannot be empty");
  if (!StartsWithDataScheme(uri)) return fail("the provided URI is not a data URI");
  auto d = detail::ParseDataURI(uri);
  if (!d) return fail(d.error());
  std::string media = media_type.empty() ? d->MediaType : std::string(media_type);
  // The URI's own type has passed the parser's check already; this one matters for a type given by
  // the caller.
  if (!IsValidMediaType(media)) return fail("invalid media type: " + media);
  DataContent c;
  c.MediaType = media;
  if (d->IsBase64) {
    c.Data = std::move(d->Data);
  } else {
    // A payload that is not valid percent-encoding is kept as its own bytes.
    auto bytes = PathUnescape(d->Data);
    // Percent-encoded payloads are re-encoded so that Data is base64 in both branches:
    // "data:,a%20b" decodes to "a b" and is stored as "YSBi".
    c.Data = corvanta::base64_encode(bytes ? *bytes : d->Data);
  }
  return c;
}

// An explicit media type wins, then the one inside a data URI, then the guess from the extension.
// The address is stored exactly as given.
Result<std::shared_ptr<URIContent>> NewURIContent(std::string_view uri, std::string_view media_type) {
  bool ok = false;
  Error e = ValidateURIContentURI(uri, ok);
  if (!ok) return fail(e);
  auto c = std::make_shared<URIContent>();
  if (!media_type.empty()) {
    if (!IsValidMediaType(media_type)) return fail("invalid media type: " + std::string(media_type));
    c->MediaType.assign(media_type);
  } else if (StartsWithDataScheme(uri)) {
    auto d = detail::ParseDataURI(uri);
    if (!d) return fail(d.error());
    c->MediaType = d->MediaType;
  } else {
    c->MediaType = detail::InferMediaTypeFromURI(uri);
  }
  c->URI.assign(uri);
  return c;
}

// ---------------------------------------------------------------------------------------
// Accessors of the kinds that carry a media type.

std::string DataContent::URI() const { return "data:" + MediaType + ";base64," + Data; }

Result<std::string> DataContent::Bytes() const { return corvanta::base64_decode(Data); }

// The message:: qualifier is needed because the member's name hides the free function.
std::string DataContent::TopLevelMediaType() const { return message::TopLevelMediaType(MediaType); }
std::string URIContent::TopLevelMediaType() const { return message::TopLevelMediaType(MediaType); }
std::string HostedFileContent::TopLevelMediaType() const { return message::TopLevelMediaType(MediaType); }

namespace {
bool HasTop(std::string_view media_type, std::string_view name) {
  std::string top = TopLevelMediaType(media_type);
  // An absent media type matches nothing, not even an empty name.
  return !top.empty() && corvanta::utf8::equal_fold(top, name);
}
}  // namespace

bool DataContent::HasTopLevelMediaType(std::string_view name) const { return HasTop(MediaType, name); }
bool URIContent::HasTopLevelMediaType(std::string_view name) const { return HasTop(MediaType, name); }
bool HostedFileContent::HasTopLevelMediaType(std::string_view name) const { return HasTop(MediaType, name); }

// Returns the path actually written, which differs from `path` when that is empty or an existing
// folder. Both ways of opening use O_EXCL, so an existing file is not overwritten but reported as
// an error or, for random names, avoided.
Result<std::string> DataContent::SaveToFile(const std::string& path) const {
  auto bytes = Bytes();
  if (!bytes) return fail(bytes.error());
  // A path from outside text must not be cut short at a NUL by the system call.
  if (path.find('\0') != std::string::npos) return fail("invalid path");
  std::string folder;
  if (path.empty()) {
    folder = ".";
  } else {
    struct stat st {};
    // A path that does not name an existing folder is taken as the file's own name. Missing parent
    // folders are not created, so the open then fails.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folder = path;
  }
  std::string target = path;
  int fd = -1;
  if (!folder.empty()) {
    // Only the last element of the name counts, so a name cannot leave the folder.
    std::string_view name = Name;
    if (auto cut = name.find_last_of('/'); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    if (name.empty() || name == "." || name == "..") {
      // A new file named with random decimal digits and the media type's extension.
      std::string ext = detail::ExtensionForMediaType(MediaType);
      // A name already taken (EEXIST) leads to another draw, up to 10000 attempts; other errors
      // end the loop at once.
      for (int tries = 0; fd < 0; ++tries) {
        uint32_t n = static_cast<uint32_t>(std::stoul(corvanta::random_hex(4), nullptr, 16));
        target = folder + "/" + std::to_string(n) + ext;
        fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || tries == 9999))
          return fail(corvanta::syserr::path_error("open", target, errno));
      }
    } else {
      target = folder + "/" + std::string(name);
    }
  }
  // The random-name branch has already created its file and holds a valid descriptor; opening it
  // again with O_EXCL would fail.
  if (fd < 0) {
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(corvanta::syserr::path_error("open", target, errno));
  }
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes at `done`. An empty payload skips
  // it and leaves an empty file.
  while (done < bytes->size()) {
    ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may change it. The partial file is removed
      // so that a failed save leaves nothing behind.
      int e = errno;
      ::close(fd);
      ::unlink(target.c_str());
      return fail(corvanta::syserr::path_error("write", target, e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also counts as a
  // failed save.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(target.c_str());
    return fail(corvanta::syserr::path_error("close", target, e));
  }
  return target;
}

}  // namespace agent::message
