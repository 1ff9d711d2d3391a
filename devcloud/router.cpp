/*
 * Chooses the handler for a request by its path and method. Both dispatch and spools go through
 * match, so where a body is stored and which handler runs follow from the same rules.
 */
#include "devcloud/router.h"

#include "devcloud/reply.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

void Router::handle(std::string method, std::string path, Handler h, RouteOptions opts) {
  Route r;
  r.method = std::move(method);
  if (path.size() >= 2 && path.ends_with("/*")) {
    r.prefix = true;
    path.pop_back();  // keep the "/"
  }
  r.path = std::move(path);
  r.h = std::move(h);
  r.opts = opts;
  routes_.push_back(std::move(r));
}

const Router::Route* Router::match(const hs::Request& req, bool& other_method) const {
  other_method = false;
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    bool hit = r.prefix ? req.path.starts_with(r.path) : req.path == r.path;
    if (!hit) continue;
    // A GET route also serves HEAD.
    if (r.method != "*" && r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) {
      other_method = true;
      continue;
    }
    if (!r.prefix) return &r;
    // Between prefixes of equal length the one added first stays.
    if (!best || r.path.size() > best->path.size()) best = &r;
  }
  return best;
}

std::optional<hs::Response> Router::dispatch(hs::Request& req) const {
  bool other_method = false;
  const Route* r = match(req, other_method);
  if (r) return r->h(req);
  if (other_method) return reply_error(405, "不支持的请求方法", nullptr, 405);
  return std::nullopt;
}

bool Router::spools(const hs::Request& head) const {
  bool other_method = false;
  const Route* r = match(head, other_method);
  return r && r->opts.spool_body;
}

}  // namespace corvanta::devcloud
