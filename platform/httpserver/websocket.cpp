// The websocket session: one event loop per session on the connection's thread, a write
// queue fed from any thread, and callbacks guarded so a fault ends only the callback.
#include "platform/httpserver/websocket.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>

#include "base/guard.h"
#include "base/log.h"

namespace corvanta::httpserver::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Request req, const SessionLimits& limits)
      : ws_(ioc_), close_timer_(ioc_), req_(std::move(req)), limits_(limits) {
    ws_.read_message_max(limits.max_message);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      auto fn = callback(on_pong_);
      if (fn) fn(std::string(payload));
    });
  }

  // Completes the handshake and runs the session on the calling thread until it ends.
  void run(Conn& conn, http::request<http::string_body>& upgrade,
           const std::function<void(std::shared_ptr<WebSocket>)>& on_open) {
    beast::error_code ec;
    ws_.next_layer().assign(tcp::v4(), conn.fd(), ec);
    if (ec) throw boost::system::system_error(ec);
    // Until the handshake is done a cut of the connection shuts the descriptor down, which
    // wakes a blocked handshake.
    ws_.accept(upgrade, ec);
    if (ec) {
      // Nothing has closed the descriptor: it goes back to the connection, which closes it.
      ws_.next_layer().release(ec);
      return;
    }
    // From here on the session owns the descriptor: the close handshake closes the socket
    // (a peer's close frame ends in that), and the connection must neither close nor cut
    // the number again, which by then may belong to another connection.
    open_ = true;
    conn.hand_over([w = weak_from_this()] {
      if (auto self = w.lock()) self->drop();
    });
    guard::run("httpserver.websocket", [&] { on_open(shared_from_this()); });
    read_next();
    ioc_.run();
    open_ = false;
    notify_closed();
    ws_.next_layer().close(ec);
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
    // What is queued and not yet sent, counted from here until its write completes. A peer
    // that falls too far behind is dropped: it does not read, and the queue would only grow.
    const uint64_t size = out.data.size();
    const uint64_t before = backlog_.fetch_add(size);
    if (before > 0 && before + size > limits_.max_backlog) {
      backlog_ -= size;
      if (!dropped_behind_.exchange(true))
        log::warn("[%s] websocket 对端长时间不读取，积压 %d 字节，已断开: %s", limits_.log_area, before, req_.path);
      drop();
      return false;
    }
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
      self->backlog_ -= self->queue_.front().data.size();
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
  const SessionLimits limits_;
  std::atomic<uint64_t> backlog_{0};  // bytes queued by enqueue and not yet written
  std::atomic<bool> dropped_behind_{false};
  // Touched only on the session's thread.
  std::deque<Out> queue_;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace

void run_websocket(Conn& conn, Request req, const SessionLimits& limits, http::request<http::string_body>& upgrade,
                   const std::function<void(std::shared_ptr<WebSocket>)>& on_open) {
  auto session = std::make_shared<WsSession>(std::move(req), limits);
  session->run(conn, upgrade, on_open);
}

}  // namespace corvanta::httpserver::detail
