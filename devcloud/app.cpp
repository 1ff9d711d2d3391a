/*
 * Runs the HTTP server in front of one shared state and one route table. The constructor binds the
 * routes to the state; start() then checks the address, opens the state and only after that
 * listens. Requests pass through serve(), which records them and applies a forced delay or answer
 * before routing. Paths under "/admin/" skip that step, so a forced answer cannot block the calls
 * that remove it.
 */
#include "devcloud/app.h"

#include <charconv>

#include "base/gofmt.h"
#include "devcloud/admin.h"
#include "devcloud/api/families.h"
#include "devcloud/reply.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

App::App(Settings settings) : state_(std::move(settings)) {
  register_families(router_, state_);
  register_admin(router_, state_);
}

App::~App() { stop(); }

Result<void> App::start(const std::string& listen) {
  size_t colon = listen.rfind(':');
  std::string host = colon == std::string::npos ? listen : listen.substr(0, colon);
  unsigned port = 0;
  std::string_view port_text =
      colon == std::string::npos ? std::string_view{} : std::string_view(listen).substr(colon + 1);
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // "80x" fails because parsing stops before the end, and 70000 because it exceeds 65535.
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
    return fail(sprintf("监听地址无效: %q (应为 127.0.0.1:<端口>)", listen));
  if (host != "127.0.0.1") return fail(sprintf("只能监听 127.0.0.1: %q", listen));
  if (auto r = state_.open(); !r) return r;

  hs::Options opts;
  opts.host = host;
  opts.port = static_cast<uint16_t>(port);
  opts.tag = "devcloud";
  opts.log_area = "devcloud";
  opts.max_websockets = 64;
  opts.spool_body = [this](const hs::Request& head) { return router_.spools(head); };
  server_ = std::make_unique<hs::Server>([this](hs::Request& req) { return serve(req); }, std::move(opts));
  return server_->start();
}

std::string App::base_url() const { return server_ ? server_->base_url() : std::string(); }

void App::stop() {
  // Comes before the server's stop; a forced delay whose sleep() returns false is answered with
  // 503.
  state_.stopping();
  if (server_) server_->stop();
}

hs::Response App::serve(hs::Request& req) {
  const bool admin = req.path.starts_with("/admin/");
  if (!admin) {
    state_.record(req);
    if (auto f = state_.take_forced(req)) {
      if (f->delay_ms > 0 && !state_.sleep(std::chrono::milliseconds(f->delay_ms)))
        return hs::Response::text(503, "stopping");
      // Status 0 means delay only: the request goes on to its normal route.
      if (f->status != 0) {
        hs::Response r = hs::Response::text(f->status, f->body,
                                            f->content_type.empty() ? "text/plain; charset=utf-8" : f->content_type);
        return r;
      }
    }
  }
  if (auto r = router_.dispatch(req)) return std::move(*r);
  return reply_error(404, "接口不存在", nullptr, 404);
}

}  // namespace corvanta::devcloud
