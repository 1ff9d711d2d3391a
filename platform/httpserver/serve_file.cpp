// File serving with the semantics of Go's http.ServeContent.
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::httpserver {

namespace {

using httpcommon::trim_ows;

// Length must be at least 1, because the header names the last byte inclusively: start 0 and
// length 500 of 1234 give "bytes 0-499/1234". parse_range stores no empty range.
struct Range {
  uint64_t start = 0;
  uint64_t length = 0;
  std::string content_range(uint64_t size) const { return sprintf("bytes %d-%d/%d", start, start + length - 1, size); }
};

// The whole text must be a number that fits; trailing characters and overflow fail. A leading '-'
// is accepted, so callers check the sign themselves.
bool parse_i64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// None covers both an absent header and a usable one; the list of ranges tells them apart. The
// other two values both lead to 416, but NoOverlap also reports the file size to the client.
enum class RangeError { None, Invalid, NoOverlap };

// Go's parseRange.
RangeError parse_range(std::string_view s, uint64_t usize, std::vector<Range>& out) {
  if (s.empty()) return RangeError::None;
  constexpr std::string_view b = "bytes=";
  if (!s.starts_with(b)) return RangeError::Invalid;
  // Signed, to compare directly with the parsed positions, which are int64_t.
  const int64_t size = static_cast<int64_t>(usize);
  bool no_overlap = false;
  std::string_view rest = s.substr(b.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view ra = trim_ows(rest.substr(0, comma));
    // Empty list entries are skipped, so "bytes=0-1,,4-5" gives two ranges and a bare "bytes="
    // gives none, which sends the whole file.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view start = trim_ows(ra.substr(0, dash)), end = trim_ows(ra.substr(dash + 1));
      Range r;
      bool overlaps = true;
      // Without a start, the number counts bytes from the end: "-500" of 1234 bytes gives start
      // 734, length 500. A count above the size is cut to the whole file.
      if (start.empty()) {
        int64_t i = 0;
        // The '-' test is needed besides i < 0, since "--0" would otherwise parse as zero.
        if (end.empty() || end[0] == '-' || !parse_i64(end, i) || i < 0) return RangeError::Invalid;
        if (i > size) i = size;
        if (i == 0) {
          // The last zero bytes ("bytes=-0"), or any suffix of an empty file: nothing to send,
          // and no valid Content-Range can describe it.
          no_overlap = true;
          overlaps = false;
        } else {
          r.start = static_cast<uint64_t>(size - i);
          r.length = static_cast<uint64_t>(i);
        }
      } else {
        int64_t i = 0;
        if (!parse_i64(start, i) || i < 0) return RangeError::Invalid;
        // Positions are zero-based, so in a file of 1000 bytes a start of 1000 is already past the
        // end. The end position is not examined in this case.
        if (i >= size) {
          // A range that begins after the end of the content does not overlap it.
          no_overlap = true;
          overlaps = false;
        } else {
          r.start = static_cast<uint64_t>(i);
          if (end.empty()) {
            r.length = static_cast<uint64_t>(size - i);
          } else {
            int64_t e = 0;
            if (!parse_i64(end, e) || i > e) return RangeError::Invalid;
            // An end past the file is pulled back to the last byte: "900-2000" of 1000 bytes
            // becomes 900-999, length 100.
            if (e >= size) e = size - 1;
            r.length = static_cast<uint64_t>(e - i + 1);
          }
        }
      }
      if (overlaps) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // One range that overlaps is enough: "0-9,5000-" on 1000 bytes succeeds with 0-9 alone.
  if (no_overlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// Go's scanETag: an entity tag at the start of s and the rest after it.
std::pair<std::string_view, std::string_view> scan_etag(std::string_view s) {
  // The returned tag keeps its quotes and W/ prefix: from W/"x", "y" come W/"x" and the rest,
  // starting at the comma. An empty tag means malformed input.
  s = trim_ows(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // start is 2 only when the prefix was found, so the subtraction cannot wrap. Two characters are
  // the least a tag needs, for its quotes.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Spaces, control characters and DEL are not allowed inside a tag and make it malformed.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// A weak tag begins with W rather than a quote, so it fails here even against an identical one.
bool etag_strong_match(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
// The W/ prefix is ignored on both sides, so W/"x" matches "x".
bool etag_weak_match(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// None means the condition is absent or cannot be judged, which lets serve_open_file go on to the
// next one; it is not the same as True.
enum class Cond { None, True, False };

// Whether a list of ETags ("*", or tags separated by commas) names `etag` under `match`.
// A malformed entry ends the list.
bool etag_list_names(std::string_view list, const std::string& etag,
                     bool (*match)(std::string_view, std::string_view)) {
  std::string_view s = list;
  while (true) {
    s = trim_ows(s);
    if (s.empty()) break;
    // Commas are skipped one at a time, so empty list entries do no harm.
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    // The star matches without looking at `etag`, even when the response has none.
    if (s[0] == '*') return true;
    auto [tag, remain] = scan_etag(s);
    if (tag.empty()) break;
    if (match(tag, etag)) return true;
    s = remain;
  }
  return false;
}

// Uses the strong comparison, so a weak tag on either side gives False and leads to 412.
Cond check_if_match(const Request& r, const std::string& etag) {
  std::string im = r.header("If-Match");
  if (im.empty()) return Cond::None;
  return etag_list_names(im, etag, etag_strong_match) ? Cond::True : Cond::False;
}

using TimePoint = std::chrono::sys_seconds;

Cond check_if_unmodified_since(const Request& r, TimePoint mtime, bool zero) {
  std::string ius = r.header("If-Unmodified-Since");
  if (ius.empty() || zero) return Cond::None;
  auto t = parse_http_date(ius);
  // An unreadable date is ignored as if the header were absent.
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

Cond check_if_none_match(const Request& r, const std::string& etag) {
  std::string inm = r.header("If-None-Match");
  if (inm.empty()) return Cond::None;
  // The sense is inverted: a listed tag means the client already holds this content, so the
  // condition to send it is False.
  return etag_list_names(inm, etag, etag_weak_match) ? Cond::False : Cond::True;
}

Cond check_if_modified_since(const Request& r, TimePoint mtime, bool zero) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ims = r.header("If-Modified-Since");
  if (ims.empty() || zero) return Cond::None;
  auto t = parse_http_date(ims);
  if (!t) return Cond::None;
  // Equal times count as not modified, which is the usual case when a client returns the
  // Last-Modified it was given.
  return mtime <= *t ? Cond::False : Cond::True;
}

// False makes serve_open_file drop the Range header and send the whole file, so a client does not
// join parts of two different versions.
Cond check_if_range(const Request& r, const std::string& etag, TimePoint mtime, bool zero) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  std::string ir = r.header("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = scan_etag(ir);
  // The value is tried as a tag first and as a date only when no tag is found. The strong
  // comparison refuses weak tags.
  if (!tag.empty()) return etag_strong_match(tag, etag) ? Cond::True : Cond::False;
  if (zero) return Cond::False;
  auto t = parse_http_date(ir);
  if (!t) return Cond::False;
  // The date has to be equal, not merely later, for the partial copy to count as the same version.
  return *t == mtime ? Cond::True : Cond::False;
}

// Builds on the caller's response, so its other headers survive, while the length and type of the
// file give way to those of the message.
Response error_response(Response base, int status, std::string text) {
  base.headers.erase("Content-Length");
  base.headers.set("Content-Type", "text/plain; charset=utf-8");
  base.headers.set("X-Content-Type-Options", "nosniff");
  base.status = status;
  base.body = std::move(text) + "\n";
  // Leftover pieces would take precedence over the body and hide the error text.
  base.pieces.clear();
  return base;
}

Response not_modified(Response base) {
  base.headers.erase("Content-Type");
  base.headers.erase("Content-Length");
  base.headers.erase("Content-Encoding");
  // With an entity tag present the date adds nothing, since the tag is the stronger validator.
  if (!base.headers.get("Etag").empty()) base.headers.erase("Last-Modified");
  base.status = 304;
  base.body.clear();
  base.pieces.clear();
  return base;
}

}  // namespace

// Expects the leading dot and ignores case, so ".JPG" finds image/jpeg. An empty result for an
// unknown extension makes serve_open_file sniff the content.
std::string mime_type_by_extension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".avi", "video/x-msvideo"},
      {".mov", "video/quicktime"},
      {".wmv", "video/x-ms-wmv"},
      {".flv", "video/x-flv"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".m4v", "video/x-m4v"},
      {".3gp", "video/3gpp"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".wma", "audio/x-ms-wma"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".zip", "application/zip"},
  };
  std::string e = ascii::to_lower(ext);
  for (const auto& [k, v] : table)
    if (k == e) return std::string(v);
  return {};
}

// Checks run in order and the first match wins: markup, then binary signatures, then a scan for
// control bytes. At most 512 bytes are looked at.
std::string detect_content_type(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  using namespace std::string_view_literals;
  // Markup signatures after leading white space, compared without regard to case.
  size_t ws = 0;
  while (ws < data.size() &&
         (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0c' || data[ws] == '\r' || data[ws] == ' '))
    ++ws;
  // Sixteen bytes are enough: the longest signature, "<!doctype html", has 14, and one more is
  // needed for the character after it.
  std::string head = ascii::to_lower(data.substr(ws, 16));
  static const char* html[] = {"<!doctype html", "<html", "<head",  "<script", "<iframe", "<h1",   "<div", "<font",
                               "<table",         "<a",    "<style", "<title",  "<b",      "<body", "<br",  "<p"};
  for (const char* sig : html) {
    std::string_view s(sig);
    // The tag name must end here, so "<a" does not match "<article>". The size test comes first
    // because the character after the signature is read.
    if (head.size() > s.size() && head.starts_with(s) && (head[s.size()] == ' ' || head[s.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (head.starts_with("<!--")) return "text/html; charset=utf-8";
  if (head.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The sv suffix keeps the zero bytes. A plain literal would end at its first zero, leaving an
  // empty signature that matches all input.
  if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 hold a size that varies, so the kind is read at offset 8. An unlisted kind falls
  // through to the later checks.
  if (data.size() >= 12 && starts("RIFF")) {
    std::string_view kind = data.substr(8, 4);
    if (kind == "WEBP") return "image/webp";
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
  }
  if (starts("ID3")) return "audio/mpeg";
  if (starts("OggS\x00"sv)) return "application/ogg";
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  // The first four bytes are the size of the box, so the marker is looked for at offset 4.
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") return "video/mp4";
  if (starts("\x00\x01\x00\x00"sv)) return "font/ttf";
  if (starts("OTTO")) return "font/otf";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  // Tab, line feed, form feed, carriage return and escape are allowed in text; another control
  // byte below 0x20 means binary. Empty data passes as text.
  for (unsigned char c : data)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Opens the file and leaves the rest to serve_open_file. A missing path gives 404 and a refused
// one 403; other failures, such as running out of descriptors, give 500.
Response serve_file(const Request& req, const std::string& path, std::string content_type, Response base) {
  int err_no = 0;
  auto opened = OpenFile::open(path, &err_no);
  if (!opened) {
    if (err_no == ENOENT || err_no == ENOTDIR) return error_response(std::move(base), 404, "404 page not found");
    if (err_no == EACCES || err_no == EPERM) return error_response(std::move(base), 403, "403 Forbidden");
    return error_response(std::move(base), 500, "500 Internal Server Error");
  }
  return serve_open_file(req, std::move(*opened), std::move(content_type), std::move(base));
}

// The order matters: preconditions can end the request before a range is considered, and If-Range
// can cancel the range before it is parsed. Only then are the pieces built, and the length is
// taken from them at the end.
Response serve_open_file(const Request& req, std::shared_ptr<OpenFile> file, std::string content_type, Response base) {
  if (!file || file->is_dir) return error_response(std::move(base), 403, "403 Forbidden");
  const std::string& path = file->path;

  const TimePoint mtime = file->mtime;
  // A time of exactly the epoch counts as unknown: no Last-Modified is sent and the date
  // conditions do not apply.
  const bool zero_time = mtime.time_since_epoch().count() == 0;
  if (!zero_time) base.headers.set("Last-Modified", http_date(mtime));
  // The tag is whatever the caller put in `base`; none is computed here.
  const std::string etag = base.headers.get("Etag");

  // Preconditions, in Go's order.
  Cond c = check_if_match(req, etag);
  // The date is consulted only when If-Match gave no verdict, so a matching tag overrides an older
  // date.
  if (c == Cond::None) c = check_if_unmodified_since(req, mtime, zero_time);
  if (c == Cond::False) {
    base.status = 412;
    base.body.clear();
    return base;
  }
  std::string range_header;
  switch (check_if_none_match(req, etag)) {
    case Cond::False:
      if (req.method == "GET" || req.method == "HEAD") return not_modified(std::move(base));
      base.status = 412;
      base.body.clear();
      return base;
    case Cond::None:
      // Reached only without If-None-Match; when that header is present, its tags decide and the
      // date is not examined.
      if (check_if_modified_since(req, mtime, zero_time) == Cond::False) return not_modified(std::move(base));
      break;
    case Cond::True:
      break;
  }
  range_header = req.header("Range");
  if (!range_header.empty() && check_if_range(req, etag, mtime, zero_time) == Cond::False) range_header.clear();

  // Content type: what the caller set, else the given one, else by extension, else sniffed.
  std::string ctype = base.headers.get("Content-Type");
  // Tests presence, not content: a caller that sets an empty type turns off both the lookup and
  // the sniffing.
  if (!base.headers.has("Content-Type")) {
    ctype = content_type;
    if (ctype.empty()) {
      size_t slash = path.rfind('/');
      size_t dot = path.rfind('.');
      // The dot must come after the last slash, or "/srv/v1.2/readme" would get the extension
      // ".2/readme".
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        ctype = mime_type_by_extension(std::string_view(path).substr(dot));
    }
    if (ctype.empty()) {
      char buf[512];
      // A failed read is treated like an empty file, which detect_content_type reports as plain
      // text.
      ssize_t n = ::pread(file->fd, buf, sizeof buf, 0);
      ctype = detect_content_type(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    }
    base.headers.set("Content-Type", ctype);
  }

  const uint64_t size = file->size;
  std::vector<Range> ranges;
  RangeError re = parse_range(range_header, size, ranges);
  if (re != RangeError::None) {
    if (re == RangeError::NoOverlap) {
      base.headers.set("Content-Range", sprintf("bytes */%d", size));
      return error_response(std::move(base), 416, "invalid range: failed to overlap");
    }
    return error_response(std::move(base), 416, "invalid range");
  }
  uint64_t sum = 0;
  for (const Range& r : ranges) sum += r.length;
  // For 100 bytes, "0-99,0-99" adds up to 200 and is answered with the whole file and status 200.
  // Overlapping ranges within the total are served as asked.
  if (sum > size) ranges.clear();  // more bytes asked for than the file has: send it whole

  base.status = 200;
  base.body.clear();
  base.pieces.clear();
  if (ranges.size() == 1) {
    base.status = 206;
    base.headers.set("Content-Range", ranges[0].content_range(size));
    base.pieces.push_back({{}, file, ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    base.status = 206;
    std::string boundary = random_hex(30);  // as Go's multipart writer makes
    // Replaces the type of the file, which moves into the head of each part through `ctype`.
    base.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    bool first = true;
    for (const Range& r : ranges) {
      // The line break before a boundary belongs to the delimiter and follows the bytes of the
      // previous part; the first part has none before it.
      std::string head = first ? "" : "\r\n";
      first = false;
      head += "--" + boundary + "\r\n";
      head += "Content-Range: " + r.content_range(size) + "\r\n";
      if (!ctype.empty()) head += "Content-Type: " + ctype + "\r\n";
      head += "\r\n";
      // A null file marks a text piece, so body_length counts its string and write_response sends
      // it from memory.
      base.pieces.push_back({std::move(head), nullptr, 0, 0});
      base.pieces.push_back({{}, file, r.start, r.length});
    }
    base.pieces.push_back({"\r\n--" + boundary + "--\r\n", nullptr, 0, 0});
  } else {
    // An empty file gives a piece of length zero: Content-Length is 0 and the send loop has
    // nothing to do.
    base.pieces.push_back({{}, file, 0, size});
  }
  base.headers.set("Accept-Ranges", "bytes");
  if (base.headers.get("Content-Encoding").empty())
    base.headers.set("Content-Length", std::to_string(base.body_length()));
  // The pieces stay in place, so HEAD reports the same length as GET while write_response stops
  // after the head.
  if (req.method == "HEAD") base.head_only = true;
  return base;
}

}  // namespace corvanta::httpserver
