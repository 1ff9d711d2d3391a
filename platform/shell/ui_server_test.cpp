/*
 * Exercises the UI server's gate, its remembered port and its bridge. The gate test hands built
 * requests straight to handle() with no socket, so it sets the port on the access object itself;
 * the port, slow-body and websocket tests start a real server and talk to it over loopback.
 * Fixture ties one access object, one bridge and one server together and supplies the Host and
 * Cookie values that the server's own page would send.
 */
#include "platform/shell/ui_server.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/testing/testing.h"
#include "platform/httpserver/testing.h"
#include "platform/shell/embedded.h"

namespace corvanta::shell {
namespace {

namespace fs = std::filesystem;

const std::array<EmbeddedFile, 2> kFiles = {{
    {"index.html", "<!doctype html><title>Corvanta</title>"},
    {"assets/app.js", "console.log(1)"},
}};

// Builds a GET with path and query kept apart, as the server's checks read them, and the target
// joined from both: "/start" with "secret=00" gives "/start?secret=00". An empty query adds no
// question mark.
httpserver::Request request(std::string path, std::vector<std::pair<std::string, std::string>> headers,
                            std::string query = "") {
  httpserver::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// The server keeps a reference to the bridge, so it is declared last: members are destroyed in
// reverse order, and the server stops while the bridge still exists.
struct Fixture {
  std::shared_ptr<UiAccess> access = UiAccess::create();
  // Answers every call id with the JSON text 1, which is the value the websocket test expects in
  // its result frame.
  Bridge bridge{[](uint32_t, const std::vector<json::Value>&) -> Result<std::string> { return std::string("1"); },
                nullptr, "shell"};
  std::unique_ptr<UiServer> server;
  explicit Fixture(std::string port_file = "") {
    UiServerOptions o;
    o.access = access;
    o.port_file = std::move(port_file);
    o.files = serve_embedded(kFiles);
    // A middleware in front, as the product's asset chain has.
    o.assets.push_back([](httpserver::Handler next) -> httpserver::Handler {
      // `next` is captured by value because the outer function has returned long before a request
      // arrives.
      return [next](httpserver::Request& r) {
        if (r.path == "/media-base-url") return httpserver::Response::text(200, "http://127.0.0.1:9");
        return next(r);
      };
    });
    server = std::make_unique<UiServer>(o, bridge);
  }
  std::string host() const { return access->host(); }
  std::string cookie() const { return std::string(UiAccess::kCookieName) + "=" + access->session(); }
};

TEST(ShellUiServer, OnlyTheProgramsOwnWindowGetsIn) {
  Fixture f;
  // Nothing listens in this test, so the port that start() would report is set by hand. The Host
  // and Origin strings below must carry the same number.
  f.access->set_port(40123);
  const std::string host = "127.0.0.1:40123", origin = "http://127.0.0.1:40123";
  const std::string cookie = f.cookie();

  struct Case {
    const char* what;
    httpserver::Request req;
    int status;
  };
  // Each 403 row differs from an admitted request in one point, so a failure names the check that
  // changed. The 404 row shows that a missing file is reported as such once the gate is passed.
  Case cases[] = {
      {"start with the secret", request("/start", {{"Host", host}}, "secret=" + f.access->secret()), 302},
      {"start with a wrong secret", request("/start", {{"Host", host}}, "secret=00"), 403},
      {"start without a secret", request("/start", {{"Host", host}}), 403},
      {"start under another host", request("/start", {{"Host", "evil.test:40123"}}, "secret=" + f.access->secret()),
       403},
      {"page with the cookie", request("/", {{"Host", host}, {"Cookie", cookie}}), 200},
      {"cookie among others", request("/", {{"Host", host}, {"Cookie", "a=1; " + cookie + "; b=2"}}), 200},
      {"page without the cookie", request("/", {{"Host", host}}), 403},
      {"page with a wrong cookie", request("/", {{"Host", host}, {"Cookie", "corvanta_session=abc"}}), 403},
      {"page under localhost", request("/", {{"Host", "localhost:40123"}, {"Cookie", cookie}}), 403},
      {"page with no host", request("/", {{"Cookie", cookie}}), 403},
      {"middleware route", request("/media-base-url", {{"Host", host}, {"Cookie", cookie}}), 200},
      {"missing file", request("/nothing.js", {{"Host", host}, {"Cookie", cookie}}), 404},
      {"bridge from another origin",
       request("/bridge", {{"Host", host},
                           {"Cookie", cookie},
                           {"Origin", "http://127.0.0.1:9999"},
                           {"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}),
       403},
      {"bridge without origin",
       request("/bridge", {{"Host", host},
                           {"Cookie", cookie},
                           {"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}),
       403},
      {"bridge without the cookie",
       request("/bridge", {{"Host", host},
                           {"Origin", origin},
                           {"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}),
       403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = f.server->handle(c.req);
    EXPECT_EQ(r.status, c.status);
    // No page of another origin may frame any answer, the UI's documents above all.
    EXPECT_EQ(r.headers.get("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
  }

  auto start = request("/start", {{"Host", host}}, "secret=" + f.access->secret());
  auto r = f.server->handle(start);
  EXPECT_EQ(r.headers.get("Location"), "/");
  // The whole header is compared, so dropping HttpOnly or SameSite=Strict, or widening the path,
  // fails here.
  EXPECT_EQ(r.headers.get("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");

  auto bridge = request("/bridge", {{"Host", host},
                                    {"Cookie", cookie},
                                    {"Origin", origin},
                                    {"Connection", "Upgrade"},
                                    {"Upgrade", "websocket"},
                                    {"Sec-WebSocket-Version", "13"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  r = f.server->handle(bridge);
  // Only the presence of the handler is checked; it needs a live socket to run, which the last
  // test provides.
  EXPECT_TRUE(bool(r.on_websocket));

  auto page = request("/assets/app.js", {{"Host", host}, {"Cookie", cookie}});
  r = f.server->handle(page);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "console.log(1)");
  // `r` must still hold the first asset answer here, since its ETag is sent back to obtain the
  // 304.
  auto again =
      request("/assets/app.js", {{"Host", host}, {"Cookie", cookie}, {"If-None-Match", r.headers.get("ETag")}});
  EXPECT_EQ(f.server->handle(again).status, 304);
}

TEST(ShellUiServer, TheSecretNeverReachesALogLine) {
  auto access = UiAccess::create();
  {
    testkit::LogCapture logs;
    // The start address carries the secret and the cookie header carries the session, so one line
    // puts both through the logger.
    log::info("[测试] %s %s", access->start_url(), access->set_cookie());
    // Without a captured line the two checks below would pass on nothing.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_FALSE(logs.contains(access->secret()));
    EXPECT_FALSE(logs.contains(access->session()));
  }
  EXPECT_NE(access->secret(), access->session());
  EXPECT_EQ(access->secret().size(), 64u);
}

TEST(ShellUiServer, ThePortIsKeptAcrossRunsAndReplacedOnlyWhenBusy) {
  testkit::TempDir dir("ui-port");
  // The "data" folder does not exist yet, so the first start also proves that write_port_file
  // creates it.
  const std::string file = (dir / "data" / "ui-port").string();

  uint16_t first;
  {
    // The braces matter: leaving them destroys the fixture and frees the port, so the second run
    // can bind the same one.
    Fixture f(file);
    ASSERT_TRUE(f.server->start());
    first = f.server->port();
    ASSERT_NE(first, 0);
    EXPECT_EQ(read_port_file(file), first);
    EXPECT_EQ(f.server->start_url(),
              "http://127.0.0.1:" + std::to_string(first) + "/start?secret=" + f.access->secret());

    // The start address sets the cookie; with it the page loads.
    std::string resp =
        httptest::raw_exchange(first, "GET /start?secret=" + f.access->secret() + " HTTP/1.1\r\nHost: " + f.host() +
                                          "\r\nConnection: close\r\n\r\n");
    // rfind with position 0 matches only at the start, which makes it a prefix test on the status
    // line.
    EXPECT_EQ(resp.rfind("HTTP/1.1 302", 0), 0u) << resp;
    resp = httptest::raw_exchange(
        first, "GET / HTTP/1.1\r\nHost: " + f.host() + "\r\nCookie: " + f.cookie() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
    EXPECT_NE(resp.find("<title>Corvanta</title>"), std::string::npos);
  }
  {
    Fixture f(file);
    ASSERT_TRUE(f.server->start());
    EXPECT_EQ(f.server->port(), first);  // same origin as before

    // While it is busy, the next run takes another port and remembers that one.
    Fixture g(file);
    ASSERT_TRUE(g.server->start());
    EXPECT_NE(g.server->port(), first);
    EXPECT_EQ(read_port_file(file), g.server->port());
  }

  // Unusable contents are ignored.
  for (const char* text : {"", "abc", "0", "70000", "12x", "-5"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. The samples cover empty text, no digits, both ends of the range, trailing characters
    // and a sign.
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_FALSE(read_port_file(file)) << text;
  }
  std::ofstream(file, std::ios::trunc) << "8080\n";
  EXPECT_EQ(read_port_file(file), 8080);
}

// With 1,024 descriptors the server holds 256 connections. As many slow bodies, with no
// credential or with the page's own, are refused from their heads: no route takes a body.
TEST(ShellUiServer, SlowBodiesLeaveTheUiAnswering) {
  Fixture f;
  {
    // The lowered limit lasts only across start(), when the server works out its capacity; the 256
    // client sockets below are opened after it ends.
    httptest::DescriptorLimit limit(1024);
    ASSERT_TRUE(f.server->start());
  }
  const uint16_t port = f.server->port();
  const std::string cookie = "Cookie: " + f.cookie();
  httptest::StalledClients strangers(port, 128, httptest::slow_body_head("/", port));
  httptest::StalledClients insiders(
      port, 128, httptest::slow_body_head("/bridge", port, {cookie, "Origin: " + f.access->origin()}));
  // 128 and 128 fill the 256 places exactly. If fewer had opened, the quick answers below would
  // prove nothing.
  ASSERT_EQ(strangers.opened() + insiders.opened(), 256);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every head has been read
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    httptest::Reply r = httptest::get("http://" + f.host() + "/", {cookie});
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
  // Polls for at most 100 times 20 ms, two seconds, and leaves as soon as all 256 are closed.
  for (int i = 0; i < 100 && strangers.closed_by_server() + insiders.closed_by_server() < 256; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(strangers.closed_by_server(), strangers.opened());
  EXPECT_EQ(insiders.closed_by_server(), insiders.opened());
  // With the right Host and cookie the request gets past the 403 checks, so the refusal must come
  // from the body rule.
  std::string refused = httptest::raw_exchange(port, httptest::slow_body_head("/", port, {cookie}));
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused;
}

TEST(ShellUiServer, TheBridgeOverARealWebsocket) {
  Fixture f;
  ASSERT_TRUE(f.server->start());
  const uint16_t port = f.server->port();
  const std::string origin = "Origin: " + f.access->origin();
  const std::string cookie = "Cookie: " + f.cookie();

  struct Case {
    const char* what;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"no cookie", {origin}, 403},
      {"another origin", {cookie, "Origin: http://127.0.0.1:1"}, 403},
      {"a page of another site", {cookie, "Origin: https://example.test"}, 403},
      {"the page itself", {cookie, origin}, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httptest::WsClient ws;
    EXPECT_EQ(ws.connect(port, "/bridge", c.headers), c.status);
    // A refused handshake leaves no websocket to talk over, so only the 101 row goes on to
    // exchange frames.
    if (c.status != 101) continue;
    ASSERT_TRUE(ws.send_text(R"({"t":"call","seq":3,"id":1,"args":[]})"));
    auto reply = ws.read_text();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"t":"result","seq":3,"ok":true,"value":1})");
    // Events reach the connected page.
    f.bridge.broadcast(R"({"t":"event","name":"ws:status","data":null})");
    reply = ws.read_text();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"t":"event","name":"ws:status","data":null})");
  }
}

}  // namespace
}  // namespace corvanta::shell
