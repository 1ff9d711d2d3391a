/*
 * Splits a multipart form into parts in one forward pass. A source object hides whether the bytes
 * come from memory or the spooled file, and the reader pulls chunks from it into one buffer,
 * cutting off the front whatever it has dealt with. Each part's headers decide whether its bytes
 * go to the caller's sink or into a size-limited string. Parts are handled in body order, so a
 * file handler sees only the fields that precede its file, and a failure partway leaves earlier
 * results in place.
 */
#include "devcloud/api/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace corvanta::devcloud::api {

namespace {

// A source of body bytes: the in-memory body or the spooled file.
class Source {
 public:
  explicit Source(const httpserver::Request& req) : req_(req) {
    if (!req.body_file.empty()) fd_ = ::open(req.body_file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return req_.body_file.empty() || fd_ >= 0; }
  // Appends up to `n` bytes to `buf`; 0 at the end.
  size_t read(std::string& buf, size_t n) {
    if (req_.body_file.empty()) {
      size_t k = std::min(n, req_.body.size() - pos_);
      buf.append(req_.body, pos_, k);
      pos_ += k;
      return k;
    }
    // The buffer grows by the full request first and is then cut back to what arrived. A read
    // error also counts as 0 bytes, so the caller reports it as an incomplete form.
    size_t old = buf.size();
    buf.resize(old + n);
    ssize_t got;
    do {
      got = ::read(fd_, buf.data() + old, n);
    } while (got < 0 && errno == EINTR);
    buf.resize(old + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    return static_cast<size_t>(std::max<ssize_t>(got, 0));
  }

 private:
  const httpserver::Request& req_;
  // Stays -1 for an in-memory body and after a failed open; ok() tells the two apart.
  int fd_ = -1;
  size_t pos_ = 0;
};

std::string param(std::string_view header, std::string_view name) {
  // name="value" (quoted, backslash escapes) or name=token.
  std::string key = std::string(name) + "=";
  size_t p = 0;
  while ((p = header.find(key, p)) != std::string_view::npos) {
    // The name must start the header or follow a space or semicolon. In `filename="a"; name="f"`,
    // the search for name= first hits index 4, after an "e", and moves on to the real one.
    bool boundary_ok = p == 0 || header[p - 1] == ' ' || header[p - 1] == ';';
    p += key.size();
    if (!boundary_ok) continue;
    std::string out;
    if (p < header.size() && header[p] == '"') {
      for (++p; p < header.size() && header[p] != '"'; ++p) {
        if (header[p] == '\\' && p + 1 < header.size()) ++p;
        out += header[p];
      }
    } else {
      while (p < header.size() && header[p] != ';' && header[p] != ' ') out += header[p++];
    }
    return out;
  }
  return {};
}

constexpr size_t kChunk = 1 << 20;
// Limits a text field's value and also how much is buffered while looking for the end of a part's
// headers.
constexpr size_t kMaxField = 1 << 16;

}  // namespace

std::string multipart_boundary(const std::string& content_type) {
  if (content_type.rfind("multipart/form-data", 0) != 0) return {};
  return param(content_type, "boundary");
}

Result<void> read_multipart(const httpserver::Request& req, const MultipartHandlers& h, MultipartResult& out) {
  std::string boundary = multipart_boundary(req.header("Content-Type"));
  if (boundary.empty()) return fail("不是 multipart/form-data 表单");
  Source src(req);
  if (!src.ok()) return fail("读取上传内容失败");
  const std::string first = "--" + boundary;
  // The line break belongs to the delimiter, so it is not passed on as part content.
  const std::string delim = "\r\n--" + boundary;
  std::string buf;
  // Makes at least `want` bytes available, usually many more; false means the body ended first.
  auto fill = [&](size_t want) {
    while (buf.size() < want)
      if (src.read(buf, kChunk) == 0) return false;
    return true;
  };

  // The first delimiter opens the first part.
  if (!fill(first.size() + 2) || buf.compare(0, first.size(), first) != 0) return fail("表单格式错误");
  buf.erase(0, first.size());
  for (;;) {
    // After a delimiter: "--" ends the form, "\r\n" begins a part.
    if (!fill(2)) return fail("表单不完整");
    if (buf.compare(0, 2, "--") == 0) break;
    if (buf.compare(0, 2, "\r\n") != 0) return fail("表单格式错误");
    buf.erase(0, 2);
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxField || src.read(buf, kChunk) == 0) return fail("表单头不完整");
    }
    std::string headers = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::string disposition, ctype;
    size_t pos = 0;
    while (pos <= headers.size()) {
      size_t e = headers.find("\r\n", pos);
      if (e == std::string::npos) e = headers.size();
      std::string line = headers.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = ascii::to_lower(line.substr(0, colon)), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "content-disposition") disposition = value;
        if (name == "content-type") ctype = value;
      }
      pos = e + 2;
    }
    FilePart part{param(disposition, "name"), param(disposition, "filename"), ctype};
    // Tested on the raw header, so an empty filename still makes the part a file.
    const bool is_file = disposition.find("filename=") != std::string::npos;
    PartSink sink;
    std::string value;
    if (is_file) {
      ++out.files;
      if (h.on_file) sink = h.on_file(part, out);
    }
    auto emit = [&](std::string_view bytes) -> Result<void> {
      if (is_file) return sink ? sink(bytes) : Result<void>{};
      if (value.size() + bytes.size() > kMaxField) return fail("表单字段过长");
      value.append(bytes);
      return {};
    };
    // The part's bytes run to the next delimiter; keep a delimiter's length in the buffer.
    for (;;) {
      size_t at = buf.find(delim);
      if (at != std::string::npos) {
        if (auto r = emit(std::string_view(buf).substr(0, at)); !r) return fail(r.error());
        buf.erase(0, at + delim.size());
        break;
      }
      // A delimiter may be split between two reads. With boundary XYZ it is 7 bytes, so of 1048576
      // buffered bytes 1048569 are emitted and 7 wait for the next chunk.
      if (buf.size() > delim.size()) {
        size_t k = buf.size() - delim.size();
        if (auto r = emit(std::string_view(buf).substr(0, k)); !r) return fail(r.error());
        buf.erase(0, k);
      }
      if (src.read(buf, kChunk) == 0) return fail("表单不完整");
    }
    // A repeated field name keeps its first value and its first place in the order.
    if (!is_file && !out.fields.count(part.field)) {
      out.fields[part.field] = value;
      out.field_order.push_back(part.field);
    }
  }
  return {};
}

}  // namespace corvanta::devcloud::api
