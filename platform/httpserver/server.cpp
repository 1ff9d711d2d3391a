// The server: one accepting thread, one thread per connection (requests on a connection are
// served in turn, so a slow handler delays only its own client), and for a websocket the
// connection's thread becomes the session's event loop.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"
#include "platform/httpserver/httpserver.h"
#include "platform/httpserver/send_file.h"

namespace corvanta::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// ---- the websocket session ----

class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket::native_handle_type fd, Request req, uint64_t max_message)
      : ws_(tcp::socket(ioc_, tcp::v4(), fd)), close_timer_(ioc_), req_(std::move(req)) {
    ws_.read_message_max(max_message);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      auto fn = callback(on_pong_);
      if (fn) fn(std::string(payload));
    });
  }

  // Completes the handshake and runs the session on the calling thread until it ends.
  void run(http::request<http::string_body>& upgrade,
           const std::function<void(std::shared_ptr<WebSocket>)>& on_open) {
    beast::error_code ec;
    ws_.accept(upgrade, ec);
    if (!ec) {
      open_ = true;
      guard::run("httpserver.websocket", [&] { on_open(shared_from_this()); });
      read_next();
      ioc_.run();
    }
    open_ = false;
    notify_closed();
    // The descriptor goes back to the connection, which closes it.
    ws_.next_layer().release(ec);
    // Callbacks that hold the session itself would keep it alive forever.
    std::lock_guard lk(mu_);
    on_message_ = nullptr;
    on_pong_ = nullptr;
    on_close_ = nullptr;
  }

  void on_message(std::function<void(std::string, bool)> fn) override { set(on_message_, std::move(fn)); }
  void on_close(std::function<void()> fn) override { set(on_close_, std::move(fn)); }
  void on_pong(std::function<void(std::string)> fn) override { set(on_pong_, std::move(fn)); }

  bool send_text(std::string message) override { return enqueue({Out::Text, std::move(message), 0}); }
  bool send_binary(std::string message) override { return enqueue({Out::Binary, std::move(message), 0}); }
  bool ping(std::string payload) override { return enqueue({Out::Ping, std::move(payload), 0}); }
  void close(uint16_t code, std::string reason) override { enqueue({Out::Close, std::move(reason), code}); }
  void drop() override {
    if (!open_) return;
    asio::post(ioc_, [w = weak_from_this()] {
      if (auto self = w.lock()) self->abort();
    });
  }
  bool is_open() const override { return open_; }
  const Request& request() const override { return req_; }

 private:
  struct Out {
    enum Kind { Text, Binary, Ping, Close } kind;
    std::string data;
    uint16_t code;
  };

  template <class F>
  void set(F& slot, F fn) {
    std::lock_guard lk(mu_);
    slot = std::move(fn);
  }
  template <class F>
  F callback(const F& slot) {
    std::lock_guard lk(mu_);
    return slot;
  }

  bool enqueue(Out out) {
    if (!open_) return false;
    asio::post(ioc_, [w = weak_from_this(), out = std::move(out)]() mutable {
      auto self = w.lock();
      if (!self || self->closing_) return;
      if (out.kind == Out::Close) self->closing_ = true;
      self->queue_.push_back(std::move(out));
      if (!self->writing_) self->write_next();
    });
    return true;
  }

  void write_next() {
    if (queue_.empty() || !open_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& out = queue_.front();
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
      bool was_close = self->queue_.front().kind == Out::Close;
      self->queue_.pop_front();
      // A finished close handshake ends the session.
      if (ec || was_close) {
        self->abort();
        return;
      }
      self->write_next();
    };
    switch (out.kind) {
      case Out::Text:
      case Out::Binary:
        ws_.text(out.kind == Out::Text);
        ws_.async_write(asio::buffer(out.data), done);
        break;
      case Out::Ping:
        ws_.async_ping(websocket::ping_data(out.data.substr(0, 125)), [done](beast::error_code ec) { done(ec); });
        break;
      case Out::Close:
        // A peer that never answers the close frame is cut off after a while.
        close_timer_.expires_after(std::chrono::seconds(5));
        close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->abort();
        });
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data.substr(0, 120)),
                        [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->abort();
        return;
      }
      std::string msg = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      bool binary = !self->ws_.got_text();
      auto fn = self->callback(self->on_message_);
      if (fn) guard::run("httpserver.websocket", [&] { fn(std::move(msg), binary); });
      self->read_next();
    });
  }

  // Ends the session: the socket is closed, pending operations complete with errors and
  // the event loop runs out of work.
  void abort() {
    if (!open_.exchange(false)) return;
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().cancel(ec);
    close_timer_.cancel();
    notify_closed();
  }

  void notify_closed() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (closed_notified_) return;
      closed_notified_ = true;
      fn = on_close_;
    }
    if (fn) guard::run("httpserver.websocket", fn);
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer close_timer_;
  Request req_;
  beast::flat_buffer buffer_;
  std::atomic<bool> open_{false};
  std::mutex mu_;
  std::function<void(std::string, bool)> on_message_;
  std::function<void()> on_close_;
  std::function<void(std::string)> on_pong_;
  bool closed_notified_ = false;
  // Touched only on the session's thread.
  std::deque<Out> queue_;
  bool writing_ = false;
  bool closing_ = false;
};

