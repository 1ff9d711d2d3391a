// Routes of the stand-in backend: exact paths, or path prefixes ending in "/*".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/httpserver/httpserver.h"

namespace corvanta::devcloud {

struct RouteOptions {
  // Stream the request body to a temporary file (req.body_file) instead of memory: for
  // upload receivers of large forms.
  bool spool_body = false;
};

class Router {
 public:
  using Handler = std::function<httpserver::Response(httpserver::Request&)>;

  // `method` "*" matches any method; a path ending in "/*" matches every path below it.
  void handle(std::string method, std::string path, Handler h, RouteOptions opts = {});
  void get(std::string path, Handler h) { handle("GET", std::move(path), std::move(h)); }
  void post(std::string path, Handler h) { handle("POST", std::move(path), std::move(h)); }

  // Exact routes first, then the longest prefix. A path known only under other methods gets
  // 405; an unknown path gets nothing.
  std::optional<httpserver::Response> dispatch(httpserver::Request& req) const;
  bool spools(const httpserver::Request& head) const;

 private:
  struct Route {
    std::string method, path;
    bool prefix = false;
    Handler h;
    RouteOptions opts;
  };
  const Route* match(const httpserver::Request& req, bool& other_method) const;
  std::vector<Route> routes_;
};

}  // namespace corvanta::devcloud
