/*
 * Runs the websocket channel as a loop on a background thread: dial, serve until the connection is
 * lost, wait, dial again. While a connection is served, the run thread reads and publishes events,
 * and a second thread sends the heartbeats; the two meet in a Pump. Connect and Close steer a run
 * from outside by cancelling its stop signal and closing its connection, both taken from the
 * shared state under one lock. Slow work such as closing, joining, writing and calling handlers is
 * done after that lock is released.
 */
#include "internal/wsclient/client.h"

#include <random>

#include "base/guard.h"
#include "base/timefmt.h"
#include "platform/ws/ws.h"

namespace corvanta::wsclient {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kReadLimit = 1 << 20;

Duration or_default(Duration d, Duration fallback) { return d < 1ns ? fallback : d; }

std::string trim_slashes(std::string s) {
  while (s.ends_with("/")) s.pop_back();
  return s;
}

int64_t now_millis() { return timefmt::unix_millis(std::chrono::system_clock::now()); }

// A payload that cannot be encoded becomes an empty string, and the frame then goes out without
// its "data" member.
std::string encode_or_empty(const auto& payload) {
  auto r = json::marshal(payload);
  return r ? *r : std::string();
}

}  // namespace

const Error& ErrAuthFailed() {
  static const Error e = Error::sentinel("ws 鉴权失败");
  return e;
}

// The signals of one served connection: the write pump's done signal and the "pong" notice
// the read pump raises (room for one; raising never waits).
struct Client::Pump {
  std::mutex mu;  // guards done, pong
  std::condition_variable cv;
  bool done = false;
  bool pong = false;
};

std::unique_ptr<Client> Client::NewWithOptions(std::string baseURL, std::shared_ptr<Bus> bus, Options opt) {
  return std::unique_ptr<Client>(new Client(std::move(baseURL), std::move(bus), std::move(opt)));
}

Client::Client(std::string baseURL, std::shared_ptr<Bus> bus, Options opt)
    : baseURL_(trim_slashes(std::move(baseURL))), bus_(bus ? std::move(bus) : std::make_shared<Bus>()) {
  opt_.PingInterval = or_default(opt.PingInterval, 30s);
  opt_.PongWait = or_default(opt.PongWait, 15s);
  opt_.ReadWait = or_default(opt.ReadWait, 65s);
  opt_.WriteWait = or_default(opt.WriteWait, 10s);
  opt_.MinBackoff = or_default(opt.MinBackoff, 1s);
  opt_.MaxBackoff = or_default(opt.MaxBackoff, 30s);
  opt_.Logger = opt.Logger ? std::move(opt.Logger) : ProcessLogger();
}

Client::~Client() {
  Close();
  std::vector<Run> runs;
  {
    std::lock_guard lk(runsMu_);
    // The threads are joined without the lock, because a handler on one of them may be inside
    // Connect, which needs it.
    runs.swap(runs_);
  }
  for (Run& r : runs)
    if (r.thread.joinable()) r.thread.join();
}

Result<void> Client::Connect(const std::string& token) {
  if (token.empty()) return fail(ErrAuthFailed());
  std::optional<CancelableContext> old;
  std::shared_ptr<ws::Conn> oldConn;
  CancelableContext fresh = with_cancel(Context::background());
  {
    std::lock_guard lk(mu_);
    // A run that ended by itself, for example after a 401, has cleared runStop_, so the same token
    // starts a new run then.
    if (runStop_ && token_ == token) return {};
    old = std::move(runStop_);
    oldConn = std::move(conn_);
    conn_.reset();
    token_ = token;
    // The copies share one state, so cancelling runStop_ later also stops the thread that holds
    // its own copy.
    runStop_ = fresh;
    // Stopped under the lock, so the old run cannot make a connection current after this.
    if (old) old->cancel();
  }
  // The read pump's read takes no stop signal, so closing the connection is what ends a read in
  // progress.
  if (oldConn) oldConn->close();
  reap();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([this, fresh, finished] {
    run(fresh);
    *finished = true;
  });
  std::lock_guard lk(runsMu_);
  runs_.push_back({std::move(t), finished});
  return {};
}

