// Each connection runs its network work on one I/O thread of its own; the public calls
// post their operation there and wait for its end. Deadlines are timers on that thread
// that break the connection when they pass, as a socket deadline would.
#include "platform/ws/ws.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/gofmt.h"
#include "base/guard.h"

namespace corvanta::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Travels as the payload of the error a declined handshake produces, so that handshake_status()
// can recover the HTTP status without reading the message text.
struct HandshakeRefused {
  int status = 0;
};

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<Url> parse_url(const std::string& url) {
  Url u;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = std::string_view(url).substr(5);
  } else if (url.starts_with("wss://")) {
    u.tls = true;
    rest = std::string_view(url).substr(6);
  } else {
    return fail(sprintf("websocket: unsupported URL %q", url));
  }
  // The authority and target are copied into the HTTP request, where a carriage return or line
  // feed would start a line of its own. Control characters are therefore refused anywhere in the
  // URL.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(sprintf("websocket: invalid URL %q", url));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (target.starts_with("?")) target = "/" + target;
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return fail(sprintf("websocket: invalid URL %q", url));
  std::string_view host = authority, port;
  // Colons inside the brackets belong to the address, so only one directly after the closing
  // bracket introduces a port.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(sprintf("websocket: invalid URL %q", url));
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail(sprintf("websocket: invalid URL %q", url));
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(sprintf("websocket: invalid URL %q", url));
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.host_header = std::string(authority);
  u.target = std::move(target);
  return u;
}

Error net_error(const char* op, const beast::error_code& ec) {
  return Error(sprintf("websocket: %s: %s", std::string(op), ec.message()));
}

}  // namespace

const Error& ErrDeadline() {
  static const Error e = Error::sentinel("websocket: i/o timeout");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::sentinel("websocket: use of closed connection");
  return e;
}

// Gives 0 for errors that carry no refused status, such as a failed lookup or a time-out.
int handshake_status(const Error& err) {
  const HandshakeRefused* r = err.as<HandshakeRefused>();
  return r ? r->status : 0;
}

// What the connection does with its stream, for both stream kinds.
struct Conn::Impl {
  asio::io_context ioc;
  // Keeps run() from returning while no operation is pending; without it the I/O thread would end
  // before the first dial.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::jthread io;
  asio::steady_timer read_timer{ioc};
  asio::steady_timer write_timer{ioc};

  // Touched on the I/O thread only.
  Clock::time_point read_deadline{};
  Clock::time_point write_deadline{};
  bool reading = false;
  bool writing = false;
  std::optional<Error> broken;  // why the connection no longer works

  std::mutex write_mu;  // serialises writes (one write operation at a time)
  std::mutex cb_mu;     // guards on_ping_fn, on_pong_fn
  std::shared_ptr<std::function<void(const std::string&)>> on_ping_fn, on_pong_fn;

  Impl() {
    // The thread starts before the derived class has built its stream. That holds only because
    // nothing is posted until construction is over.
    io = std::jthread([this] { guard::run("ws.io", [this] { ioc.run(); }); });
  }
  virtual ~Impl() {
    // StreamImpl's destructor has normally joined the thread already. This join serves the case
    // where its constructor throws, when only the base destructor runs.
    work.reset();
    if (io.joinable()) io.join();
  }

  // Runs `fn` on the I/O thread and waits for the value it hands to its completion.
  template <class T, class F>
  T on_io(F fn) {
    // `fn` receives the promise and may pass it on to a later completion; the caller sleeps until
    // it is fulfilled. It must not be called from the I/O thread, which would wait for itself.
    // Ping and pong callbacks run there, so they can't call read(), ping() or the write methods.
    std::promise<T> p;
    auto fut = p.get_future();
    asio::post(ioc, [fn = std::move(fn), p = std::move(p)]() mutable { fn(std::move(p)); });
    return fut.get();
  }

  // Stream-specific parts.
  virtual void async_read(beast::flat_buffer& buf, std::function<void(beast::error_code)> done) = 0;
  virtual void async_write(bool binary, asio::const_buffer data, std::function<void(beast::error_code)> done) = 0;
  virtual void async_ping(const std::string& payload, std::function<void(beast::error_code)> done) = 0;
  virtual void async_close(uint16_t code, const std::string& reason, std::function<void(beast::error_code)> done) = 0;
  virtual bool got_text() = 0;
  virtual void set_read_limit(uint64_t n) = 0;
  virtual void close_socket() = 0;
  virtual void dial(const Url& u, const DialOptions& opts, std::promise<Result<void>> p) = 0;

