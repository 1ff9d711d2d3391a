#include "internal/mediaserver/mediaserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/testing.h"
#include "platform/httpserver/testing.h"

namespace hs = corvanta::httpserver;
namespace ht = corvanta::httptest;
namespace ms = corvanta::mediaserver;

namespace {

// Kept first: in a whole-binary run nothing has started yet.
TEST(MediaServer, BaseUrlRouteBeforeStartIsEmpty) {
  hs::Handler route = ms::MediaBaseURLRoute("tok")(hs::not_found);
  hs::Request req;
  req.method = "GET";
  req.path = "/media-base-url";
  hs::Response r = route(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(r.headers.get(std::string(ms::kMediaTokenHeader)), "tok");
  EXPECT_FALSE(ms::IsLocalFileOrigin(""));
}

TEST(MediaServer, StartsOnLoopbackAndChecksHost) {
  auto started = ms::Start([](hs::Request& r) {
    if (r.path == "/hello") return hs::Response::text(200, "hi");
    return ms::NotFound(r);
  });
  ASSERT_TRUE(started.has_value());
  std::unique_ptr<ms::Server> server = std::move(*started);
  const std::string base = server->base_url();
  EXPECT_EQ(ms::BaseURL(), base);
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(server->port()));

  ht::Reply ok = ht::get(base + "/hello");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hi");
  EXPECT_EQ(ok.header("X-Content-Type-Options"), "nosniff");

  ht::Reply other = ht::get(base + "/other");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.header("X-Content-Type-Options"), "nosniff");

  // Another host name pointing at the port (DNS rebinding) or another port: refused.
  for (std::string host : {"evil.example:" + std::to_string(server->port()),
                           std::string("localhost:") + std::to_string(server->port()), std::string("127.0.0.1:1")}) {
    ht::Reply r = ht::get(base + "/hello", {"Host: " + host});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "");
  }
  // Without any Host (HTTP/1.0): refused.
  std::string raw = ht::raw_exchange(server->port(), "GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 403")) << raw;

  // The UI's asset chain tells the address.
  hs::Request req;
  req.path = "/media-base-url";
  hs::Response r = ms::MediaBaseURLRoute("tok")(hs::not_found)(req);
  EXPECT_EQ(r.body, base);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  req.path = "/media-base-url/x";
  EXPECT_EQ(ms::MediaBaseURLRoute("tok")(hs::not_found)(req).status, 404);

  // The servers of the local-file route are this run's own origins; any other port is not.
  ms::SetAssetChannelURL("http://127.0.0.1:34115");
  EXPECT_TRUE(ms::IsLocalFileOrigin(base));
  EXPECT_TRUE(ms::IsLocalFileOrigin("http://127.0.0.1:34115"));
  EXPECT_FALSE(ms::IsLocalFileOrigin("http://127.0.0.1:34116"));
  EXPECT_FALSE(ms::IsLocalFileOrigin(base + "/"));
  server->stop();
}

// The listening socket of `port` in this process, found through the descriptor table.
int listening_fd(uint16_t port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
        ntohs(sa.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 &&
        listening)
      return fd;
  }
  return -1;
}

// With 1,024 descriptors the server holds 256 connections; as many slow bodies are refused
// from their heads (no route takes a body), and a real request is answered at once.
TEST(MediaServer, SlowBodiesLeaveItAnswering) {
  std::unique_ptr<ms::Server> server;
  {
    ht::DescriptorLimit limit(1024);
    auto started = ms::Start([](hs::Request& r) { return hs::Response::text(200, "media " + r.path); });
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
  }
  ht::StalledClients slow(server->port(), 256, ht::slow_body_head("/clip.mp4", server->port()));
  ASSERT_EQ(slow.opened(), 256);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every head has been read
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ht::Reply r = ht::get(server->base_url() + "/clip.mp4");
    EXPECT_EQ(r.body, "media /clip.mp4") << r.error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
  for (int i = 0; i < 100 && slow.closed_by_server() < 256; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(slow.closed_by_server(), 256);
  std::string refused = ht::raw_exchange(server->port(), ht::slow_body_head("/clip.mp4", server->port()));
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused;
  server->stop();
}

TEST(MediaServer, AcceptFailureEndsServingWithALogLine) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR}) EXPECT_TRUE(hs::accept_error_is_temporary(e));
  for (int e : {EINVAL, EBADF, ENOTSOCK, EOPNOTSUPP}) EXPECT_FALSE(hs::accept_error_is_temporary(e));

  corvanta::testkit::LogCapture logs;
  auto started = ms::Start(ms::NotFound);
  ASSERT_TRUE(started.has_value());
  std::unique_ptr<ms::Server> server = std::move(*started);
  int fd = listening_fd(server->port());
  ASSERT_GE(fd, 0);
  // A listener shut down under the server: accept fails for good (EINVAL), which must end
  // serving once rather than retry forever in silence.
  ::shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(
      corvanta::testkit::eventually([&] { return logs.contains("[媒体服务] 退出: "); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  size_t n = 0;
  for (const std::string& line : logs.lines()) n += line.find("[媒体服务] 退出") != std::string::npos;
  EXPECT_EQ(n, 1u);
  server->stop();
}

}  // namespace
