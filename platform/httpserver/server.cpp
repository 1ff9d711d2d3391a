// The server: one thread accepts connections and watches their deadlines; each connection
// has a thread of its own (requests on a connection are served in turn, so a slow handler
// delays only its own client), and for a websocket the connection's thread becomes the
// session's event loop. The connections and with them the threads are bounded; a failure to
// start a connection's thread refuses that connection and accepting goes on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/json.h"
#include "base/log.h"
#include "base/stack_thread.h"
#include "base/syserr.h"
#include "platform/httpserver/connections.h"
#include "platform/httpserver/httpserver.h"
#include "platform/httpserver/respond.h"
#include "platform/httpserver/websocket.h"

namespace corvanta::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using detail::Out;
using detail::write_response;

namespace {

bool split_target(std::string_view target, Request& req) {
  std::string_view t = target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t scheme = t.find("://");
    size_t slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t.find('#') != std::string_view::npos) t = t.substr(0, t.find('#'));
  size_t q = t.find('?');
  std::string_view path = t.substr(0, q);
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  auto decoded = percent_decode(path, false);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

}  // namespace

// ---- the server ----

namespace {

// How often deadlines are checked: often enough for the shortest one to hold within a
// quarter of itself.
detail::Clock::duration tick_for(const Options& o) {
  auto shortest = std::min({o.header_timeout, o.idle_timeout, o.io_timeout});
  auto tick = std::chrono::duration_cast<detail::Clock::duration>(shortest) / 4;
  return std::clamp<detail::Clock::duration>(tick, std::chrono::milliseconds(20), std::chrono::milliseconds(250));
}

// The automatic connection bound: a quarter of the descriptors the process may open, so the
// servers of one process together leave most descriptors to the rest of the program.
int automatic_bound() {
  rlimit rl{};
  rlim_t n = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    n = rl.rlim_cur;
  else if (rl.rlim_cur == RLIM_INFINITY)
    n = 4096;
  return int(std::clamp<rlim_t>(n / 4, 16, 1024));
}

// A short refusal written without waiting (the client may not even read it).
void refuse(int fd) {
  static constexpr std::string_view k503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, k503.data(), k503.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

bool accept_error_is_temporary(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED || err == EINTR;
}

struct Server::Impl {
  Handler handler;
  Options opts;
  asio::io_context ioc;  // only the home of the sockets' synchronous operations
  int listen_fd = -1;
  int wake_fd = -1;  // an eventfd that stop() signals
  uint16_t port = 0;
  StackThread accept_thread;
  std::atomic<bool> stopping{false};
  bool started = false;
  std::unique_ptr<detail::Connections> conns;
  log::Throttle throttle{std::chrono::seconds(10)};

  void accept_loop();
  // One wait and a burst of accepts; false when accepting must end for good.
  bool accept_round(detail::Clock::duration tick, std::chrono::milliseconds& pause);
  void admit(int fd);
  void run_connection(const std::shared_ptr<detail::Conn>& conn);
  void serve(detail::Conn& conn);
  // Waits for the next request on a kept-alive connection (idle deadline); false when the
  // connection ended meanwhile.
  bool await_request(detail::Conn& conn);
  template <class... A>
  void note(std::string_view key, std::string_view fmt, const A&... args) {
    log::throttled(throttle, log::Level::Warn, key, "[" + opts.log_area + "] " + sprintf(fmt, args...));
  }
};

void Server::Impl::accept_loop() {
  const auto tick = tick_for(opts);
  // Out of descriptors or memory: a pause before accepting again, growing while the
  // shortage lasts.
  std::chrono::milliseconds pause{0};
  while (!stopping) {
    try {
      if (!accept_round(tick, pause)) return;
    } catch (...) {
      // A fault here (memory short) costs one round, not the server.
      pause = std::max(pause, std::chrono::milliseconds(10));
    }
  }
}

namespace {

// Errors of one pending connection that Linux hands to accept (see accept(2)): the next
// connection is fine, so they are passed over like EAGAIN.
// The longest pause after a shortage: short enough that a request arriving while the
// program is out of descriptors is still answered well within a second.
constexpr std::chrono::milliseconds kMaxAcceptPause{100};

bool accept_error_of_one_connection(int err) {
  return err == EPROTO || err == EPERM || err == ENETDOWN || err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET ||
         err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH;
}

}  // namespace

bool Server::Impl::accept_round(detail::Clock::duration tick, std::chrono::milliseconds& pause) {
  const bool paused = pause.count() > 0;
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {listen_fd, short(paused ? 0 : POLLIN), 0}};
  int wait_ms = paused ? int(pause.count()) : int(std::chrono::duration_cast<std::chrono::milliseconds>(tick).count());
  int n = ::poll(fds, 2, wait_ms);
  conns->cut_expired(detail::Clock::now());
  if (stopping) return true;
  if (paused) {
    // Try again now; the pause grows only if the shortage is still there.
    fds[1].revents = POLLIN;
    n = 1;
  }
  // A listener in error (shut down, closed) is accepted from too, so its error is seen.
  if (n <= 0 || !(fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) return true;
  // A burst at a time, so deadlines are checked even under a flood.
  for (int burst = 0; burst < 64 && !stopping; ++burst) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pause = std::chrono::milliseconds(0);
        return true;
      }
      if (err == EINTR || err == ECONNABORTED || accept_error_of_one_connection(err)) continue;
      if (!accept_error_is_temporary(err)) {
        // The listener itself is broken: retrying would spin forever.
        if (opts.on_serve_end)
          opts.on_serve_end(Error(sprintf("accept tcp %s:%d: %s", opts.host, port, syserr::errno_text(err))));
        return false;
      }
      // Out of descriptors or memory: connections that only wait make room, and the
      // queue is taken again after a pause for them to close.
      conns->shrink();
      note("accept", "接受连接失败，连接上限暂降为 %d: %s", conns->max_http(), syserr::errno_text(err));
      pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, kMaxAcceptPause);
      return true;
    }
    pause = std::chrono::milliseconds(0);
    admit(fd);
  }
  return true;
}

