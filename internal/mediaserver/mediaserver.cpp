#include "internal/mediaserver/mediaserver.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace corvanta::mediaserver {

namespace hs = corvanta::httpserver;

namespace {

std::shared_mutex g_mu;
std::string g_base_url;

}  // namespace

Result<std::unique_ptr<Server>> Start(hs::Handler handler) {
  // The port is known only after listening; until then no Host matches.
  auto port = std::make_shared<std::atomic<uint16_t>>(0);
  hs::Handler guarded = [port, handler = std::move(handler)](hs::Request& req) {
    uint16_t p = port->load();
    bool ok = p != 0 && req.header("Host") == "127.0.0.1:" + std::to_string(p);
    hs::Response resp = ok ? handler(req) : hs::Response::empty(403);
    resp.headers.set("X-Content-Type-Options", "nosniff");
    return resp;
  };
  hs::Options opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  opts.tag = "mediaserver";
  opts.log_area = "媒体服务";
  opts.max_websockets = 0;  // no route upgrades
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

hs::Handler MediaBaseURLRoute(hs::Handler next) {
  return [next = std::move(next)](hs::Request& req) {
    if (req.path != "/media-base-url") return next(req);
    hs::Response r = hs::Response::text(200, BaseURL());
    r.headers.set("Cache-Control", "no-store");
    return r;
  };
}

}  // namespace corvanta::mediaserver
