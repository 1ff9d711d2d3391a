#include "platform/ws/ws.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/httpserver/httpserver.h"

namespace corvanta::ws {
namespace {

namespace hs = corvanta::httpserver;
using namespace std::chrono_literals;

// A websocket server on 127.0.0.1: echoes messages, or answers a few commands.
class EchoServer {
 public:
  EchoServer() : server_([this](hs::Request& req) { return serve(req); }) { EXPECT_TRUE(server_.start()); }
  std::string url(const std::string& path = "/ws") const {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  std::string last_authorization() {
    std::lock_guard lk(mu_);
    return auth_;
  }
  // The session of the latest upgrade; blocks until the server's upgrade handler has stored
  // one (a client's dial can return before the server side is handed its session).
  std::shared_ptr<hs::WebSocket> session() {
    std::unique_lock lk(mu_);
    opened_.wait(lk, [this] { return session_ != nullptr; });
    return session_;
  }
  // Ready once the latest session has ended.
  std::shared_future<void> closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::future<std::string> next_pong() {
    std::lock_guard lk(mu_);
    pong_ = std::promise<std::string>();
    return pong_.get_future();
  }

 private:
  hs::Response serve(hs::Request& req) {
    if (req.path == "/refuse") return hs::Response::text(std::stoi(req.query("status")), "no");
    {
      std::lock_guard lk(mu_);
      auth_ = req.header("Authorization");
    }
    return hs::Response::websocket([this](std::shared_ptr<hs::WebSocket> s) {
      auto ended = std::make_shared<std::promise<void>>();
      {
        std::lock_guard lk(mu_);
        session_ = s;
        closed_ = ended->get_future().share();
      }
      opened_.notify_all();
      s->on_close([ended] { ended->set_value(); });
      s->on_pong([this](std::string payload) {
        std::lock_guard lk(mu_);
        try {
          pong_.set_value(payload);
        } catch (const std::future_error&) {
        }
      });
      std::weak_ptr<hs::WebSocket> weak = s;
      s->on_message([weak](std::string msg, bool binary) {
        auto self = weak.lock();
        if (!self) return;
        if (msg == "big")
          self->send_text(std::string(2048, 'x'));
        else if (binary)
          self->send_binary(msg);
        else
          self->send_text(msg);
      });
    });
  }

  std::mutex mu_;
  std::string auth_;
  std::condition_variable opened_;
  std::shared_ptr<hs::WebSocket> session_;
  std::shared_future<void> closed_;
  std::promise<std::string> pong_;
  hs::Server server_;  // last: stopped before the members its handlers use are gone
};

TEST(Ws, SendsHeadersAndEchoesTextAndBinaryMessages) {
  EchoServer srv;
  DialOptions opts;
  opts.headers = {{"Authorization", "Bearer tok-1"}};
  auto c = Conn::dial(srv.url(), opts);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(srv.last_authorization(), "Bearer tok-1");

  ASSERT_TRUE((*c)->write_text(R"({"type":"ping"})"));
  auto m = (*c)->read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, R"({"type":"ping"})");
  EXPECT_FALSE(m->binary);

  ASSERT_TRUE((*c)->write_binary(std::string("\0\1\2", 3)));
  m = (*c)->read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, std::string("\0\1\2", 3));
  EXPECT_TRUE(m->binary);
}

TEST(Ws, RefusedHandshakeReportsTheHttpStatus) {
  EchoServer srv;
  for (int status : {401, 500}) {
    auto c = Conn::dial(srv.url("/refuse?status=" + std::to_string(status)));
    ASSERT_FALSE(c);
    EXPECT_EQ(handshake_status(c.error()), status) << c.error().message();
  }
  auto other = Conn::dial("ws://127.0.0.1:1/ws");
  ASSERT_FALSE(other);
  EXPECT_EQ(handshake_status(other.error()), 0);
  EXPECT_FALSE(Conn::dial("http://127.0.0.1/ws"));
}

TEST(Ws, MessageOverTheReadLimitFailsTheRead) {
  EchoServer srv;
  auto c = Conn::dial(srv.url());
  ASSERT_TRUE(c);
  (*c)->set_read_limit(1024);
  ASSERT_TRUE((*c)->write_text("big"));
  EXPECT_FALSE((*c)->read());
  EXPECT_FALSE((*c)->write_text("after"));
}

TEST(Ws, ReadDeadlineBreaksTheConnectionAndCanBeRenewed) {
  EchoServer srv;
  auto c = Conn::dial(srv.url());
  ASSERT_TRUE(c);
  Conn& conn = **c;
  // The deadlines are set while the read waits: a ping reaches the waiting read, and its
  // callback runs on the connection's own thread, where no timer fires between the two calls.
  std::promise<Clock::time_point> renewed;
  conn.on_ping([&](const std::string&) {
    auto now = Clock::now();
    conn.set_read_deadline(now + 100ms);
    conn.set_read_deadline(now + 1h);
    renewed.set_value(now);
  });
  auto pending = std::async(std::launch::async, [&] { return conn.read(); });
  ASSERT_TRUE(srv.session()->ping("renew"));
  // The echo sent once the first deadline has passed still arrives.
  std::this_thread::sleep_until(renewed.get_future().get() + 200ms);
  ASSERT_TRUE(conn.write_text("late"));
  auto m = pending.get();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "late");

