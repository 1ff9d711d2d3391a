// The loopback server's websocket frames: after a proper upgrade, the input is what the
// client sends as frames; the session echoes every message and answers pings.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/loopback.h"
#include "platform/httpserver/httpserver.h"

using namespace corvanta;
using namespace corvanta::httpserver;

namespace {

// The first input starts the server and later ones reuse it. The pointer is never deleted, so the
// server lives until the process ends.
Server& server() {
  static Server* s = [] {
    Options o;
    o.max_ws_message = 1 << 16;
    o.header_timeout = std::chrono::seconds(2);
    o.io_timeout = std::chrono::seconds(2);
    auto* srv = new Server(
        [](Request&) {
          return Response::websocket([](std::shared_ptr<WebSocket> ws) {
            // The handler belongs to the socket itself; a shared pointer captured in it could keep
            // the session alive through its own callback.
            std::weak_ptr<WebSocket> weak = ws;
            ws->on_message([weak](std::string message, bool binary) {
              if (auto w = weak.lock()) binary ? w->send_binary(std::move(message)) : w->send_text(std::move(message));
            });
          });
        },
        o);
    if (!srv->start()) std::abort();
    return srv;
  }();
  return *s;
}

// The key can stay fixed because the accept value in the reply is not checked, only its 101
// status. The closing blank line ends the request head.
constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

}  // namespace

// An empty input is not skipped: it upgrades, sends no frame and half-closes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = fuzzing::connect_loopback(server().port());
  // A server that no longer takes connections ends the run instead of passing as a harmless input.
  if (fd < 0) {
    std::perror("connect");
    std::abort();
  }
  fuzzing::send_all(fd, kUpgrade);
  std::string head = fuzzing::read_answer(fd, std::chrono::seconds(5), "\r\n\r\n");
  // Without the upgrade the input would not be read as frames, so it is not sent.
  if (head.find(" 101 ") != std::string::npos) {
    fuzzing::send_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
    ::shutdown(fd, SHUT_WR);
    (void)fuzzing::read_answer(fd, std::chrono::seconds(5));
  }
  fuzzing::close_at_once(fd);
  return 0;
}