void Server::Impl::admit(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::shared_ptr<detail::Conn> conn;
  Result<void> started = fail("内存不足");
  try {
    detail::Connections::Admit how;
    conn = conns->admit(fd, opts.header_timeout, &how);
    if (!conn) {
      note("full", "连接数已达上限 %d 且都在处理请求，拒绝新连接", conns->max_http());
      refuse(fd);
      return;
    }
    if (how == detail::Connections::Admit::AcceptedAfterEviction)
      note("evict", "连接数已达上限 %d，关闭等待最久的空闲连接", conns->max_http());
    // The thread's stack fits what its handlers decode (bridge frames, request bodies).
    started = StackThread::start_detached(json::kDecodeStackBytes, [this, conn] { run_connection(conn); });
  } catch (const std::exception& e) {
    started = fail(e.what());
  }
  if (started) return;
  // The connection's work could not start: it is closed and accepting goes on.
  note("thread", "无法启动连接线程，已拒绝连接: %v", started.error());
  if (!conn) {
    ::close(fd);
    return;
  }
  conns->forget(conn);
  conn->close_fd();
}

void Server::Impl::run_connection(const std::shared_ptr<detail::Conn>& conn) {
  guard::run(opts.tag, [&] { serve(*conn); });
  conn->close_fd();
  // Last: stop() returns (and the server may go away) once every connection is forgotten.
  conns->forget(conn);
}

bool Server::Impl::await_request(detail::Conn& conn) {
  conn.enter(detail::Phase::Waiting, opts.idle_timeout);
  pollfd p{conn.fd(), POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);  // a cut (deadline, eviction, stop) wakes it
    if (n > 0) break;
    if (n < 0 && errno != EINTR) return false;
  }
  if (stopping || (p.revents & (POLLERR | POLLNVAL))) return false;
  conn.enter(detail::Phase::Header, opts.header_timeout);
  return true;
}

