// What a stranger can hold of a server: stalled and idle connections, slow bodies, a flood
// beyond the bound, websocket peers that close at once or never read, and a process that
// may start no more threads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/guard.h"
#include "base/log.h"
#include "base/testing/testing.h"
#include "platform/httpserver/httpserver.h"
#include "platform/httpserver/testing.h"

namespace hs = corvanta::httpserver;
namespace ht = corvanta::httptest;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

hs::Options tight() {
  hs::Options o;
  o.max_connections = 16;
  o.max_websockets = 1;
  o.header_timeout = 400ms;
  o.idle_timeout = 400ms;
  o.io_timeout = 400ms;
  return o;
}

struct HttpServerUnderLoad : ::testing::Test {
  std::unique_ptr<hs::Server> server;
  void start(hs::Handler h, hs::Options o = tight()) {
    server = std::make_unique<hs::Server>(std::move(h), std::move(o));
    ASSERT_TRUE(server->start());
  }
  std::string url(const std::string& path) { return server->base_url() + path; }
};

hs::Response hello(hs::Request& r) {
  if (r.is_websocket_upgrade()) return hs::Response::websocket([](std::shared_ptr<hs::WebSocket>) {});
  return hs::Response::text(200, "hello " + r.body);
}

TEST_F(HttpServerUnderLoad, StalledHeadsNeitherStarveRequestsNorOutliveTheirDeadline) {
  {
    // No deadline passes meanwhile: the request is answered only because the server closes the
    // connection that has waited longest to make room.
    hs::Options patient = tight();
    patient.header_timeout = patient.idle_timeout = patient.io_timeout = 1h;
    start(hello, patient);
    ht::StalledClients stalled(server->port(), 500);
    ASSERT_EQ(stalled.opened(), 500);
    auto r = ht::get(url("/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_LE(server->connection_count(), 16);
  }
  start(hello);
  const auto idle = ht::process_figures(::getpid());
  ht::StalledClients stalled(server->port(), 500);
  ASSERT_EQ(stalled.opened(), 500);
  // Past the header deadline every stalled connection is gone, and with them the threads.
  EXPECT_TRUE(eventually([&] { return stalled.closed_by_server() == 500; }, 60s)) << stalled.closed_by_server();
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }, 60s));
  EXPECT_TRUE(eventually([&] { return ht::process_figures(::getpid()).threads <= idle.threads; }, 60s))
      << ht::process_figures(::getpid()).threads << " > " << idle.threads;
}