// Joins the run threads that have ended (each ends soon after its stop signal).
void Client::reap() {
  std::vector<Run> done;
  {
    std::lock_guard lk(runsMu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      // The flag is set after run() has returned, so the join below is short. A handler calling
      // Connect from a run thread still finds its own flag false and so never joins itself.
      if (*it->finished) {
        done.push_back(std::move(*it));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Run& r : done) r.thread.join();
}

void Client::Close() {
  std::optional<CancelableContext> stop;
  std::shared_ptr<ws::Conn> conn;
  {
    std::lock_guard lk(mu_);
    stop = std::move(runStop_);
    runStop_.reset();
    // An empty token is how the run tells a Close from a lost connection, on which it would dial
    // again.
    token_.clear();
    conn = std::move(conn_);
    conn_.reset();
    if (stop) stop->cancel();
  }
  if (conn) conn->close();
  setStatus(StatusDisconnected);
}

Result<void> Client::Reconnect(const std::string& token) {
  Close();
  return Connect(token);
}

Status Client::Status() {
  std::lock_guard lk(mu_);
  return status_;
}

void Client::SetStatusHandler(std::function<void(const wsclient::Status&)> handler) {
  std::lock_guard lk(mu_);
  onStatus_ = std::move(handler);
}

void Client::setStatus(const wsclient::Status& s) {
  std::function<void(const wsclient::Status&)> h;
  {
    std::lock_guard lk(mu_);
    if (status_ == s) return;
    status_ = s;
    h = onStatus_;
  }
  // Called from a copy with the lock released, so the handler may call Status() or replace itself.
  if (h) h(s);
}

void Client::setBaseURL(const std::string& address) {
  if (address.empty()) return;
  std::lock_guard lk(mu_);
  baseURL_ = trim_slashes(address);
}

std::string Client::wsURL() {
  std::string base;
  {
    std::lock_guard lk(mu_);
    base = baseURL_;
  }
  if (base.starts_with("https://"))
    base = "wss://" + base.substr(8);
  else if (base.starts_with("http://"))
    base = "ws://" + base.substr(7);
  return base + "/api/ws";
}

std::function<void()> Client::Subscribe(const std::string& pattern, Handler h) {
  {
    std::lock_guard lk(mu_);
    // Counted before the connection is looked up. If there is none yet, a later connection sends
    // the pattern with its connect-time list, so no order of the two threads loses it.
    ++topics_[pattern];
  }
  if (pattern != "*") sendSub("sub", {pattern}, false);
  auto off = bus_->Subscribe(pattern, std::move(h));
  // Shared by the copies of the returned function, so that a second call through one of them
  // cannot lower the count of another subscriber.
  auto once = std::make_shared<std::once_flag>();
  return [this, pattern, off, once] {
    std::call_once(*once, [&] {
      off();
      bool deleted = false;
      {
        std::lock_guard lk(mu_);
        auto it = topics_.find(pattern);
        if (it != topics_.end()) {
          // With two subscribers of "clip.*" the first to leave lowers the count from 2 to 1 and
          // sends nothing; the second removes the entry and sends "unsub".
          if (it->second <= 1) {
            topics_.erase(it);
            deleted = true;
          } else {
            --it->second;
          }
        }
      }
      if (deleted && pattern != "*") sendSub("unsub", {pattern}, false);
    });
  };
}

// A subscription frame on the current connection, if there is one; write errors are left
// to the read pump, which notices a dead connection.
void Client::sendSub(const std::string& type, std::vector<std::string> topics, bool replace) {
  std::shared_ptr<ws::Conn> conn;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
  }
  if (!conn) return;
  Frame f;
  f.type = type;
  f.data.text = encode_or_empty(SubPayload{std::move(topics), replace});
  (void)writeFrame(*conn, f);
}

void Client::sendConnectSubs(ws::Conn& conn) {
  std::vector<std::string> keys;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, n] : topics_) {
      // One "*" subscriber means that no list is sent at connect, not even for the other patterns.
      if (k == "*") return;
      keys.push_back(k);
    }
  }
  if (keys.empty()) return;
  Frame f;
  f.type = "sub";
  f.data.text = encode_or_empty(SubPayload{std::move(keys), true});
  (void)writeFrame(conn, f);
}

