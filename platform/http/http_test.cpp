/*
 * Exercises the HTTP client end to end against servers on the loopback interface and compares what
 * those servers received with what the caller got back. A typical test starts a TestServer with a
 * handler that builds each Reply, sends a request through a Client, then checks both the Result
 * and the requests recorded by seen(). Raw sockets stand in where a server must stall or hang up.
 * Proxy choice, address ranges, multipart text and query escaping are also checked by calling
 * their functions directly. Handlers and body readers capture locals by reference, so those locals
 * must outlive the exchange.
 */
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/testing/testing.h"
#include "platform/http/testing.h"

namespace corvanta::http {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;
using namespace std::chrono_literals;

// Each call builds a new Transport, so clients from two calls share no pooled connection. The
// returned Client keeps the transport alive through its shared_ptr. The 300 s limit is far above
// what these tests need, so a failure comes from the behaviour under test and not from the
// time-out.
Client api_client() {
  TransportOptions t;
  t.max_idle_conns = 20;
  t.proxy = ProxyMode::None;
  ClientOptions o;
  o.transport = std::make_shared<Transport>(t);
  o.timeout = 300s;
  return Client(o);
}

// Each row runs one redirect from /from to /to and checks the second request as the server saw it.
// For example, 301 with PUT must arrive as GET with an empty body, while 307 with POST must arrive
// as POST with the same JSON.
TEST(HttpRedirect, FollowsLikeGo) {
  struct Case {
    int status;
    std::string method;
    std::string want_method;
    bool want_body;
  };
  const Case cases[] = {
      {301, "POST", "GET", false},  {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "HEAD", "HEAD", false}, {302, "GET", "GET", false},  {307, "POST", "POST", true},
      {308, "POST", "POST", true},  {301, "PUT", "GET", false},
  };
  for (const auto& c : cases) {
    // The server is created anew for each row, so seen() holds that row's requests alone and the
    // index 1 below is its second hop.
    TestServer srv([&](const SeenRequest& r) {
      if (r.target == "/from") return Reply{c.status, {{"Location", "/to"}}, "moved", 0};
      return Reply{200, {}, "done:" + r.body, 0};
    });
    Request req;
    req.method = c.method;
    req.url = srv.url("/from");
    req.headers.set("Content-Type", "application/json");
    if (c.method != "GET" && c.method != "HEAD") req.body = Body::bytes("{\"a\":1}");
    auto resp = api_client().Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    auto seen = srv.seen();
    // Must stop the test on failure, because seen[1] is read next. Two requests mean the redirect
    // was followed exactly once.
    ASSERT_EQ(seen.size(), 2u) << c.status << " " << c.method;
    EXPECT_EQ(seen[1].method, c.want_method) << c.status << " " << c.method;
    EXPECT_EQ(seen[1].target, "/to");
    EXPECT_EQ(seen[1].body, c.want_body ? "{\"a\":1}" : "") << c.status;
    EXPECT_EQ(seen[1].header("Referer"), srv.url("/from"));
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->url, srv.url("/to"));
  }
}

// A 307 asks for the same body again, but this reader is already used up and has no rewind. The
// exchange then succeeds with the 307 answer itself instead of failing or sending a truncated
// body.
TEST(HttpRedirect, StreamedBodyWithoutRewindStopsAt307) {
  TestServer srv([](const SeenRequest&) { return Reply{307, {{"Location", "/to"}}, "", 0}; });
  Request req;
  req.method = "POST";
  req.url = srv.url("/from");
  std::string data = "abc";
  size_t off = 0;
  req.body = Body::stream(
      [&](char* buf, size_t n) -> Result<size_t> {
        // With 3 bytes of data the first call hands over up to all 3; once off reaches 3 the
        // minimum is 0, which tells the client that the body has ended.
        size_t k = std::min(n, data.size() - off);
        std::memcpy(buf, data.data() + off, k);
        off += k;
        return k;
      },
      3);
  auto resp = api_client().Do(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 307);
  EXPECT_EQ(srv.seen().size(), 1u);
}