  // A nearer deadline set while the read waits ends that read and breaks the connection.
  std::promise<Clock::time_point> shortened;
  conn.on_ping([&](const std::string&) {
    auto now = Clock::now();
    conn.set_read_deadline(now + 150ms);
    shortened.set_value(now);
  });
  pending = std::async(std::launch::async, [&] { return conn.read(); });
  ASSERT_TRUE(srv.session()->ping("shorten"));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadline())) << r.error().message();
  EXPECT_GE(Clock::now() - shortened.get_future().get(), 150ms);
  EXPECT_FALSE(conn.read());
}

TEST(Ws, ProtocolPingsAreAnsweredAndReported) {
  EchoServer srv;
  auto c = Conn::dial(srv.url());
  ASSERT_TRUE(c);
  std::promise<std::string> seen;
  (*c)->on_ping([&seen](const std::string& payload) { seen.set_value(payload); });
  std::thread reader([&] { (void)(*c)->read(); });
  auto pong = srv.next_pong();
  ASSERT_TRUE(srv.session()->ping("hb-7"));
  EXPECT_EQ(pong.get(), "hb-7");
  EXPECT_EQ(seen.get_future().get(), "hb-7");
  (*c)->close();
  reader.join();
}

TEST(Ws, CloseFromAnotherThreadEndsABlockedRead) {
  EchoServer srv;
  auto c = Conn::dial(srv.url());
  ASSERT_TRUE(c);
  // The ping reaches the client while its read waits; the close comes after.
  std::promise<void> waiting;
  (*c)->on_ping([&waiting](const std::string&) { waiting.set_value(); });
  auto pending = std::async(std::launch::async, [&] { return (*c)->read(); });
  ASSERT_TRUE(srv.session()->ping());
  waiting.get_future().get();
  (*c)->close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrClosed())) << r.error().message();
  EXPECT_FALSE((*c)->write_text("x"));
}

TEST(Ws, CloseFrameReachesTheServer) {
  EchoServer srv;
  auto c = Conn::dial(srv.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write_text("hi"));
  ASSERT_TRUE((*c)->read());
  auto s = srv.session();
  auto closed = srv.closed();
  (*c)->close_with(1000, "bye");
  closed.wait();
  EXPECT_FALSE(s->is_open());
}

// A listener that never accepts: the TCP handshake completes, the websocket one never does.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A peer that answers the first connection's upgrade request with fixed bytes, then waits
// for the client to go.
class CannedPeer {
 public:
  explicit CannedPeer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~CannedPeer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return listener_.url(); }

 private:
  SilentListener listener_;
  std::string answer_;
  std::thread thread_;
};

// The refusal declares a body far larger than memory; the dial fails instead of setting
// memory aside for it.
TEST(Ws, RefusalDeclaringAHugeBodyFailsTheDial) {
  CannedPeer peer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 222222444444444444\r\n\r\n22222222");
  DialOptions opts;
  opts.handshake_timeout = 60s;
  auto c = Conn::dial(peer.url(), opts);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().is(ErrDeadline())) << c.error().message();
}

TEST(Ws, DialEndsAtTheHandshakeTimeoutOrWhenCancelled) {
  SilentListener l;
  DialOptions opts;
  opts.handshake_timeout = 300ms;
  auto start = Clock::now();
  auto c = Conn::dial(l.url(), opts);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrDeadline())) << c.error().message();
  EXPECT_GE(Clock::now() - start, 300ms);

  auto cc = with_cancel(Context::background());
  DialOptions cancelled;
  cancelled.ctx = cc.ctx;
  cancelled.handshake_timeout = 1h;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cc.cancel();
  });
  c = Conn::dial(l.url(), cancelled);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrCanceled())) << c.error().message();
}

}  // namespace
}  // namespace corvanta::ws
