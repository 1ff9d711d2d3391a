/*
 * Serves the web view on a loopback port: each request passes one gate, refusal(), before it
 * becomes a cookie redirect, a bridge websocket or an asset. The gate is applied to the head
 * through check_head and again in handle(), and both paths add the framing headers to their
 * answers. start() must bind before the access object learns its port, because the Host check
 * compares with access.host(), which carries that port. The asset chain sits behind an atomic
 * shared pointer, so set_assets() can swap it while requests run.
 */
#include "platform/shell/ui_server.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/log.h"

namespace corvanta::shell {

namespace fs = std::filesystem;

std::optional<uint16_t> read_port_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so "12x" yields 12 with p short of the
  // end and is refused here. "70000" parses whole and fails the range; "-5" fails at once because
  // v is unsigned.
  if (ec != std::errc() || p != text.data() + text.size() || v < 1 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

Result<void> write_port_file(const std::string& path, uint16_t port) {
  std::error_code ec;
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (ec) return fail(sprintf("创建目录失败: %s", ec.message()));
  // Replaced whole: a torn file would lose the origin.
  if (auto r = filepath::write_file_atomic(path, std::to_string(port) + "\n", 0644); !r)
    return fail(sprintf("写入端口文件失败: %v", r.error()));
  return {};
}

namespace {

httpserver::Response forbidden() {
  auto r = httpserver::Response::text(403, "403 forbidden");
  r.headers.set("Cache-Control", "no-store");
  return r;
}

// No page may frame the UI: another port of 127.0.0.1 is the same site, so the session
// cookie would go along and the framed UI would answer. The UI frames none of its own
// pages (the template canvas is a srcdoc frame, which these headers do not govern).
httpserver::Response unframeable(httpserver::Response r) {
  r.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
  r.headers.set("X-Frame-Options", "DENY");
  return r;
}

}  // namespace

UiServer::UiServer(UiServerOptions opts, Bridge& bridge) : opts_(std::move(opts)), bridge_(bridge) {
  set_assets(std::move(opts_.assets), std::move(opts_.files));
}

void UiServer::set_assets(std::vector<httpserver::Middleware> assets, httpserver::Handler files) {
  // The new chain is complete before it is published. A request already running holds the shared
  // pointer it loaded, so the old chain lives until that request is answered.
  auto h = httpserver::chain(std::move(assets), files ? std::move(files) : httpserver::Handler(httpserver::not_found));
  assets_.store(std::make_shared<const httpserver::Handler>(std::move(h)));
}

UiServer::~UiServer() { stop(); }

std::optional<httpserver::Response> UiServer::refusal(const httpserver::Request& req) const {
  const UiAccess& access = *opts_.access;
  // DNS rebinding: a page of another site that resolves its own name to 127.0.0.1 sends
  // its own Host.
  auto hosts = req.headers.all("Host");
  // Exactly one Host is accepted and compared as text, so "localhost:40123" is refused although it
  // reaches the same listener.
  if (hosts.size() != 1 || hosts[0] != access.host()) return forbidden();
  if (req.path == "/start") {
    // This route can't ask for the session cookie, since its answer is what sets that cookie; the
    // secret in the query takes its place.
    if ((req.method != "GET" && req.method != "HEAD") || !UiAccess::equal(req.query("secret"), access.secret()))
      return forbidden();
  } else {
    if (!access.has_session(req)) return forbidden();
    if (req.path == "/bridge" && !access.from_ui_origin(req)) return forbidden();
  }
  // Tested last, so a caller without the secret or session gets 403 and learns nothing of the body
  // rule.
  if (req.has_body) {
    auto r = httpserver::Response::text(413, "413 request body not accepted");
    r.headers.set("Cache-Control", "no-store");
    return r;
  }
  return std::nullopt;
}

httpserver::Response UiServer::handle(httpserver::Request& req) { return unframeable(respond(req)); }

httpserver::Response UiServer::respond(httpserver::Request& req) {
  const UiAccess& access = *opts_.access;
  if (auto r = refusal(req)) return std::move(*r);

  if (req.path == "/start") {
    httpserver::Response r = httpserver::Response::empty(302);
    r.headers.set("Location", "/");
    r.headers.set("Set-Cookie", access.set_cookie());
    r.headers.set("Cache-Control", "no-store");
    r.headers.set("Referrer-Policy", "no-referrer");
    return r;
  }

  if (req.path == "/bridge") {
    if (!req.is_websocket_upgrade()) return httpserver::Response::text(400, "400 websocket expected");
    Bridge* bridge = &bridge_;
    return httpserver::Response::websocket([bridge](std::shared_ptr<httpserver::WebSocket> ws) {
      // The socket's handlers own the session and the session's sender refers back to the socket.
      // A strong pointer here would close that ring and keep both alive.
      std::weak_ptr<httpserver::WebSocket> weak = ws;
      auto session = bridge->open([weak](std::string frame) {
        if (auto w = weak.lock()) w->send_text(std::move(frame));
      });
      ws->on_message([session](std::string message, bool binary) {
        if (!binary) session->receive(message);
      });
      ws->on_close([session] { session->close(); });
      // open() may hand back a session that is already closed; the page is then told 1001, going
      // away.
      if (!session->is_open()) ws->close(1001, "");
    });
  }

  httpserver::Response r = (*assets_.load())(req);
  if (!r.headers.has("X-Content-Type-Options")) r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

Result<void> UiServer::start() {
  auto make = [this](uint16_t port) {
    httpserver::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.tag = opts_.tag;
    o.log_area = "界面服务";
    // Bridge sessions (one per open page) have slots of their own, apart from the plain
    // requests a stranger may hold.
    o.max_websockets = 16;
    o.on_serve_end = [](const Error& e) { log::error("[界面服务] 退出: %v", e); };
    o.check_head = [this](const httpserver::Request& head) -> std::optional<httpserver::Response> {
      if (auto r = refusal(head)) return unframeable(std::move(*r));
      return std::nullopt;
    };
    return std::make_unique<httpserver::Server>([this](httpserver::Request& req) { return handle(req); }, o);
  };
  std::optional<uint16_t> remembered;
  if (!opts_.port_file.empty()) remembered = read_port_file(opts_.port_file);
  if (remembered) {
    server_ = make(*remembered);
    if (auto r = server_->start(); !r) {
      log::warn("[界面服务] 端口 %d 不可用，改用新的端口: %v", int(*remembered), r.error());
      server_.reset();
    }
  }
  if (!server_) {
    // Port 0 lets the system choose a free port, so the real number is known only after start()
    // and is read back from the server.
    server_ = make(0);
    if (auto r = server_->start(); !r) {
      server_.reset();
      return fail(Error::wrap(sprintf("界面服务启动失败: %v", r.error()), {r.error()}));
    }
  }
  opts_.access->set_port(server_->port());
  // An empty `remembered` differs from every port, so a first run writes the file too. A failed
  // write only costs the next run its origin; this run goes on.
  if (!opts_.port_file.empty() && remembered != server_->port()) {
    if (auto w = write_port_file(opts_.port_file, server_->port()); !w)
      log::warn("[界面服务] 无法记住端口: %v", w.error());
  }
  return {};
}

void UiServer::stop() {
  if (server_) server_->stop();
}

uint16_t UiServer::port() const { return server_ ? server_->port() : 0; }

std::string UiServer::start_url() const { return opts_.access->start_url(); }

}  // namespace corvanta::shell