TEST(HttpRedirect, CredentialsDroppedOnlyWhenHostChanges) {
  TestServer target([](const SeenRequest&) { return Reply{200, {}, "ok", 0}; });
  struct Case {
    std::string host;
    bool keeps;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"localhost", false}}) {
    TestServer from([&](const SeenRequest&) {
      return Reply{302, {{"Location", "http://" + c.host + ":" + std::to_string(target.port()) + "/x"}}, "", 0};
    });
    Request req;
    req.url = from.url("/");
    req.headers.set("Authorization", "Bearer t0k");
    req.headers.set("x-api-key", "k1");
    req.headers.set("X-Goog-Api-Key", "k2");
    req.headers.set("X-Other", "1");
    auto resp = api_client().Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    auto seen = target.seen();
    // The target server is shared by both cases and its list grows, so back() is the current
    // case's request. It needs a non-empty list.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().has("Authorization"), c.keeps) << c.host;
    EXPECT_EQ(seen.back().has("X-Api-Key"), c.keeps) << c.host;
    EXPECT_EQ(seen.back().has("x-goog-api-key"), c.keeps) << c.host;
    // An ordinary header must survive both cases, which shows that the headers are filtered and
    // not discarded as a whole.
    EXPECT_EQ(seen.back().header("X-Other"), "1");
  }
}

