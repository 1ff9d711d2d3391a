#include "internal/mediaserver/mediaserver.h"

#include <gtest/gtest.h>

#include "platform/httpserver/testing.h"

namespace hs = corvanta::httpserver;
namespace ht = corvanta::httptest;
namespace ms = corvanta::mediaserver;

namespace {

// Kept first: in a whole-binary run nothing has started yet.
TEST(MediaServer, BaseUrlRouteBeforeStartIsEmpty) {
  hs::Handler route = ms::MediaBaseURLRoute(hs::not_found);
  hs::Request req;
  req.method = "GET";
  req.path = "/media-base-url";
  hs::Response r = route(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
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
  for (std::string host : {"evil.example:" + std::to_string(server->port()), std::string("localhost:") +
                               std::to_string(server->port()), std::string("127.0.0.1:1")}) {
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
  hs::Response r = ms::MediaBaseURLRoute(hs::not_found)(req);
  EXPECT_EQ(r.body, base);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  req.path = "/media-base-url/x";
  EXPECT_EQ(ms::MediaBaseURLRoute(hs::not_found)(req).status, 404);
  server->stop();
}

}  // namespace
