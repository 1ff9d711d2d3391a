/*
 * Serves a fixed set of in-memory files over HTTP. serve_embedded builds a table from path to
 * bytes and content type once, and the handler it returns answers GET and HEAD from that table.
 * Each file carries a tag hashed from its content, so a browser that already holds the same bytes
 * gets a 304 without a body. Requests share the table, and the tag is the one part filled in
 * later, under a once flag.
 */
#include "platform/shell/embedded.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/ascii.h"
#include "base/fnv.h"

namespace corvanta::shell {

namespace {

// Directories are cut off first, so a dot in "a.b/c" does not count. "x/App.MIN.JS" gives ".js",
// while "c" and ".env" give an empty text.
std::string lower_ext(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii::to_lower(name.substr(dot));
}

// 64-bit FNV-1a, enough to tell versions of a file apart.
uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Walks a comma-separated header and ignores a W/ prefix, so W/"a", "b" matches both "a" and "b"
// with their quotes. A lone * matches any tag, and a missing header matches none.
bool etag_matches(const std::string& header, const std::string& etag) {
  if (header.empty()) return false;
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

}  // namespace

std::string ui_content_type(std::string_view path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  std::string ext = lower_ext(path);
  if (auto it = types.find(ext); it != types.end()) return it->second;
  // The table above wins, so these types do not depend on what the server library knows; unknown
  // extensions end up as plain bytes.
  if (std::string t = httpserver::mime_type_by_extension(ext); !t.empty()) return t;
  return "application/octet-stream";
}

httpserver::Handler serve_embedded(std::span<const EmbeddedFile> files) {
  // A file's tag is worked out when it is first asked for: hashing every file at start-up
  // would read the whole UI into memory before anything is shown.
  struct Entry {
    // A view, not a copy: the file's bytes must outlive the handler.
    std::string_view data;
    std::string type;
    std::once_flag tagged;
    std::string etag;  // set once, under `tagged`
    const std::string& tag() {
      std::call_once(tagged, [this] {
        char text[32];
        std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(fnv1a64(data)));
        etag = text;
      });
      return etag;
    }
  };
  auto table = std::make_shared<std::map<std::string, Entry, std::less<>>>();
  for (const auto& f : files) {
    // Built in place, because the once_flag makes an Entry neither copyable nor movable. A
    // repeated path overwrites the earlier file's data and type.
    Entry& e = (*table)[std::string(f.path)];
    e.data = f.data;
    e.type = ui_content_type(f.path);
  }
  return [table](httpserver::Request& req) -> httpserver::Response {
    if (req.method != "GET" && req.method != "HEAD") {
      auto r = httpserver::Response::text(405, "405 method not allowed");
      r.headers.set("Allow", "GET, HEAD");
      return r;
    }
    std::string_view path = req.path;
    if (path == "/" || path.empty()) path = "/index.html";
    // Table keys have no leading slash, so "/app.js" is looked up as "app.js".
    auto it = table->find(path.substr(1));
    if (it == table->end() || path.find("/../") != std::string_view::npos) return httpserver::not_found(req);
    Entry& e = it->second;
    httpserver::Response r;
    r.headers.set("Cache-Control", "no-cache");
    r.headers.set("ETag", e.tag());
    // no-cache makes the browser ask again before reusing its copy, and this answer spares it the
    // download. The 304 still carries the tag set above.
    if (etag_matches(req.header("If-None-Match"), e.tag())) {
      r.status = 304;
      return r;
    }
    r.status = 200;
    r.headers.set("Content-Type", e.type);
    r.body.assign(e.data);
    r.head_only = req.method == "HEAD";
    return r;
  };
}

}  // namespace corvanta::shell