TEST(HttpRedirect, StopsAfterTenAndRefusesOtherSchemes) {
  TestServer loop([](const SeenRequest&) { return Reply{302, {{"Location", "/again"}}, "", 0}; });
  auto r = api_client().Get(Context(), loop.url("/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("stopped after 10 redirects"), std::string::npos) << r.error().message();
  // The first request plus the 10 redirects that are followed make 11; the redirect in the
  // eleventh answer is the one refused.
  EXPECT_EQ(loop.seen().size(), 11u);

  // The first hop is plain HTTP and works, so the error can come only from the scheme of the
  // Location.
  for (std::string loc : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    TestServer srv([&](const SeenRequest&) { return Reply{302, {{"Location", loc}}, "", 0}; });
    auto res = api_client().Get(Context(), srv.url("/"));
    EXPECT_FALSE(res) << loc;
  }
  // The scheme rule also holds for the address the caller passes in, before any redirect.
  auto direct = api_client().Get(Context(), "file:///etc/hostname");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message().find("unsupported protocol scheme"), std::string::npos);
}

TEST(HttpClient, CancellationAndTimeoutArePrompt) {
  TestServer slow([](const SeenRequest&) { return Reply{200, {}, "late", 5000}; });
  {
    auto cc = with_cancel(Context());
    // Cancels from a second thread while Get blocks this one, so the exchange has to notice the
    // context during its wait and not just at its start.
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      cc.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = api_client().Get(cc.ctx, slow.url("/"));
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, because an ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrCanceled())) << r.error().message();
    EXPECT_LT(took, 2s);  // the server stalls for 5 s
  }
  {
    // No transport is given, so this client uses the shared default one. The 200 ms limit belongs
    // to the client, and its expiry is reported as a deadline error, distinct from the
    // cancellation above.
    ClientOptions o;
    o.timeout = 200ms;
    Client c(o);
    auto start = std::chrono::steady_clock::now();
    auto r = c.Get(Context(), slow.url("/"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().message();
    EXPECT_LT(took, 2s);
  }
}

// A listener that takes connections and never says a word (no TLS handshake either).
struct SilentListener {
  int fd = -1;
  uint16_t port = 0;
  // Binds to port 0 so that the kernel picks a free port, then reads the choice back with
  // getsockname. The kernel completes TCP connections up to the backlog without accept being
  // called, so a client connects and then waits for an answer.
  explicit SilentListener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket address holds the port in network byte order; callers put it into URL text and
    // need it in host order.
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// A port nothing listens on: bound, then closed again.
uint16_t closed_port() {
  // The return value is copied before the destructor closes the socket, so the caller gets the
  // number of a port that is no longer listening.
  SilentListener l(1);
  return l.port;
}

// Each failure a user can act on is named on the error, and only those: a cancelled
// exchange is the caller's own doing.
TEST(HttpClient, TransportFailuresNameWhatWentWrong) {
  SilentListener silent(4);
  // Takes one connection and closes it without answering.
  SilentListener hangup(4);
  // Blocks in accept until the hang-up case connects. The main thread runs the cases meanwhile, so
  // the accept needs a thread of its own.
  std::thread closer([&] {
    int c = ::accept(hangup.fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  struct Case {
    const char* name;
    std::string url;
    // An empty value means that the error must carry no TransportFailure at all.
    std::optional<NetFailure> want;
    bool cancel = false;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", NetFailure::Refused},
      {"no answer in time", "http://127.0.0.1:" + std::to_string(silent.port) + "/", NetFailure::TimedOut},
      {"connection closed unanswered", "http://127.0.0.1:" + std::to_string(hangup.port) + "/", NetFailure::Reset},
      {"cancelled by the caller", "http://127.0.0.1:" + std::to_string(silent.port) + "/", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.timeout = 300ms;
    Client client(o);
    auto cc = with_cancel(Context());
    // Cancelled before the request starts, so the silent server cannot turn this case into a
    // time-out.
    if (c.cancel) cc.cancel();
    auto r = client.Get(cc.ctx, c.url);
    ASSERT_FALSE(r);
    const auto* got = r.error().as<TransportFailure>();
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << r.error().message();
      continue;
    }
    ASSERT_NE(got, nullptr) << r.error().message();
    EXPECT_EQ(got->kind, *c.want) << r.error().message();
    // The library's own words stay the text, for the log.
    EXPECT_TRUE(r.error().message().starts_with("Get \"" + c.url + "\": ")) << r.error().message();
  }
  // Returns because the hang-up case has made the one connection that accept was waiting for.
  closer.join();
}

// The handshake limit holds from the TCP connection to the end of the TLS handshake; the
// TCP connection itself has no limit of its own, only the request's deadline.
TEST(HttpClient, HandshakeLimitCoversOnlyTheTlsHandshake) {
  TransportOptions t;
  t.proxy = ProxyMode::None;
  // The 1 s handshake limit and the 3 s overall limit are far enough apart for the elapsed time to
  // show which of them ended a request.
  t.tls_handshake_timeout = 1s;
  ClientOptions o;
  o.transport = std::make_shared<Transport>(t);
  o.timeout = 3s;
  Client c(o);
  {
    // The backlog of 16 leaves room, so the TCP connection succeeds at once and the client then
    // waits for a TLS reply that does not come.
    SilentListener silent(16);
    auto start = std::chrono::steady_clock::now();
    auto r = c.Get(Context(), "https://127.0.0.1:" + std::to_string(silent.port) + "/");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("TLS handshake timeout"), std::string::npos) << r.error().message();
    // The lower bound leaves 100 ms of slack below the 1 s limit, and the upper bound stays under
    // the 3 s deadline, so the deadline cannot be what ended the request.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
  }
  {
    // A full accept queue drops new connection attempts: the TCP connection stalls, and only
    // the 3 s deadline ends it, not the 1 s handshake limit.
    SilentListener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because connect would otherwise hang this thread as soon as the queue is
      // full.
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(full.port);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(f);
    }
    // Gives the filler connections time to occupy the queue before the measured request tries to
    // join it.
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    auto r = c.Get(Context(), "http://127.0.0.1:" + std::to_string(full.port) + "/");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().message();
    EXPECT_GE(took, 2500ms);
    // Closed after the measurement, since the open fillers are what keeps the queue full.
    for (int f : fillers) ::close(f);
  }
}

TEST(HttpClient, ReusesPooledConnectionsAndCapsIdle) {
  TestServer srv([](const SeenRequest&) { return Reply{200, {}, "x", 0}; });
  Client c = api_client();
  // One client serves all five requests in turn, so each finds the connection the previous one
  // gave back and the server counts a single connection.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Get(Context(), srv.url("/")));
  EXPECT_EQ(srv.connections(), 1);

  TransportOptions t;
  t.max_idle_conns = 2;
  t.proxy = ProxyMode::None;
  auto tr = std::make_shared<Transport>(t);
  ClientOptions o;
  o.transport = tr;
  Client small(o);
  // The 200 ms delay makes the four requests overlap. None can take over another's connection, so
  // four are opened, and on their return the pool keeps just 2.
  TestServer slowish([](const SeenRequest&) { return Reply{200, {}, "x", 200}; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ASSERT_TRUE(small.Get(Context(), slowish.url("/"))); });
  for (auto& th : ts) th.join();
  EXPECT_EQ(slowish.connections(), 4);
  EXPECT_EQ(tr->idle_count(), 2u);
}

TEST(HttpClient, StreamedBodyHasExactLengthAndOnlyTheGivenHeaders) {
  TestServer srv([](const SeenRequest&) { return Reply{200, {}, "", 0}; });
  // 3145735 bytes: large enough to need many reader calls, and with 7 odd bytes so that the last
  // piece is unlikely to fill a buffer.
  const int64_t size = 3 * 1024 * 1024 + 7;
  int64_t produced = 0;
  Request req;
  req.method = "POST";
  req.url = srv.url("/up");
  req.headers.set("Content-Type", "multipart/form-data; boundary=b");
  req.body = Body::stream(
      [&](char* buf, size_t n) -> Result<size_t> {
        // The minimum is taken in 64 bits and converted afterwards. When produced reaches size it
        // is 0, which ends the stream.
        size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - produced));
        std::memset(buf, 'z', k);
        produced += k;
        return k;
      },
      size);
  auto r = Client().Do(req);
  ASSERT_TRUE(r) << r.error().message();
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(size));
  EXPECT_EQ(seen[0].body.size(), static_cast<size_t>(size));
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) names.push_back(k);
  // Compares order as well as content, so a header added by libcurl itself, such as Accept or
  // Expect, would fail the test.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
}