  // The connection breaks for good; pending operations end.
  void breakdown(Error why) {
    // The first reason stays. When a deadline passes, ErrDeadline is stored before the socket
    // closes, so the read that then ends with an abort code is reported by failure() as a
    // time-out.
    if (!broken) broken = std::move(why);
    read_timer.cancel();
    write_timer.cancel();
    close_socket();
  }

  Error failure(const char* op, const beast::error_code& ec) {
    if (broken) return *broken;
    Error e = net_error(op, ec);
    broken = e;
    return e;
  }

  void arm(asio::steady_timer& timer, bool& active, Clock::time_point& deadline) {
    // A default time point means no deadline. Flag and deadline are taken by reference so that the
    // timer's handler sees their values at expiry, not those at arming.
    if (!active || deadline == Clock::time_point{}) {
      timer.cancel();
      return;
    }
    timer.expires_at(deadline);
    timer.async_wait([this, &timer, &active, &deadline](beast::error_code ec) {
      if (ec || !active) return;
      // A handler can already be queued without error when the deadline is moved. Checking the
      // clock again arms the timer for the later time instead of breaking a connection that still
      // has time left.
      if (deadline != Clock::time_point{} && Clock::now() < deadline) return arm(timer, active, deadline);
      if (deadline != Clock::time_point{}) breakdown(ErrDeadline());
    });
  }

  void call(std::shared_ptr<std::function<void(const std::string&)>> Impl::*which, const std::string& payload) {
    std::shared_ptr<std::function<void(const std::string&)>> fn;
    {
      std::lock_guard lk(cb_mu);
      // The pointer is copied under the lock and the function runs outside it, so a callback may
      // install another one without locking cb_mu twice.
      fn = this->*which;
    }
    if (fn && *fn) (*fn)(payload);
  }

  Result<void> write_op(std::function<void(std::function<void(beast::error_code)>)> start, const char* op) {
    // Held by the calling thread until the operation has ended, because `writing` and write_timer
    // describe a single operation. Text, binary, ping and close frames all queue here.
    std::lock_guard lk(write_mu);
    return on_io<Result<void>>([this, start, op](std::promise<Result<void>> p) {
      if (broken) return p.set_value(fail(*broken));
      writing = true;
      arm(write_timer, writing, write_deadline);
      // std::function needs a copyable target and a promise can only be moved, hence the shared
      // pointer.
      auto shared = std::make_shared<std::promise<Result<void>>>(std::move(p));
      start([this, shared, op](beast::error_code ec) {
        // Cleared before the timer is cancelled, so an expiry handler already in the queue finds
        // the operation inactive and does nothing.
        writing = false;
        write_timer.cancel();
        if (ec)
          shared->set_value(fail(failure(op, ec)));
        else
          shared->set_value({});
      });
    });
  }
};

namespace {

// The layer under the websocket stream that looks at the head of the server's handshake
// answer before the network library parses it: a refusal that declares a body larger than
// any handshake answer needs (the library sets memory aside for the declared length before
// it checks its own limit) fails the read instead. Past the head, bytes pass untouched.
template <class Next>
class HandshakeGuard {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit HandshakeGuard(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    // The lambda is entered twice: first to start the read below with itself as the handler, then
    // with that read's result. `started` tells the two apart.
    return asio::async_compose<Handler, void(beast::error_code, size_t)>(
        [this, buffers, started = false](auto& self, beast::error_code ec = {}, size_t n = 0) mutable {
          if (!started) {
            started = true;
            return next_.async_read_some(buffers, std::move(self));
          }
          // Only the first n bytes of the buffers were filled. An error set here replaces the
          // read's success, so the handshake fails before its parser sees the bytes.
          if (!ec && in_head_) ec = look(beast::buffers_to_string(beast::buffers_prefix(n, buffers)));
          self.complete(ec, n);
        },
        handler, next_);
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  static constexpr uint64_t kMaxBody = uint64_t(1) << 20;
  static constexpr size_t kMaxHead = size_t(64) << 10;

  beast::error_code look(const std::string& piece) {
    // One read may end anywhere, even inside the blank line, so the pieces are joined before the
    // end is searched for. Up to 64 KiB may gather without one.
    head_ += piece;
    size_t end = head_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head_.size() > kMaxHead) return beast::http::error::header_limit;
      return {};
    }
    in_head_ = false;
    // Keeps the line break of the last header, so each line found below has an end. The loop
    // starts at the first break and so skips the status line, and it stops at the final one.
    head_.resize(end + 2);
    for (size_t at = head_.find("\r\n"); at != std::string::npos && at + 2 < head_.size();) {
      size_t eol = head_.find("\r\n", at + 2);
      std::string_view line(head_.data() + at + 2, eol - at - 2);
      at = eol;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !beast::iequals(beast::string_view(line.data(), colon), "content-length"))
        continue;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // Twelve digits at most keep stoull far from overflow. A length of 1048576 passes and
      // 1048577 is refused, as are an empty value, a sign and a list.
      if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string_view::npos ||
          std::stoull(std::string(v)) > kMaxBody)
        return beast::http::error::body_limit;
    }
    head_.clear();
    head_.shrink_to_fit();
    return {};
  }

  Next next_;
  bool in_head_ = true;  // the handshake answer's head has not been read whole yet
  std::string head_;     // what was read of it so far
};

