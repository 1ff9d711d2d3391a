// The loopback HTTP server's request reader: the input is what a client sends on one
// connection (any number of requests); the server answers from a handler that reads every
// part of each request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_files.h"
#include "fuzz/loopback.h"
#include "platform/httpserver/httpserver.h"

using namespace corvanta;
using namespace corvanta::httpserver;

namespace {

Server& server() {
  static Server* s = [] {
    Options o;
    o.max_body_bytes = 1 << 20;
    o.header_timeout = std::chrono::seconds(2);
    o.idle_timeout = std::chrono::seconds(2);
    o.io_timeout = std::chrono::seconds(2);
    o.spool_dir = fuzzing::scratch().string();
    o.spool_body = [](const Request& head) { return head.path == "/upload"; };
    auto* srv = new Server(
        [](Request& r) {
          std::string out = r.method + " " + r.path + "?" + r.raw_query + " " + r.query("a") + r.cookie("c") +
                            std::to_string(r.body_size) + (r.is_websocket_upgrade() ? "ws" : "");
          for (const auto& v : r.query_all("b")) out += v;
          if (r.path == "/stream") {
            Response streamed;
            streamed.stream = [out](ChunkWriter& w) { w.write(out); };
            return streamed;
          }
          return Response::text(200, out);
        },
        o);
    if (!srv->start()) std::abort();
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = fuzzing::connect_loopback(server().port());
  if (fd < 0) {
    std::perror("connect");
    std::abort();
  }
  fuzzing::send_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(fd, SHUT_WR);
  (void)fuzzing::read_answer(fd, std::chrono::seconds(5));
  fuzzing::close_at_once(fd);
  return 0;
}