// libcurl adds a form content type to a POST by default; this checks that the client sends none
// unless the caller set one.
TEST(HttpClient, BodyWithoutContentTypeSendsNone) {
  TestServer srv([](const SeenRequest&) { return Reply{200, {}, "", 0}; });
  Request req;
  req.method = "POST";
  req.url = srv.url("/");
  req.body = Body::bytes("a=b");
  ASSERT_TRUE(Client().Do(req));
  EXPECT_FALSE(srv.seen()[0].has("Content-Type"));
  EXPECT_EQ(srv.seen()[0].header("Content-Length"), "3");
}

// A header value is one line: a value that would end it (and begin headers of its own) or a
// name that is no token is refused before anything is sent, as Go's client refuses it.
TEST(HttpClient, HeaderThatWouldBreakItsLineIsRefused) {
  TestServer srv([](const SeenRequest&) { return Reply{200, {}, "", 0}; });
  struct Case {
    std::string name, value, error;  // error empty: sent
  };
  // The first six rows must be refused and the last two sent. The value with a NUL gives its
  // length explicitly, as the literal would otherwise end at the NUL. A tab and bytes above 0x7f
  // are allowed, while 0x7f itself is not.
  const Case cases[] = {
      {"Authorization", "Bearer ab\r\nX-Evil: 1", R"(net/http: invalid header field value for "Authorization")"},
      {"Token", "a\nb", R"(net/http: invalid header field value for "Token")"},
      {"Token", std::string("a\0b", 3), R"(net/http: invalid header field value for "Token")"},
      {"Token", "a\x7f", R"(net/http: invalid header field value for "Token")"},
      {"X-Evil: 1\r\nToken", "t", R"(net/http: invalid header field name "X-Evil: 1\r\nToken")"},
      {"", "t", R"(net/http: invalid header field name "")"},
      {"Token", "a\tb c", ""},
      {"Token", "令牌", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = srv.url("/h");
    req.headers.set(c.name, c.value);
    auto r = Client().Do(req);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "Get \"" + req.url + "\": " + c.error);
  }
  // Just the two accepted rows reached the server; the six refused ones failed before sending.
  EXPECT_EQ(srv.seen().size(), 2u);
}