Result<void> Client::writeFrame(ws::Conn& conn, const Frame& f) {
  auto text = json::marshal(f);
  if (!text) return fail(text.error());
  // Subscribers, the run thread and the write pump all write here. The deadline is set under the
  // lock, so time spent waiting for another frame does not count against this one.
  std::lock_guard lk(writeMu_);
  conn.set_write_deadline(Clock::now() + opt_.WriteWait);
  return conn.write_text(*text);
}

Duration detail::nextBackoff(Duration d, Duration max) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // From 1 s with a cap of 30 s, b is 2 s, the jitter 0 to 0.4 s, and the result 1.8 to 2.2 s.
  // From 33 s, b is 30 s and the result 27 to 33 s, so the cap can be passed by a tenth.
  int64_t b = std::min<int64_t>(max.count(), 2 * d.count());
  std::uniform_int_distribution<int64_t> jitter(0, b / 5);
  return Duration(b + jitter(rng) - b / 10);
}

Result<std::shared_ptr<ws::Conn>> Client::dial(const std::string& token, const Context& stop) {
  ws::DialOptions o;
  o.headers = {{"Authorization", "Bearer " + token}};
  o.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opt_.WriteWait);
  o.ctx = stop;
  auto c = ws::Conn::dial(wsURL(), o);
  if (!c) {
    // Told apart from other failures because run() gives up on it, while it retries the rest.
    if (ws::handshake_status(c.error()) == 401) return fail(ErrAuthFailed());
    return fail(c.error());
  }
  return std::shared_ptr<ws::Conn>(std::move(*c));
}

void Client::run(CancelableContext stop) {
  guard::run("wsclient.run", [&] {
    Duration delay = opt_.MinBackoff;
    while (!stop.ctx.done()) {
      std::string token;
      {
        std::lock_guard lk(mu_);
        token = token_;
      }
      if (token.empty()) {
        setStatus(StatusDisconnected);
        break;
      }
      setStatus(StatusConnecting);
      auto conn = dial(token, stop.ctx);
      if (!conn) {
        if (conn.error().is(ErrAuthFailed())) {
          opt_.Logger(log::Level::Warn, "WS 鉴权失败，停止重连", {});
          setStatus(StatusDisconnected);
          break;
        }
        opt_.Logger(log::Level::Warn, "WS 连接失败，准备重试", {{"error", conn.error()}, {"backoff", delay}});
        if (!stop.ctx.sleep_for(delay)) break;
        delay = detail::nextBackoff(delay, opt_.MaxBackoff);
        continue;
      }
      // Each successful dial starts the delay over, so a connection that keeps dropping after the
      // handshake is dialled again after MinBackoff each time; the delay grows only over failed
      // dials in a row.
      delay = opt_.MinBackoff;
      if (stop.ctx.done()) {
        (*conn)->close();
        break;
      }
      if (!serve(*conn, stop.ctx)) break;
      if (!stop.ctx.sleep_for(delay)) break;
      delay = detail::nextBackoff(delay, opt_.MaxBackoff);
    }
  });
  // Forget the stop signal only when it is still this run's.
  std::lock_guard lk(mu_);
  // Connect may already have stored the signal of a newer run, and clearing that one would leave
  // Close nothing to cancel.
  if (runStop_ && runStop_->ctx.state() == stop.ctx.state()) runStop_.reset();
}

// Serves one connection until it is lost; false when the run should stop.
bool Client::serve(const std::shared_ptr<ws::Conn>& conn, const Context& stop) {
  {
    // The stop signal is closed under the same lock: a run stopped before this point never
    // serves, and one stopped after it has its connection closed by whoever stopped it.
    std::lock_guard lk(mu_);
    if (stop.done()) {
      conn->close();
      return false;
    }
    conn_ = conn;
  }
  Pump pump;
  setStatus(StatusConnected);
  sendConnectSubs(*conn);
  std::jthread writer([this, conn, &pump] { guard::run("wsclient.writePump", [&] { writePump(conn, pump); }); });
  guard::run("wsclient.readPump", [&] { readPump(conn, pump); });
  {
    std::lock_guard lk(pump.mu);
    pump.done = true;
  }
  pump.cv.notify_all();
  {
    std::lock_guard lk(mu_);
    // A newer run may have made its own connection current by now, and that one must stay.
    if (conn_ == conn) conn_.reset();
  }
  conn->close();
  // The writer uses pump, a local of this function, so it must have ended before the function
  // returns.
  writer.join();

  bool tokenEmpty;
  {
    std::lock_guard lk(mu_);
    tokenEmpty = token_.empty();
  }
  if (tokenEmpty) {
    setStatus(StatusDisconnected);
    return false;
  }
  // Stopped while a token is set means that a Connect has taken over, so the status is left to the
  // newer run.
  if (stop.done()) return false;
  setStatus(StatusReconnecting);
  return true;
}