void Server::Impl::serve(detail::Conn& conn) {
  tcp::socket sock(ioc);
  {
    beast::error_code ec;
    sock.assign(tcp::v4(), conn.fd(), ec);
    if (ec) {
      note("assign", "无法接管连接: %s", ec.message());
      return;
    }
  }
  Out out{sock, conn, opts.io_timeout};
  beast::flat_buffer buf;
  std::string remote;
  {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // The descriptor is closed by run_connection, under the connection's lock, so a cut never
  // reaches a descriptor number that was reused meanwhile.
  struct Release {
    tcp::socket& s;
    ~Release() {
      beast::error_code ec;
      s.release(ec);
    }
  } release{sock};

  for (bool first = true; !stopping; first = false) {
    beast::error_code ec;
    if (!first) {
      if (buf.size() == 0) {
        if (!await_request(conn)) break;
      } else {
        conn.enter(detail::Phase::Header, opts.header_timeout);  // the next request came along
      }
    }
    http::request_parser<http::empty_body> hp;
    hp.header_limit(64 * 1024);
    // The limit depends on where the body goes; it is checked below.
    hp.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(sock, buf, hp, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::bad_descriptor && !stopping && buf.size() > 0 && !conn.expired(detail::Clock::now())) {
        Request bad;
        Response r = Response::text(400, "400 Bad Request");
        bool ka = false;
        write_response(out, bad, r, ka);
      }
      break;
    }
    conn.enter(detail::Phase::Busy, {});
    auto& head = hp.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version() >= 11 ? 11 : 10;
    req.remote = remote;
    for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    bool keep_alive = hp.keep_alive();
    if (!split_target(req.target, req)) {
      Response r = Response::text(400, "400 Bad Request: invalid path escape");
      keep_alive = false;
      write_response(out, req, r, keep_alive);
      break;
    }
    const bool has_body = !hp.is_done();
    req.has_body = has_body;
    if (opts.check_head) {
      std::optional<Response> early;
      try {
        early = opts.check_head(req);
      } catch (...) {
        guard::report_current_exception(opts.tag);
        early = Response::text(500, "500 Internal Server Error");
      }
      if (early) {
        // The body is never read, so nothing else can follow on this connection.
        if (has_body) early->close = true;
        early->on_websocket = nullptr;
        if (!write_response(out, req, *early, keep_alive) || !keep_alive) break;
        continue;
      }
    }

    const bool spool = opts.spool_body && !req.is_websocket_upgrade() && opts.spool_body(req);
    const uint64_t limit = spool ? opts.max_spool_bytes : opts.max_body_bytes;
    auto too_large = [&] {
      Response r = Response::text(413, "413 Request Entity Too Large");
      bool ka = false;
      write_response(out, req, r, ka);
    };
    if (hp.content_length() && *hp.content_length() > limit) {
      too_large();
      break;
    }
    if (has_body && ascii::equal_fold(req.header("Expect"), "100-continue") && req.version >= 11) {
      out.write(asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) break;
    }
    // The body comes in pieces, each within the I/O deadline, and whole within the body
    // deadline: a sender that stalls, or trickles, is cut.
    const auto body_end = detail::Clock::now() + opts.body_timeout;
    auto read_body = [&](auto& parser) {
      while (!parser.is_done() && !ec) {
        auto left = body_end - detail::Clock::now();
        if (left <= detail::Clock::duration::zero()) {
          ec = asio::error::timed_out;
          break;
        }
        conn.enter(detail::Phase::Body, std::min<detail::Clock::duration>(opts.io_timeout, left));
        http::read_some(sock, buf, parser, ec);
      }
      conn.enter(detail::Phase::Busy, {});
    };

    http::request<http::string_body> upgrade_request;
    if (spool) {
      std::string dir = opts.spool_dir.empty() ? std::filesystem::temp_directory_path().string() : opts.spool_dir;
      std::string tmpl = dir + "/httpbody-XXXXXX";
      int fd = ::mkstemp(tmpl.data());
      if (fd < 0) {
        Response r = Response::text(500, "500 Internal Server Error");
        bool ka = false;
        write_response(out, req, r, ka);
        break;
      }
      ::close(fd);
      req.body_file = tmpl;
      http::request_parser<http::file_body> fp(std::move(hp));
      fp.body_limit(limit);
      fp.get().body().open(tmpl.c_str(), beast::file_mode::write, ec);
      if (!ec) read_body(fp);
      fp.get().body().close();
      if (ec) {
        std::error_code fec;
        std::filesystem::remove(req.body_file, fec);
        if (ec == http::error::body_limit) too_large();
        break;
      }
      std::error_code fec;
      req.body_size = std::filesystem::file_size(req.body_file, fec);
    } else {
      http::request_parser<http::string_body> sp(std::move(hp));
      sp.body_limit(limit);
      if (has_body) read_body(sp);
      if (ec) {
        if (ec == http::error::body_limit) too_large();
        break;
      }
      upgrade_request = sp.release();
      req.body = std::move(upgrade_request.body());
      upgrade_request.body().clear();
      req.body_size = req.body.size();
    }

    Response resp;
    try {
      resp = handler(req);
    } catch (...) {
      guard::report_current_exception(opts.tag);
      resp = Response::text(500, "500 Internal Server Error");
      resp.close = true;
    }
    if (!req.body_file.empty()) {
      std::error_code fec;
      std::filesystem::remove(req.body_file, fec);
    }

    if (resp.on_websocket) {
      if (!req.is_websocket_upgrade()) {
        resp = Response::text(426, "426 Upgrade Required");
        resp.close = true;
      } else if (!conns->to_websocket(conn)) {
        note("websocket-full", "websocket 会话数已达上限，拒绝升级: %s", req.path);
        resp = Response::text(503, "503 Service Unavailable");
        resp.close = true;
      } else {
        // The session takes over the connection (and its thread) until it ends. A session
        // that cannot start (no descriptors for its event loop) is a refusal, not a fault.
        beast::error_code rec;
        sock.release(rec);
        std::string path = req.path;
        try {
          detail::run_websocket(conn, std::move(req), {opts.max_ws_message, opts.max_ws_backlog, opts.log_area},
                                upgrade_request, resp.on_websocket);
        } catch (const std::exception& e) {
          note("websocket-start", "无法建立 websocket 会话 %s: %s", path, e.what());
        }
        return;
      }
    }
    if (!write_response(out, req, resp, keep_alive) || !keep_alive) break;
  }
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

Server::Server(Handler handler, Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
}

Server::~Server() { stop(); }

Result<void> Server::start() {
  Impl& s = *impl_;
  if (s.started) return fail("server already started");
  auto listen_error = [&](int err) {
    return fail(sprintf("listen tcp %s:%d: %s", s.opts.host, s.opts.port, syserr::errno_text(err)));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.opts.port);
  if (::inet_pton(AF_INET, s.opts.host.c_str(), &addr.sin_addr) != 1) return listen_error(EINVAL);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return listen_error(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return listen_error(err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return listen_error(err);
  }
  s.port = ntohs(addr.sin_port);
  s.listen_fd = fd;
  s.wake_fd = wake;
  s.conns = std::make_unique<detail::Connections>(
      s.opts.max_connections > 0 ? s.opts.max_connections : automatic_bound(), std::max(0, s.opts.max_websockets));
  auto t = StackThread::start(256 * 1024, [&s] { guard::run(s.opts.tag, [&] { s.accept_loop(); }); });
  if (!t) {
    ::close(fd);
    ::close(wake);
    return fail(sprintf("listen tcp %s:%d: %v", s.opts.host, s.opts.port, t.error()));
  }
  s.accept_thread = std::move(*t);
  s.started = true;
  return {};
}

void Server::stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopping.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(s.wake_fd, &one, sizeof one);
  s.accept_thread.join();
  ::close(s.listen_fd);
  s.conns->cut_all();
  s.conns->wait_empty();
  ::close(s.wake_fd);
}

uint16_t Server::port() const { return impl_->port; }
std::string Server::address() const { return impl_->opts.host + ":" + std::to_string(impl_->port); }
std::string Server::base_url() const { return "http://" + address(); }

int Server::connection_count() const { return impl_->conns ? impl_->conns->http_count() : 0; }
int Server::websocket_count() const { return impl_->conns ? impl_->conns->websocket_count() : 0; }

}  // namespace corvanta::httpserver
