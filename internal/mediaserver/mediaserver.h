// The loopback media server: serves the local-file route on 127.0.0.1 (any free port) so large
// videos stream with byte ranges outside the UI's asset channel. The UI learns its address
// from the asset channel's "/media-base-url" route.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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
// and every answer carries "X-Content-Type-Options: nosniff". No route takes a body: a request
// that announces one is answered 413 before any of it is read. A failure to listen is
// returned and nothing is stored. Accepting that ends with an error is logged as
// "[媒体服务] 退出: %v".
Result<std::unique_ptr<Server>> Start(httpserver::Handler handler);

// The stored base address, or empty before a successful start.
std::string BaseURL();

// The UI's own address ("http://127.0.0.1:<ui-port>"), whose asset channel serves the
// local-file route too. Set once the UI server listens.
void SetAssetChannelURL(std::string base_url);
// Whether `origin` ("http://127.0.0.1:53211", no path) is one of this run's two servers of
// the local-file route: the media server or the UI's asset channel.
bool IsLocalFileOrigin(std::string_view origin);

// The handler behind the route on the media server: 404 for every path.
httpserver::Response NotFound(httpserver::Request& req);

// The header of "/media-base-url" that hands the UI the run's media token, which every
// local-file URL must carry (so no other page, even on 127.0.0.1, can name a local file).
inline constexpr std::string_view kMediaTokenHeader = "X-Corvanta-Media-Token";

// The "/media-base-url" route of the UI's asset chain: exactly that path is answered with 200,
// "Cache-Control: no-store", "Content-Type: text/plain; charset=utf-8", BaseURL() as the
// body (empty when the server did not start) and the media token in kMediaTokenHeader;
// everything else goes to next. The UI's asset channel admits only the UI itself.
httpserver::Middleware MediaBaseURLRoute(std::string media_token);

}  // namespace corvanta::mediaserver