void Client::readPump(const std::shared_ptr<ws::Conn>& conn, Pump& pump) {
  conn->set_read_limit(kReadLimit);
  conn->set_read_deadline(Clock::now() + opt_.ReadWait);
  // Protocol pings renew the read deadline; the connection answers them with their payload.
  ws::Conn* raw = conn.get();
  // The callback holds a plain pointer, as a shared one stored inside the connection would keep
  // the connection alive. It is taken off again when the loop ends.
  conn->on_ping([raw, wait = opt_.ReadWait](const std::string&) { raw->set_read_deadline(Clock::now() + wait); });
  while (true) {
    auto msg = conn->read();
    if (!msg) break;
    conn->set_read_deadline(Clock::now() + opt_.ReadWait);
    Frame f;
    if (auto r = json::unmarshal(msg->data, f); !r) {
      opt_.Logger(log::Level::Warn, "WS 收到无法解析的帧", {{"error", r.error()}});
      continue;
    }
    if (f.type == "pong") {
      {
        std::lock_guard lk(pump.mu);
        pump.pong = true;
      }
      pump.cv.notify_all();
    } else if (f.type == "error") {
      ErrorPayload p;
      // If the payload cannot be read, the error is still logged, with an empty code and message.
      if (!f.data.empty() && !json::unmarshal(f.data.text, p)) p = {};
      opt_.Logger(log::Level::Warn, "WS 服务端协议错误", {{"code", p.code}, {"msg", p.msg}});
    } else if (f.type == "event") {
      // Handlers run here, between two reads, so they must be quick: a "pong" that waits unread
      // longer than PongWait makes the write pump close the connection.
      bus_->Publish(Event{f.id, f.topic, f.data, f.ts});
    }
  }
  conn->on_ping(nullptr);
}

void Client::writePump(const std::shared_ptr<ws::Conn>& conn, Pump& pump) {
  auto nextTick = Clock::now() + opt_.PingInterval;
  bool awaiting = false;  // a pong is awaited until pongDue
  Clock::time_point pongDue{};
  std::unique_lock lk(pump.mu);
  while (true) {
    // With the defaults the first ping goes out at 30 s and its pong is due about 45 s. If it
    // comes in time, the next wake is the tick at 60 s; if not, the connection is closed at 45 s.
    auto wake = awaiting ? std::min(nextTick, pongDue) : nextTick;
    pump.cv.wait_until(lk, wake, [&] { return pump.done || pump.pong; });
    if (pump.done) return;
    if (pump.pong) {
      pump.pong = false;
      awaiting = false;
      continue;
    }
    auto now = Clock::now();
    if (awaiting && now >= pongDue) {
      opt_.Logger(log::Level::Warn, "WS 心跳超时，主动断开", {});
      // This makes the read pump's read fail, which ends serve() and leads to a reconnect.
      conn->close();
      return;
    }
    if (now >= nextTick) {
      nextTick = now + opt_.PingInterval;
      // Released during the write so that the read pump can raise a pong without waiting for the
      // network. A pong that arrives meanwhile stays in pump.pong, and the next wait returns at
      // once and clears the awaiting set below.
      lk.unlock();
      Frame f;
      f.type = "ping";
      f.data.text = encode_or_empty(json::Value::object({{"ts", now_millis()}}));
      auto r = writeFrame(*conn, f);
      lk.lock();
      if (!r) return;
      awaiting = true;
      pongDue = Clock::now() + opt_.PongWait;
    }
  }
}

}  // namespace corvanta::wsclient
