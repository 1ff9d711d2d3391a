// The loopback media server: serves the local-file route on 127.0.0.1 (any free port) so large
// videos stream with byte ranges outside the UI's asset channel. The UI learns its address
// from the asset channel's "/media-base-url" route.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::mediaserver {

class Server {
 public:
  explicit Server(std::unique_ptr<httpserver::Server> s) : s_(std::move(s)) {}
  std::string base_url() const { return s_->base_url(); }
  uint16_t port() const { return s_->port(); }
  // The program never stops it; tests do.
  void stop() { s_->stop(); }

 private:
  std::unique_ptr<httpserver::Server> s_;
};

// Listens on "127.0.0.1:0", stores the base address ("http://127.0.0.1:53211") for BaseURL and
// serves `handler` on background threads. Every request needs the Host 127.0.0.1:<port>
// (a page of another site reaching the port through its own host name is refused with 403),
// and every answer carries "X-Content-Type-Options: nosniff". A failure to listen is
// returned and nothing is stored.
Result<std::unique_ptr<Server>> Start(httpserver::Handler handler);

// The stored base address, or empty before a successful start.
std::string BaseURL();

// The handler behind the route on the media server: 404 for every path.
httpserver::Response NotFound(httpserver::Request& req);

// The "/media-base-url" route of the UI's asset chain: exactly that path is answered with 200,
// "Cache-Control: no-store", "Content-Type: text/plain; charset=utf-8" and BaseURL() as the
// body (empty when the server did not start); everything else goes to next.
httpserver::Handler MediaBaseURLRoute(httpserver::Handler next);

}  // namespace corvanta::mediaserver