// ---- writing responses ----

class SocketChunkWriter final : public ChunkWriter {
 public:
  SocketChunkWriter(tcp::socket& s, bool chunked) : s_(s), chunked_(chunked) {}
  bool write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return true;
    beast::error_code ec;
    if (chunked_) {
      char head[32];
      int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(head, static_cast<size_t>(n)), asio::buffer(data),
                                             asio::buffer("\r\n", 2)};
      asio::write(s_, bufs, ec);
    } else {
      asio::write(s_, asio::buffer(data), ec);
    }
    if (ec) failed_ = true;
    return !failed_;
  }
  bool finish() {
    if (failed_ || !chunked_) return !failed_;
    beast::error_code ec;
    asio::write(s_, asio::buffer("0\r\n\r\n", 5), ec);
    return !ec;
  }

 private:
  tcp::socket& s_;
  bool chunked_;
  bool failed_ = false;
};

bool no_body_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Writes one response; false when the connection must end.
bool write_response(tcp::socket& sock, const Request& req, Response& resp, bool& keep_alive) {
  if (resp.close) keep_alive = false;
  const bool is_head = req.method == "HEAD" || resp.head_only;
  const bool streamed = static_cast<bool>(resp.stream) && !no_body_status(resp.status);
  const bool chunked = streamed && req.version >= 11;
  if (streamed && !chunked) keep_alive = false;

  Headers& h = resp.headers;
  if (no_body_status(resp.status)) {
    h.erase("Content-Length");
    h.erase("Transfer-Encoding");
  } else if (streamed) {
    h.erase("Content-Length");
    if (chunked) h.set("Transfer-Encoding", "chunked");
  } else {
    if (!h.has("Content-Type") && resp.pieces.empty() && !resp.body.empty())
      h.set("Content-Type", detect_content_type(resp.body));
    if (!h.has("Content-Length") && h.get("Content-Encoding").empty())
      h.set("Content-Length", std::to_string(resp.body_length()));
  }
  if (!h.has("Date")) h.set("Date", http_date(std::chrono::system_clock::now()));
  if (!keep_alive) h.set("Connection", "close");
  else if (req.version < 11) h.set("Connection", "keep-alive");

  std::string head = sprintf("HTTP/1.%d %d ", req.version >= 11 ? 1 : 0, resp.status);
  auto reason = http::obsolete_reason(static_cast<http::status>(resp.status));
  head += reason == "<unknown-status>" ? "status code " + std::to_string(resp.status) : std::string(reason);
  head += "\r\n";
  for (const auto& [k, v] : h.entries()) {
    // Header values never carry line breaks onto the wire.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";

  beast::error_code ec;
  if (is_head || no_body_status(resp.status)) {
    asio::write(sock, asio::buffer(head), ec);
    return !ec;
  }
  if (streamed) {
    asio::write(sock, asio::buffer(head), ec);
    if (ec) return false;
    SocketChunkWriter w(sock, chunked);
    resp.stream(w);
    return w.finish() && keep_alive;
  }
  if (resp.pieces.empty()) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(resp.body)};
    asio::write(sock, bufs, ec);
    return !ec;
  }
  // Text goes out held back (MSG_MORE) when file bytes follow, so a head and the start of
  // its body share packets.
  const int fd = sock.native_handle();
  if (!detail::send_bytes(fd, head, true)) return false;
  for (size_t i = 0; i < resp.pieces.size(); ++i) {
    const Response::Piece& p = resp.pieces[i];
    if (!p.file) {
      if (!detail::send_bytes(fd, p.text, i + 1 < resp.pieces.size())) return false;
      continue;
    }
    // The kernel copies file ranges straight to the socket; a shrunk file ends the
    // connection, since the promised length cannot be kept.
    if (!detail::send_file_range(sock.native_handle(), p.file->fd, p.offset, p.length)) return false;
  }
  return true;
}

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