// The websocket stream finds these two overloads by the type of its next layer when it shuts down.
// They pass the work to the wrapped socket or TLS stream, whose own teardown the library supplies.
template <class Next>
void teardown(beast::role_type role, HandshakeGuard<Next>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, HandshakeGuard<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
struct StreamImpl final : Conn::Impl {
  std::optional<ssl::context> tls_ctx;
  std::optional<websocket::stream<HandshakeGuard<Next>>> ws;
  tcp::resolver resolver{ioc};
  asio::steady_timer dial_timer{ioc};

  StreamImpl() {
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      ws.emplace(ioc);
    } else {
      tls_ctx.emplace(ssl::context::tls_client);
      tls_ctx->set_default_verify_paths();
      // Requires a certificate chain that leads to one of the system's roots. The match with the
      // host name is added in dial(), where the host is known.
      tls_ctx->set_verify_mode(ssl::verify_peer);
      ws.emplace(ioc, *tls_ctx);
    }
    // The library's own time-outs and idle pings are off, so read_timer, write_timer and
    // dial_timer alone decide when a connection is given up.
    ws->set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws->read_message_max(16ull << 20);
    // The library invokes this as part of a read, so pings and pongs are noticed only while one is
    // running. The view ends with the call, hence the copy.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::string text(payload);
      if (kind == websocket::frame_type::ping)
        call(&Impl::on_ping_fn, text);
      else if (kind == websocket::frame_type::pong)
        call(&Impl::on_pong_fn, text);
    });
  }
  ~StreamImpl() override {
    // Ends pending operations so that run() can finish. The join must happen here and not in the
    // base destructor, because the stream and resolver that handlers use are destroyed before the
    // base is.
    asio::post(ioc, [this] { breakdown(ErrClosed()); });
    work.reset();
    if (io.joinable()) io.join();
  }

  tcp::socket& socket() { return beast::get_lowest_layer(*ws); }

  void close_socket() override {
    // A dial may still be at the lookup, where there is no connected socket to close. Socket
    // errors are ignored since it may be unopened or already closed.
    resolver.cancel();
    dial_timer.cancel();
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  void async_read(beast::flat_buffer& buf, std::function<void(beast::error_code)> done) override {
    ws->async_read(buf, [done](beast::error_code ec, size_t) { done(ec); });
  }
  void async_write(bool binary, asio::const_buffer data, std::function<void(beast::error_code)> done) override {
    ws->binary(binary);
    ws->async_write(data, [done](beast::error_code ec, size_t) { done(ec); });
  }
  void async_ping(const std::string& payload, std::function<void(beast::error_code)> done) override {
    // A control frame carries at most 125 bytes; longer payloads are cut. The close reason shares
    // that room with a two-byte code and is cut to 120.
    ws->async_ping(websocket::ping_data(payload.substr(0, 125)), done);
  }
  void async_close(uint16_t code, const std::string& reason, std::function<void(beast::error_code)> done) override {
    ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason.substr(0, 120)), done);
  }
  bool got_text() override { return ws->got_text(); }
  void set_read_limit(uint64_t n) override { ws->read_message_max(n); }

  void dial(const Url& u, const DialOptions& opts, std::promise<Result<void>> p) override {
    struct State {
      std::promise<Result<void>> p;
      Url u;
      std::vector<std::pair<std::string, std::string>> headers;
      Context ctx;
      websocket::response_type res;
      bool timed_out = false;
      bool done = false;
    };
    auto st = std::make_shared<State>();
    st->p = std::move(p);
    st->u = u;
    st->headers = opts.headers;
    st->ctx = opts.ctx;

    // The single exit of a dial. Several paths may reach it, and `done` lets only the first fulfil
    // the promise, since fulfilling it twice would throw.
    auto finish = [this, st](Result<void> r) {
      if (st->done) return;
      st->done = true;
      dial_timer.cancel();
      if (!r) breakdown(r.error());
      st->p.set_value(std::move(r));
    };
    auto fail_with = [this, st, finish](const char* op, beast::error_code ec) {
      // Cancellation and time-out both close the socket, so the step in progress reports only an
      // abort. The causes are therefore asked first and the raw code is used last.
      if (st->ctx.done()) return finish(fail(Error::wrap("websocket: dial: canceled", {*st->ctx.err()})));
      if (st->timed_out) return finish(fail(Error::wrap("websocket: dial: i/o timeout", {ErrDeadline()})));
      if (broken) return finish(fail(*broken));
      finish(fail(net_error(op, ec)));
    };

    // One limit covers the whole dial, from the lookup to the server's upgrade answer.
    dial_timer.expires_after(opts.handshake_timeout);
    dial_timer.async_wait([this, st](beast::error_code ec) {
      if (ec || st->done) return;
      st->timed_out = true;
      // Only the socket is closed. The pending step then fails and reaches fail_with, which turns
      // the flag into the time-out error.
      close_socket();
    });

    ws->set_option(websocket::stream_base::decorator([headers = st->headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));

    auto upgrade = [this, st, finish, fail_with] {
      ws->async_handshake(st->res, st->u.host_header, st->u.target, [st, finish, fail_with](beast::error_code ec) {
        if (ec == websocket::error::upgrade_declined && st->res.result_int() != 101) {
          int status = static_cast<int>(st->res.result_int());
          return finish(fail(
              Error::with_payload(sprintf("websocket: bad handshake (HTTP %d)", status), HandshakeRefused{status})));
        }
        if (ec) return fail_with("handshake", ec);
        finish({});
      });
    };

    if (st->ctx.done()) return fail_with("dial", asio::error::operation_aborted);
    resolver.async_resolve(
        u.host, u.port, [this, st, upgrade, fail_with](beast::error_code ec, tcp::resolver::results_type results) {
          // The lookup may have succeeded just before the cancellation took effect. Going on would
          // let async_connect open the closed socket again.
          if (!ec && (st->timed_out || st->ctx.done())) ec = asio::error::operation_aborted;
          if (ec) return fail_with("lookup", ec);
          // A time-out or cancellation closes the socket; no further address is tried then.
          auto go_on = [st](const beast::error_code&, const tcp::endpoint&) {
            return !st->timed_out && !st->ctx.done();
          };
          asio::async_connect(
              socket(), results, go_on, [this, st, upgrade, fail_with](beast::error_code ec, const tcp::endpoint&) {
                if (!ec && (st->timed_out || st->ctx.done())) ec = asio::error::operation_aborted;
                if (ec) return fail_with("dial", ec);
                beast::error_code ignored;
                socket().set_option(tcp::no_delay(true), ignored);
                if constexpr (std::is_same_v<Next, tcp::socket>) {
                  upgrade();
                } else {
                  auto& tls = ws->next_layer().next_layer();
                  // Names the host in the TLS greeting so that a server with several certificates
                  // can choose; it has to be set before the handshake starts.
                  if (!SSL_set_tlsext_host_name(tls.native_handle(), st->u.host.c_str()))
                    return fail_with(
                        "tls", beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
                  tls.set_verify_callback(ssl::host_name_verification(st->u.host));
                  tls.async_handshake(ssl::stream_base::client, [upgrade, fail_with](beast::error_code ec) {
                    if (ec) return fail_with("tls handshake", ec);
                    upgrade();
                  });
                }
              });
        });
  }
};

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() { close(); }

Result<std::unique_ptr<Conn>> Conn::dial(const std::string& url, const DialOptions& opts) {
  auto u = parse_url(url);
  if (!u) return fail(u.error());
  std::unique_ptr<Impl> impl;
  if (u->tls)
    impl = std::make_unique<StreamImpl<beast::ssl_stream<tcp::socket>>>();
  else
    impl = std::make_unique<StreamImpl<tcp::socket>>();
  Impl* raw = impl.get();
  // A cancelled context ends the dial as its time-out would. The callback may run on the
  // cancelling thread at any moment, so it reaches the connection only while the dial lasts.
  struct Target {
    std::mutex mu;  // guards impl
    Impl* impl;
  };
  auto target = std::make_shared<Target>();
  target->impl = raw;
  auto cancel = opts.ctx.on_done([target] {
    std::lock_guard lk(target->mu);
    // Posting under the lock keeps dial() from clearing the pointer and releasing the connection
    // between the test and the post.
    if (Impl* d = target->impl) asio::post(d->ioc, [d] { d->close_socket(); });
  });
  auto r = raw->on_io<Result<void>>([&](std::promise<Result<void>> p) { raw->dial(*u, opts, std::move(p)); });
  {
    std::lock_guard lk(target->mu);
    target->impl = nullptr;
  }
  if (!r) return fail(r.error());
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Result<Message> Conn::read() {
  Impl& d = *impl_;
  // The buffer and the captured references live on this stack frame; they stay valid because
  // on_io() returns only after the read has ended.
  beast::flat_buffer buf;
  auto r = d.on_io<Result<bool>>([&](std::promise<Result<bool>> p) {
    if (d.broken) return p.set_value(fail(*d.broken));
    d.reading = true;
    d.arm(d.read_timer, d.reading, d.read_deadline);
    auto shared = std::make_shared<std::promise<Result<bool>>>(std::move(p));
    d.async_read(buf, [&d, shared](beast::error_code ec) {
      d.reading = false;
      d.read_timer.cancel();
      if (ec) {
        // Breaking first stores this clearer message, which failure() then returns in place of the
        // library's code.
        if (ec == websocket::error::message_too_big) d.breakdown(Error("websocket: read limit exceeded"));
        return shared->set_value(fail(d.failure("read", ec)));
      }
      // The value is the binary flag, so false is a good result for a text message.
      shared->set_value(!d.got_text());
    });
  });
  if (!r) return fail(r.error());
  return Message{beast::buffers_to_string(buf.data()), *r};
}

Result<void> Conn::write_text(std::string_view text) {
  Impl& d = *impl_;
  // The text is not copied. The buffer points into the caller's memory, which stays valid because
  // write_op() blocks until the write ends.
  return d.write_op([&d, text](auto done) { d.async_write(false, asio::buffer(text.data(), text.size()), done); },
                    "write");
}

Result<void> Conn::write_binary(std::string_view data) {
  Impl& d = *impl_;
  return d.write_op([&d, data](auto done) { d.async_write(true, asio::buffer(data.data(), data.size()), done); },
                    "write");
}

Result<void> Conn::ping(std::string_view payload) {
  Impl& d = *impl_;
  std::string p(payload);
  return d.write_op([&d, p](auto done) { d.async_ping(p, done); }, "ping");
}

void Conn::set_read_limit(uint64_t bytes) {
  Impl& d = *impl_;
  // Not waited for, yet posts run in order, so a read() that the same thread calls afterwards has
  // the new limit.
  asio::post(d.ioc, [&d, bytes] { d.set_read_limit(bytes); });
}

void Conn::set_read_deadline(Clock::time_point t) {
  Impl& d = *impl_;
  asio::post(d.ioc, [&d, t] {
    d.read_deadline = t;
    // A running read is re-armed at once; otherwise the next read() picks up the stored value. A
    // time already past breaks the connection.
    if (d.reading) d.arm(d.read_timer, d.reading, d.read_deadline);
  });
}

void Conn::set_write_deadline(Clock::time_point t) {
  Impl& d = *impl_;
  asio::post(d.ioc, [&d, t] {
    d.write_deadline = t;
    if (d.writing) d.arm(d.write_timer, d.writing, d.write_deadline);
  });
}

void Conn::on_ping(std::function<void(const std::string& payload)> fn) {
  std::lock_guard lk(impl_->cb_mu);
  impl_->on_ping_fn = std::make_shared<std::function<void(const std::string&)>>(std::move(fn));
}

void Conn::on_pong(std::function<void(const std::string& payload)> fn) {
  std::lock_guard lk(impl_->cb_mu);
  impl_->on_pong_fn = std::make_shared<std::function<void(const std::string&)>>(std::move(fn));
}

void Conn::close_with(uint16_t code, std::string_view reason) {
  Impl& d = *impl_;
  std::string why(reason);
  (void)d.write_op([&d, code, why](auto done) { d.async_close(code, why, done); }, "close");
  close();
}

void Conn::close() {
  if (!impl_) return;
  Impl& d = *impl_;
  // Returns before the socket is closed. A pending read() ends with ErrClosed unless an earlier
  // reason is stored, and repeated calls leave that reason unchanged. The destructor joins the
  // thread afterwards, so `d` outlives this handler.
  asio::post(d.ioc, [&d] { d.breakdown(ErrClosed()); });
}

}  // namespace corvanta::ws
