#include "core/middleware/assets/assets.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/log.h"
#include "internal/mediaserver/extensions.h"

namespace corvanta::middleware::assets {

namespace hs = corvanta::httpserver;

namespace {

bool drive_form(std::string_view p) {
  return p.size() >= 3 && ((p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= 'a' && p[1] <= 'z')) && p[2] == ':';
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The path of an open file as the kernel knows it (links resolved), or empty.
std::string opened_path(const hs::OpenFile& f) {
  std::string link = "/proc/self/fd/" + std::to_string(f.fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The headers every answer of the route carries, refusals included: without the UI's origin
// a refusal reaches a fetch of the UI as a cross-origin failure instead of its status (a
// narration file removed by clearing the cache would read as a blocked request, not a 404).
void route_headers(hs::Response& r, const Access& acc) {
  if (!acc.ui_origin.empty()) r.headers.set("Access-Control-Allow-Origin", acc.ui_origin);
  r.headers.set("X-Content-Type-Options", "nosniff");
}

hs::Response refuse(int status, const Access& acc) {
  hs::Response r = hs::Response::empty(status);
  route_headers(r, acc);
  return r;
}

}  // namespace

const std::vector<std::string>& BuiltinExtensions() { return mediaserver::RouteExtensions(); }

std::string Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii::to_lower(last.substr(dot));
}

bool IsExtensionAllowed(std::string_view path) {
  std::string ext = Extension(path);
  if (ext.empty()) return false;
  for (const std::string& e : mediaserver::RouteExtensions())
    if (e == ext) return true;
  return false;
}

Access Access::cookie(std::string ui_origin, std::string name, std::string value, std::string media_token) {
  Access a;
  a.ui_origin = std::move(ui_origin);
  a.media_token = std::move(media_token);
  a.has_session = [name = std::move(name), value = std::move(value)](const hs::Request& r) {
    return !value.empty() && same_secret(r.cookie(name), value);
  };
  return a;
}

Access Access::checked_by_channel(std::string ui_origin, std::string media_token) {
  Access a;
  a.ui_origin = std::move(ui_origin);
  a.media_token = std::move(media_token);
  a.has_session = [](const hs::Request&) { return true; };
  return a;
}

Result<std::string> ResolvePath(std::string_view file) {
  std::string p = filepath::clean(file);
  // The drive form of another system's path: "/C:/Users/a.mp4" and "\C:\Users\a.mp4".
  if (!p.empty() && (p[0] == '/' || p[0] == '\\') && drive_form(p)) p.erase(0, 1);
  return filepath::abs(p);
}

struct Middleware::State {
  std::vector<std::string> exts;
  bool log = true;
  std::atomic<std::shared_ptr<const Access>> access;

  bool allowed(const std::string& path) const {
    std::string ext = Extension(path);
    if (ext.empty()) return false;
    for (const std::string& e : exts)
      if (e == ext) return true;
    return false;
  }

  hs::Response handleLocalAsset(hs::Request& req) const {
    std::shared_ptr<const Access> acc = access.load();
    // Only the UI itself: its own origin, or (without an Origin) its session; and always the
    // run's media token, which no page but the UI's knows.
    const bool has_origin = req.headers.has("Origin");
    if (has_origin) {
      if (acc->ui_origin.empty() || req.header("Origin") != acc->ui_origin) return refuse(403, *acc);
    } else if (!acc->has_session || !acc->has_session(req)) {
      return refuse(403, *acc);
    }
    if (acc->media_token.empty() || !same_secret(req.query(kTokenParam), acc->media_token)) return refuse(403, *acc);

    std::string file = req.query("file");
    if (file.empty()) {
      hs::Response r = hs::Response::text(400, "缺少文件路径参数");
      route_headers(r, *acc);
      return r;
    }
    // The kernel reads a path only up to a NUL: "/etc/passwd%00.mp4" would pass the
    // extension rule below and open /etc/passwd.
    if (filepath::has_control_char(file)) {
      if (log) log::info("[资源服务器] 拒绝含控制字符的路径: %q", file);
      return refuse(403, *acc);
    }
    auto resolved = ResolvePath(file);
    if (!resolved) {
      if (log) log::info("[资源服务器] 路径解析失败: %v", resolved.error());
      return refuse(400, *acc);
    }
    const std::string& path = *resolved;
    if (!allowed(path)) {
      if (log) log::info("[资源服务器] 不支持的文件格式: %s", path);
      return refuse(403, *acc);
    }
    int err = 0;
    auto opened = hs::OpenFile::open(path, &err);
    if (!opened) {
      if (log) log::info("[资源服务器] 文件访问失败: %s, 错误: %v", path, opened.error());
      return refuse(err == ENOENT || err == ENOTDIR ? 404 : 403, *acc);
    }
    std::shared_ptr<hs::OpenFile> f = std::move(*opened);
    if (f->is_dir) {
      if (log) log::info("[资源服务器] 拒绝目录访问: %s", path);
      return refuse(403, *acc);
    }
    // The rule holds for what was opened, not for the name asked for: a link named clip.mp4
    // may point anywhere, and may be swapped between a check and the open. The descriptor's
    // own path cannot change under us.
    std::string real = opened_path(*f);
    if (!f->is_regular || real.empty() || !allowed(real)) {
      if (log) log::info("[资源服务器] 不支持的文件格式: %s", real.empty() ? path : real);
      return refuse(403, *acc);
    }
    f->path = real;
    // A hard link has no target to unmask, and a renamed file keeps its content: what is
    // served must also look like what its name says.
    std::string head(kSniffBytes, '\0');
    ssize_t got = ::pread(f->fd, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    if (!ContentMatchesExtension(Extension(real), head)) {
      if (log) log::info("[资源服务器] 文件内容与扩展名不符: %s", real);
      return refuse(403, *acc);
    }

    hs::Response base;
    std::string ext = Extension(real);
    if (ext == ".otf") base.headers.set("Content-Type", "font/otf");
    if (ext == ".ttf") base.headers.set("Content-Type", "font/ttf");
    base.headers.set("Accept-Ranges", "bytes");
    route_headers(base, *acc);
    return hs::serve_open_file(req, std::move(f), "", std::move(base));
  }
};

Middleware::Middleware(Access access) : Middleware(mediaserver::RouteExtensions(), true, std::move(access)) {}

Middleware::Middleware(std::vector<std::string> allowedExts, bool enableLog, Access access)
    : state_(std::make_shared<State>()) {
  state_->exts = std::move(allowedExts);
  state_->log = enableLog;
  state_->access.store(std::make_shared<const Access>(std::move(access)));
}

void Middleware::SetAccess(Access access) { state_->access.store(std::make_shared<const Access>(std::move(access))); }

hs::Handler Middleware::Handler(hs::Handler next) const {
  return [state = state_, next = std::move(next)](hs::Request& req) {
    if (req.path == "/localassets") return state->handleLocalAsset(req);
    return next(req);
  };
}

hs::Middleware Middleware::AsMiddleware() const {
  return [self = *this](hs::Handler next) { return self.Handler(std::move(next)); };
}

}  // namespace corvanta::middleware::assets