TEST(HttpClient, HeadRangeAndDownload) {
  std::string content(100000, 'q');
  TestServer srv([&](const SeenRequest& r) {
    if (r.target == "/missing") return Reply{404, {}, "nope", 0};
    // Echoes the request's Range header back in X-Range so that the test can read it from the
    // answer. The handler does not honour the range and sends the full content with 200.
    return Reply{200, {{"X-Range", r.header("Range")}, {"Content-Length", std::to_string(content.size())}}, content, 0};
  });
  Client c;
  auto h = c.Head(Context(), srv.url("/f"));
  ASSERT_TRUE(h);
  // For HEAD the length describes the body a GET would return, so 100000 stands beside an empty
  // body.
  EXPECT_EQ(h->headers.get("content-length"), "100000");
  EXPECT_TRUE(h->body.empty());
  auto g = c.GetRange(Context(), srv.url("/f"), 0, 99);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->headers.get("X-Range"), "bytes=0-99");

  testkit::TempDir dir("http_test");
  auto path = (dir / "f.bin").string();
  auto d = c.Download(Context(), srv.url("/f"), path);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(std::filesystem::file_size(path), content.size());
  // A 404 is still a successful exchange: its text goes into Response::body, and the target file
  // is not even created.
  auto miss = c.Download(Context(), srv.url("/missing"), (dir / "m.bin").string());
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);
  EXPECT_EQ(miss->body, "nope");
  EXPECT_FALSE(std::filesystem::exists(dir / "m.bin"));
}

TEST(HttpProxy, EnvironmentProxyIsUsedOnlyWhereGoWouldUseIt) {
  TestServer proxy([](const SeenRequest& r) { return Reply{200, {}, "via proxy " + r.target, 0}; });
  // The value has no scheme, a form that must be accepted as an HTTP proxy address. Only plain
  // HTTP gets a proxy here, hence the https row expects none.
  testkit::ScopedEnv http_proxy("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  testkit::ScopedEnv no_proxy("NO_PROXY", "skip.test,.corp.test,10.0.0.0/8");
  struct Case {
    std::string url;
    bool proxied;
  };
  for (const Case& c :
       {Case{"http://upload.test/api/file/upload", true}, Case{"http://skip.test/", false},
        Case{"http://a.corp.test/", false}, Case{"http://10.1.2.3/", false}, Case{"http://127.0.0.1:9/", false},
        Case{"http://localhost:9/", false}, Case{"https://upload.test/", false}}) {
    EXPECT_EQ(!proxy_from_environment(c.url).empty(), c.proxied) << c.url;
  }
  // The client does not resolve upload.test itself; the proxy receives the full URL as the request
  // target, which the reply repeats.
  auto r = Client().Get(Context(), "http://upload.test/api/file/upload");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy http://upload.test/api/file/upload");
}

TEST(HttpAddressCheck, RefusesAfterResolutionAndOnEveryRedirect) {
  // Declared before the server because its handler refers to it, and filled afterwards because the
  // redirect address needs the server's port.
  std::string elsewhere;
  TestServer srv([&](const SeenRequest& r) {
    if (r.target == "/hop") return Reply{302, {{"Location", elsewhere}}, "", 0};
    return Reply{200, {}, "ok", 0};
  });
  elsewhere = "http://127.0.0.2:" + std::to_string(srv.port()) + "/x";
  // Only 127.0.0.1 is allowed here: a redirect to another loopback address shows the check
  // on a later hop without sending anything off this machine.
  TransportOptions only;
  // The family is tested before the cast, so an IPv6 address is refused without being read as
  // IPv4. ntohl is needed because INADDR_LOOPBACK is in host order.
  only.allow_address = [](const sockaddr* a) {
    return a->sa_family == AF_INET &&
           ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == INADDR_LOOPBACK;
  };
  Client c({std::chrono::seconds(5), std::make_shared<Transport>(only)});
  // Shows that the check lets an allowed address through, so the refusal that follows is due to
  // the address of the second hop.
  ASSERT_TRUE(c.Get(Context::background(), srv.url("/ok")));
  auto hop = c.Get(Context::background(), srv.url("/hop"));
  ASSERT_FALSE(hop);
  EXPECT_TRUE(hop.error().is(ErrAddressNotAllowed())) << hop.error().message();
  EXPECT_NE(hop.error().message().find("127.0.0.2"), std::string::npos) << hop.error().message();

  // Public addresses only: a loopback address, and a name that resolves to one, are refused.
  TransportOptions pub;
  pub.allow_address = public_address;
  Client p({std::chrono::seconds(5), std::make_shared<Transport>(pub)});
  // The count before the refused requests; finding it unchanged afterwards proves that neither of
  // them reached the server.
  const size_t seen = srv.seen().size();
  for (const std::string& url : {srv.url("/ok"), "http://localhost:" + std::to_string(srv.port()) + "/ok"}) {
    auto r = p.Get(Context::background(), url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is(ErrAddressNotAllowed())) << r.error().message();
  }
  EXPECT_EQ(srv.seen().size(), seen);
}

TEST(HttpAddressCheck, PublicAddressRanges) {
  auto judge = [](const char* text) {
    sockaddr_storage ss{};
    // IPv4 is tried first; inet_pton does not return 1 for text in another form, and the text is
    // then parsed as IPv6. The family is set to match, since public_address receives nothing but
    // the sockaddr.
    if (::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
      ss.ss_family = AF_INET;
    } else {
      EXPECT_EQ(::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1) << text;
      ss.ss_family = AF_INET6;
    }
    return public_address(reinterpret_cast<const sockaddr*>(&ss));
  };
  for (const char* no : {"127.0.0.1",
                         "127.9.9.9",
                         "10.1.2.3",
                         "172.16.0.1",
                         "172.31.255.255",
                         "192.168.1.1",
                         "169.254.169.254",
                         "100.64.0.1",
                         "0.0.0.0",
                         "224.0.0.1",
                         "255.255.255.255",
                         "::1",
                         "::",
                         "fe80::1",
                         "fd12:3456::1",
                         "fc00::1",
                         "ff02::1",
                         "::ffff:10.0.0.1",
                         "::ffff:127.0.0.1",
                         "64:ff9b::a00:1",
                         "2002:c0a8:101::1"})
    EXPECT_FALSE(judge(no)) << no;
  for (const char* yes : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "2606:4700::1111", "::ffff:8.8.8.8"})
    EXPECT_TRUE(judge(yes)) << yes;
}