TEST_F(HttpServerUnderLoad, IdleKeepAliveAndStalledBodiesAreCut) {
  start(hello);
  // A kept-alive connection that sends nothing more.
  auto t0 = std::chrono::steady_clock::now();
  std::string kept = ht::raw_exchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
  EXPECT_NE(kept.find("hello"), std::string::npos);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s) << "the server closes an idle connection after its idle deadline";
  // A body that stops halfway.
  t0 = std::chrono::steady_clock::now();
  std::string half =
      ht::raw_exchange(server->port(), "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 3s);
  EXPECT_EQ(half.find("hello"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // A slow but steady request is served.
  EXPECT_EQ(ht::post(url("/"), "body").body, "hello body");
}

TEST_F(HttpServerUnderLoad, SlowBodiesAreRefusedFromTheHeadOrCutAtTheBodyDeadline) {
  std::atomic<int> handled{0};
  hs::Options o = tight();
  o.io_timeout = 1s;
  o.body_timeout = 600ms;
  o.check_head = [](const hs::Request& head) -> std::optional<hs::Response> {
    if (head.header("X-Key") != "k") return hs::Response::text(403, "no");
    return std::nullopt;
  };
  start(
      [&](hs::Request& r) {
        ++handled;
        return hello(r);
      },
      o);
  // As many strangers as there are slots, each in its body: refused from the head at once,
  // so a real request still finds a slot.
  ht::StalledClients strangers(server->port(), 16, ht::slow_body_head("/", server->port()));
  EXPECT_TRUE(eventually([&] { return strangers.closed_by_server() == 16; }, 60s)) << strangers.closed_by_server();
  EXPECT_EQ(ht::get(url("/"), {"X-Key: k"}).status, 200);
  EXPECT_EQ(handled.load(), 1);
  // A refusal of a request without a body keeps the connection.
  std::string two = ht::raw_exchange(
      server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n", 1s);
  EXPECT_EQ(two.rfind("HTTP/1.1 403", 0), 0u) << two;
  EXPECT_NE(two.find("hello"), std::string::npos) << two;

  // A body that trickles, each byte well within the I/O deadline, is cut at the body deadline.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nContent-Length: 40\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    cut = ::send(fd, "b", 1, MSG_NOSIGNAL) != 1;
    std::this_thread::sleep_for(100ms);
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    cut |= n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  ::close(fd);
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(handled.load(), 2);
}

TEST_F(HttpServerUnderLoad, WorkingConnectionsAreKeptAndNewOnesRefusedWhenAllWork) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> busy{0};
  hs::Options o = tight();
  o.max_connections = 2;
  start(
      [&](hs::Request& r) {
        if (r.path == "/hold") {
          ++busy;
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return release; });
        }
        return hello(r);
      },
      o);
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) holders.emplace_back([&] { ht::get(url("/hold")); });
  ASSERT_TRUE(eventually([&] { return busy == 2; }, 60s));
  std::string refused = ht::raw_exchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : holders) t.join();
  EXPECT_EQ(ht::get(url("/")).status, 200);
}

TEST_F(HttpServerUnderLoad, WebsocketsHaveSlotsOfTheirOwn) {
  hs::Options o = tight();
  o.max_connections = 1;
  o.max_websockets = 1;
  start(hello, o);
  ht::WsClient first, second;
  ASSERT_EQ(first.connect(server->port(), "/ws"), 101);
  // The session left the plain slot free, and is never evicted for a newcomer.
  EXPECT_EQ(ht::get(url("/")).status, 200);
  ht::StalledClients stalled(server->port(), 20);
  EXPECT_EQ(second.connect(server->port(), "/ws"), 503);
  EXPECT_TRUE(first.send_ping("still here"));
  EXPECT_EQ(first.read_frame(2s).opcode, 10);
  EXPECT_EQ(server->websocket_count(), 1);
}