bool accept_error_is_temporary(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED || err == EINTR;
}

struct Server::Impl {
  Handler handler;
  Options opts;
  asio::io_context ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  int listen_fd = -1;
  uint16_t port = 0;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  bool started = false;

  struct Conn {
    std::mutex mu;
    int fd = -1;
    bool closed = false;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  std::mutex mu;
  std::list<std::shared_ptr<Conn>> conns;

  void accept_loop();
  void serve(tcp::socket sock);
  void reap_finished();
};

void Server::Impl::reap_finished() {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard lk(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

void Server::Impl::accept_loop() {
  std::chrono::milliseconds backoff{0};
  while (!stopping) {
    beast::error_code ec;
    tcp::socket sock(ioc);
    acceptor->accept(sock, ec);
    if (stopping) break;
    if (ec) {
      // Running out of descriptors or memory passes; anything else means the listener is
      // gone, and retrying it would spin forever.
      if (ec.category() != asio::error::get_system_category() || !accept_error_is_temporary(ec.value())) {
        if (opts.on_serve_end) opts.on_serve_end(Error(sprintf("accept tcp %s:%d: %s", opts.host, port, ec.message())));
        break;
      }
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    reap_finished();
    auto conn = std::make_shared<Conn>();
    conn->fd = sock.native_handle();
    std::lock_guard lk(mu);
    if (stopping) break;
    conns.push_back(conn);
    conn->thread = std::thread([this, conn, s = std::move(sock)]() mutable {
      guard::run(opts.tag, [&] { serve(std::move(s)); });
      {
        std::lock_guard clk(conn->mu);
        if (!conn->closed) {
          conn->closed = true;
          ::close(conn->fd);
        }
      }
      conn->done = true;
    });
  }
}

void Server::Impl::serve(tcp::socket sock) {
  beast::flat_buffer buf;
  std::string remote;
  {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // The socket's descriptor is closed by the thread's wrapper, under the connection's lock,
  // so stop() never shuts down a descriptor number that was reused meanwhile.
  auto release = [&] { sock.release(); };

  while (!stopping) {
    beast::error_code ec;
    http::request_parser<http::empty_body> hp;
    hp.header_limit(64 * 1024);
    // The limit depends on where the body goes; it is checked below.
    hp.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(sock, buf, hp, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::bad_descriptor && !stopping && buf.size() > 0) {
        Request bad;
        Response r = Response::text(400, "400 Bad Request");
        bool ka = false;
        write_response(sock, bad, r, ka);
      }
      break;
    }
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
      write_response(sock, req, r, keep_alive);
      break;
    }

    const bool spool = opts.spool_body && !req.is_websocket_upgrade() && opts.spool_body(req);
    const uint64_t limit = spool ? opts.max_spool_bytes : opts.max_body_bytes;
    auto too_large = [&] {
      Response r = Response::text(413, "413 Request Entity Too Large");
      bool ka = false;
      write_response(sock, req, r, ka);
    };
    if (hp.content_length() && *hp.content_length() > limit) {
      too_large();
      break;
    }
    const bool has_body = !hp.is_done();
    if (has_body && ascii::equal_fold(req.header("Expect"), "100-continue") && req.version >= 11) {
      asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) break;
    }

    http::request<http::string_body> upgrade_request;
    if (spool) {
      std::string dir = opts.spool_dir.empty() ? std::filesystem::temp_directory_path().string() : opts.spool_dir;
      std::string tmpl = dir + "/httpbody-XXXXXX";
      int fd = ::mkstemp(tmpl.data());
      if (fd < 0) {
        Response r = Response::text(500, "500 Internal Server Error");
        bool ka = false;
        write_response(sock, req, r, ka);
        break;
      }
      ::close(fd);
      req.body_file = tmpl;
      http::request_parser<http::file_body> fp(std::move(hp));
      fp.body_limit(limit);
      fp.get().body().open(tmpl.c_str(), beast::file_mode::write, ec);
      if (!ec) http::read(sock, buf, fp, ec);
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
      if (has_body) http::read(sock, buf, sp, ec);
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
      std::string stack = thrown_stack();
      guard::report(opts.tag, guard::describe_current_exception(), stack.empty() ? current_stack(1) : stack);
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
      } else {
        // The session takes over the descriptor; the connection ends with it.
        int fd = sock.release();
        auto session = std::make_shared<WsSession>(fd, std::move(req), opts.max_ws_message);
        session->run(upgrade_request, resp.on_websocket);
        return;
      }
    }
    if (!write_response(sock, req, resp, keep_alive) || !keep_alive) break;
  }
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  release();
}

Server::Server(Handler handler, Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = std::move(opts);
}

Server::~Server() { stop(); }

Result<void> Server::start() {
  Impl& s = *impl_;
  if (s.started) return fail("server already started");
  beast::error_code ec;
  auto addr = asio::ip::make_address(s.opts.host, ec);
  if (ec) return fail(sprintf("listen tcp %s:%d: %s", s.opts.host, s.opts.port, ec.message()));
  tcp::endpoint ep(addr, s.opts.port);
  auto acc = std::make_unique<tcp::acceptor>(s.ioc);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(sprintf("listen tcp %s:%d: %s", s.opts.host, s.opts.port, ec.message()));
  s.port = acc->local_endpoint().port();
  s.listen_fd = acc->native_handle();
  s.acceptor = std::move(acc);
  s.started = true;
  s.accept_thread = std::thread([&s] { guard::run(s.opts.tag, [&] { s.accept_loop(); }); });
  return {};
}

void Server::stop() {
  Impl& s = *impl_;
  if (!s.started || s.stopping.exchange(true)) return;
  ::shutdown(s.listen_fd, SHUT_RDWR);
  if (s.accept_thread.joinable()) s.accept_thread.join();
  beast::error_code ec;
  s.acceptor->close(ec);
  std::list<std::shared_ptr<Impl::Conn>> all;
  {
    std::lock_guard lk(s.mu);
    all.swap(s.conns);
  }
  for (auto& c : all) {
    std::lock_guard clk(c->mu);
    if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : all)
    if (c->thread.joinable()) c->thread.join();
}

uint16_t Server::port() const { return impl_->port; }
std::string Server::address() const { return impl_->opts.host + ":" + std::to_string(impl_->port); }
std::string Server::base_url() const { return "http://" + address(); }

}  // namespace corvanta::httpserver
