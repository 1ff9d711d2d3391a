#include "internal/mediaserver/mediaserver.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"

namespace corvanta::mediaserver {

namespace hs = corvanta::httpserver;

namespace {

// Guards g_base_url and g_channel_url (each written once at start-up, read by any thread).
std::shared_mutex g_mu;
std::string g_base_url;
std::string g_channel_url;

}  // namespace

Result<std::unique_ptr<Server>> Start(hs::Handler handler) {
  // The port is known only after listening; until then no Host matches.
  auto port = std::make_shared<std::atomic<uint16_t>>(0);
  auto host_ok = [port](const hs::Request& req) {
    uint16_t p = port->load();
    return p != 0 && req.header("Host") == "127.0.0.1:" + std::to_string(p);
  };
  hs::Handler guarded = [host_ok, handler = std::move(handler)](hs::Request& req) {
    hs::Response resp = host_ok(req) ? handler(req) : hs::Response::empty(403);
    resp.headers.set("X-Content-Type-Options", "nosniff");
    return resp;
  };
  hs::Options opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  opts.tag = "mediaserver";
  opts.log_area = "媒体服务";
  opts.max_websockets = 0;  // no route upgrades
  // No route takes a body: a request that announces one is refused from its head, so no
  // stranger holds a connection while a body trickles in.
  opts.check_head = [host_ok](const hs::Request& head) -> std::optional<hs::Response> {
    std::optional<hs::Response> r;
    if (!host_ok(head))
      r = hs::Response::empty(403);
    else if (head.has_body)
      r = hs::Response::text(413, "413 request body not accepted");
    if (r) r->headers.set("X-Content-Type-Options", "nosniff");
    return r;
  };
  opts.on_serve_end = [](const Error& e) { log::error("[媒体服务] 退出: %v", e); };
  auto server = std::make_unique<hs::Server>(std::move(guarded), std::move(opts));
  if (auto r = server->start(); !r) return fail(r.error());
  port->store(server->port());
  {
    std::unique_lock lk(g_mu);
    g_base_url = server->base_url();
  }
  return std::make_unique<Server>(std::move(server));
}

std::string BaseURL() {
  std::shared_lock lk(g_mu);
  return g_base_url;
}

hs::Response NotFound(hs::Request& req) { return hs::not_found(req); }

void SetAssetChannelURL(std::string base_url) {
  std::unique_lock lk(g_mu);
  g_channel_url = std::move(base_url);
}

bool IsLocalFileOrigin(std::string_view origin) {
  if (origin.empty()) return false;
  std::shared_lock lk(g_mu);
  return origin == g_base_url || origin == g_channel_url;
}

hs::Middleware MediaBaseURLRoute(std::string media_token) {
  return [token = std::move(media_token)](hs::Handler next) -> hs::Handler {
    return [token, next = std::move(next)](hs::Request& req) {
      if (req.path != "/media-base-url") return next(req);
      hs::Response r = hs::Response::text(200, BaseURL());
      r.headers.set("Cache-Control", "no-store");
      r.headers.set(std::string(kMediaTokenHeader), token);
      return r;
    };
  };
}

}  // namespace corvanta::mediaserver