// Sessions that the client closes with a close frame, beside plain requests on fresh
// connections: each session's socket is closed once, by its one owner. Every session's end
// opens a pipe, which takes the lowest free number, most often the one the session's socket
// has just given back; closing that number again would close the pipe (or, in a program,
// another connection or an event loop's own descriptor).
TEST_F(HttpServerUnderLoad, SessionsClosedByTheClientCloseNoDescriptorTwice) {
  struct Probe {
    int fd;
    ino_t ino;
  };
  std::mutex mu;
  std::vector<Probe> probes;
  hs::Options o = tight();
  o.max_connections = 64;
  o.max_websockets = 8;
  start(
      [&](hs::Request& r) {
        if (!r.is_websocket_upgrade()) return hs::Response::text(200, "plain");
        return hs::Response::websocket([&](std::shared_ptr<hs::WebSocket> ws) {
          ws->on_close([&] {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return;
            struct stat st {};
            ::fstat(p[0], &st);
            ::close(p[1]);
            std::lock_guard lk(mu);
            probes.push_back({p[0], st.st_ino});
          });
        });
      },
      o);
  auto session = [&] {
    ht::WsClient c;
    if (c.connect(server->port(), "/ws") != 101 || !c.send_close(1000)) return false;
    // The server answers the close frame and then ends the TCP connection.
    return c.read_frame(3s).opcode == 8 && c.read_frame(3s).opcode == -2;
  };
  // The first request and session set up what stays (the client library, the server's own
  // event loop); the table is read after them.
  ASSERT_EQ(ht::get(url("/")).status, 200);
  ASSERT_TRUE(session());
  ASSERT_TRUE(eventually([&] { return server->websocket_count() == 0; }, 60s));
  const auto idle = ht::process_figures(::getpid());
  constexpr int kSessions = 300, kRequests = 400;
  std::atomic<int> sessions_ok{0}, requests_ok{0};
  auto sessions = [&] {
    for (int i = 0; i < kSessions; ++i) sessions_ok += session();
  };
  std::thread a(sessions), b(sessions);
  std::thread plain([&] {
    for (int i = 0; i < kRequests; ++i) {
      auto r = ht::get(url("/"));
      if (r.status == 200 && r.body == "plain") ++requests_ok;
    }
  });
  a.join();
  b.join();
  plain.join();
  EXPECT_EQ(sessions_ok.load(), 2 * kSessions);
  EXPECT_EQ(requests_ok.load(), kRequests);
  EXPECT_TRUE(eventually([&] { return server->websocket_count() == 0 && server->connection_count() == 0; }, 60s));
  int lost = 0;
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(probes.size(), size_t(2 * kSessions + 1));
    for (const Probe& p : probes) {
      struct stat st {};
      // Closed behind the test's back, or its number now someone else's: left alone.
      if (::fstat(p.fd, &st) != 0 || st.st_ino != p.ino) {
        ++lost;
        continue;
      }
      ::close(p.fd);
    }
  }
  EXPECT_EQ(lost, 0) << "descriptors closed twice";
  // And none is kept: the table is back to where it was.
  EXPECT_TRUE(eventually([&] { return ht::process_figures(::getpid()).descriptors <= idle.descriptors; }, 60s))
      << ht::process_figures(::getpid()).descriptors << " > " << idle.descriptors;
}

// A peer that never reads: what the server queues for it is bounded, and the session is
// dropped once the peer falls further behind.
TEST_F(HttpServerUnderLoad, APeerThatNeverReadsIsDroppedOnceItFallsTooFarBehind) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<hs::WebSocket> session;
  bool closed = false;
  hs::Options o = tight();
  o.max_ws_backlog = 4 << 20;
  start(
      [&](hs::Request&) {
        return hs::Response::websocket([&](std::shared_ptr<hs::WebSocket> ws) {
          ws->on_close([&] {
            std::lock_guard lk(mu);
            closed = true;
            cv.notify_all();
          });
          std::lock_guard lk(mu);
          session = ws;
          cv.notify_all();
        });
      },
      o);
  ht::WsClient c;
  ASSERT_EQ(c.connect(server->port(), "/ws"), 101);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return session != nullptr; }));
  }
  // 40 broadcasts of half a megabyte, far more than the socket's buffers take.
  const std::string big(512 << 10, 'x');
  int accepted = 0;
  for (int i = 0; i < 40; ++i) accepted += session->send_text(big);
  EXPECT_LT(accepted, 40);
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return closed; }));
  }
  EXPECT_FALSE(session->is_open());
  EXPECT_FALSE(session->send_text("late"));
  EXPECT_TRUE(eventually([&] { return server->websocket_count() == 0; }, 60s));
}

// Run in a child process: it takes away the right to start threads (RLIMIT_NPROC, under an
// unprivileged user when the tests run as root, since root ignores that limit).
int thread_limit_child() {
  static std::vector<std::string> lines;
  corvanta::log::set_sink([](std::string_view line) { lines.emplace_back(line); });
  if (::getuid() == 0) {
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) return 10;
  }
  hs::Options o = tight();
  o.log_area = "测试服务";
  hs::Server server(hello, o);
  if (!server.start()) return 11;
  rlimit before{};
  ::getrlimit(RLIMIT_NPROC, &before);
  rlimit none = before;
  none.rlim_cur = 1;
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 12;
  // No thread can start: the connection is refused, the refusal logged, accepting goes on.
  for (int i = 0; i < 3; ++i) {
    std::string r = ht::raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 500ms);
    if (r.find("hello") != std::string::npos) return 13;
  }
  bool logged = false;
  for (const auto& l : lines) logged |= l.find("[测试服务] 无法启动连接线程，已拒绝连接") != std::string::npos;
  if (!logged) return 14;
  if (::setrlimit(RLIMIT_NPROC, &before) != 0) return 15;
  std::string r = ht::raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2s);
  if (r.find("hello") == std::string::npos) return 16;
  return 0;
}