TEST(HttpMultipart, WritesGoLayout) {
  // A fixed boundary in place of the random one allows the whole text to be compared byte for
  // byte.
  MultipartForm f("BOUND");
  f.field("key", "dir/a b.mp4");
  f.field("we\"ird", "v");
  // Writes the part's header alone; the bytes passed to raw() next become the file content, so no
  // other part may begin between the two calls.
  f.file_header("file", "a b.mp4");
  f.raw("DATA");
  f.close();
  // The first delimiter has no line break before it, while later ones start with one that ends the
  // previous part. The quote in the field name is escaped with a backslash.
  EXPECT_EQ(f.text(),
            "--BOUND\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\ndir/a b.mp4"
            "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"we\\\"ird\"\r\n\r\nv"
            "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.mp4\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--BOUND--\r\n");
  EXPECT_EQ(f.content_type(), "multipart/form-data; boundary=BOUND");
  EXPECT_EQ(random_boundary().size(), 60u);
}

TEST(HttpQuery, EscapesLikeGo) {
  EXPECT_EQ(query_escape("READY,SUCCESS"), "READY%2CSUCCESS");
  // A space becomes a plus sign, so a literal plus must become %2B to stay distinct. The marks ~ _
  // . - pass unchanged.
  EXPECT_EQ(query_escape("a b+c/d~e_f.g-h"), "a+b%2Bc%2Fd~e_f.g-h");
  // Escaping works on UTF-8 bytes, so this one character gives three escapes.
  EXPECT_EQ(query_escape("中"), "%E4%B8%AD");
}

}  // namespace
}  // namespace corvanta::http