// Runs `child` in a forked process; its exit status (0 when every step held, else the
// number of the step that failed), or -1 when it did not end normally.
int in_child_process(int (*child)()) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(HttpServerProcessLimits, RefusesWithALogLineAndServesAgainWhenThreadsAreFree) {
  EXPECT_EQ(in_child_process(&thread_limit_child), 0) << "the step that failed: see thread_limit_child";
}

// Run in a child process: an upgrade whose session cannot get descriptors for its event
// loop is refused with a line in the process log, never a crash record.
int refused_upgrade_child() {
  static std::vector<std::string> lines;
  static int records = 0;
  corvanta::log::set_sink([](std::string_view line) { lines.emplace_back(line); });
  corvanta::guard::set_handler([](std::string_view, std::string_view, std::string_view) { ++records; });
  hs::Options o = tight();
  o.log_area = "测试服务";
  hs::Server server(hello, o);
  if (!server.start()) return 11;
  if (ht::get(server.base_url() + "/").status != 200) return 12;  // the server's own loop is set up
  // Exactly two descriptors left: the client's socket and the server's side of it.
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit tight_fds = before;
  tight_fds.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &tight_fds) != 0) return 13;
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  if (filler.size() < 2) return 18;
  for (int i = 0; i < 2; ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  for (int i = 0; i < 5; ++i) {
    ht::WsClient ws;
    if (ws.connect(server.port(), "/ws") == 101) return 14;
  }
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  bool logged = false;
  for (const auto& l : lines) logged |= l.find("[测试服务] 无法建立 websocket 会话 /ws") != std::string::npos;
  if (!logged) return 15;
  if (records != 0) return 16;
  // With descriptors back, upgrades succeed again: once the refused connections' slots are
  // given back, which a busy machine may delay, and within the server's tight deadlines.
  bool upgraded = corvanta::testkit::eventually(
      [&] {
        ht::WsClient ws;
        return ws.connect(server.port(), "/ws") == 101;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  if (!upgraded) return 17;
  return 0;
}

TEST(HttpServerProcessLimits, RefusedUpgradesGoToTheProcessLogNotTheCrashLog) {
  EXPECT_EQ(in_child_process(&refused_upgrade_child), 0) << "the step that failed: see refused_upgrade_child";
}

// A process out of descriptors below the connection bound: the connection that waited
// longest makes room, so a request is still answered, and accepting goes on.
TEST(HttpServerProcessLimits, OutOfDescriptorsTheLongestWaitingMakesRoom) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(1);
    hs::Options o = tight();
    o.max_connections = 500;  // far above what the descriptors allow
    o.header_timeout = 30s;
    hs::Server server(hello, o);
    if (!server.start()) ::_exit(2);
    uint16_t port = server.port();
    (void)!::write(ready[1], &port, sizeof port);
    std::this_thread::sleep_for(60s);
    ::_exit(0);
  }
  ::close(ready[1]);
  uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), ssize_t(sizeof port));
  ::close(ready[0]);
  {
    ht::StalledClients stalled(port, 200);
    ASSERT_EQ(stalled.opened(), 200);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ht::get("http://127.0.0.1:" + std::to_string(port) + "/").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_GT(stalled.closed_by_server(), 0);
  }
  EXPECT_EQ(ht::get("http://127.0.0.1:" + std::to_string(port) + "/").status, 200);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
