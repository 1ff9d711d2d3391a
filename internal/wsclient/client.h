// The backend's websocket channel: one connection to "<server>/api/ws" with the login token,
// application-level heartbeats, reconnection with a jittered exponential back-off, the
// server's subscription frames, and every received event published on a topic `Bus`. The
// client knows nothing of credentials, configuration or the UI: its manager tells it which
// token and address to use and when.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/wsclient/bus.h"
#include "internal/wsclient/logger.h"

namespace corvanta::ws {
class Conn;
}

namespace corvanta::wsclient {

using Duration = std::chrono::nanoseconds;

// Timings of the channel; a span below 1 ns takes its default.
struct Options {
  Duration PingInterval{};  // 30 s: period of the outgoing "ping" frames
  Duration PongWait{};      // 15 s: how long after a "ping" its "pong" may take
  Duration ReadWait{};      // 65 s: read deadline, renewed by every message and protocol ping
  Duration WriteWait{};     // 10 s: deadline of every write, and of the handshake
  Duration MinBackoff{};    // 1 s: first reconnect delay, and again after a successful dial
  Duration MaxBackoff{};    // 30 s: cap of the doubled delay before jitter
  wsclient::Logger Logger;  // empty: the process logger
};

// "disconnected", "connecting", "connected" or "reconnecting".
using Status = std::string;
inline const Status StatusDisconnected = "disconnected";
inline const Status StatusConnecting = "connecting";
inline const Status StatusConnected = "connected";
inline const Status StatusReconnecting = "reconnecting";

// "ws 鉴权失败": an empty token, or a handshake the server answered with 401.
const Error& ErrAuthFailed();

// The only wire record: every message in either direction is one JSON text frame with the
// members "id", "type", "topic", "data", "ts" in this order, each but "type" left out when
// empty. By "type":
//   "ping"  out  {"ts": Unix milliseconds}      heartbeat, every PingInterval
//   "pong"  in   ignored                        answer to a heartbeat
//   "sub"   out  SubPayload                     subscribe patterns ("replace" at connect)
//   "unsub" out  SubPayload with one pattern    drop a pattern
//   "event" in   the event's data               published on the bus
//   "error" in   ErrorPayload                   a protocol error of the server: logged
// Other types are ignored; outgoing frames carry only "type" and "data".
struct Frame {
  std::string id;
  std::string type;
  std::string topic;
  json::Raw data;
  int64_t ts = 0;
};
inline auto json_fields(const Frame*) {
  return json::fields(json::field(&Frame::id, "id").omitempty(), json::field(&Frame::type, "type"),
                      json::field(&Frame::topic, "topic").omitempty(), json::field(&Frame::data, "data").omitempty(),
                      json::field(&Frame::ts, "ts").omitempty());
}

struct SubPayload {
  std::vector<std::string> topics;
  bool replace = false;
};
inline auto json_fields(const SubPayload*) {
  return json::fields(json::field(&SubPayload::topics, "topics"),
                      json::field(&SubPayload::replace, "replace").omitempty());
}

struct ErrorPayload {
  std::string code;
  std::string msg;
};
inline auto json_fields(const ErrorPayload*) {
  return json::fields(json::field(&ErrorPayload::code, "code"), json::field(&ErrorPayload::msg, "msg"));
}

namespace detail {
// The reconnect delay after `d`: b = min(max, 2·d), then b plus a uniform jitter within
// −b/10 … +b/10 (in nanoseconds).
Duration nextBackoff(Duration d, Duration max);
}  // namespace detail

// Every method may be called from any thread and returns without waiting for the network,
// except Subscribe and the function it returns, which may write one frame (up to the write
// deadline). Each run dials, reads and writes on threads of its own; bus handlers run on the
// connection's reading thread and the status handler on the thread that changed the status,
// outside every lock, and both may call the client back. The destructor waits for the run
// threads, so it must not run on one of them (nor in a handler).
class Client {
 public:
  // Every trailing "/" of `baseURL` is cut; a null bus is replaced by a new one. Does not
  // connect.
  static std::unique_ptr<Client> NewWithOptions(std::string baseURL, std::shared_ptr<Bus> bus, Options opt = {});
  // Close(), then waits for the connection threads to end.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts a run with `token` on a background thread (the current one goes on when the
  // token is the same). An empty token answers ErrAuthFailed and changes nothing. Failures
  // of the run show only in Status().
  Result<void> Connect(const std::string& token);
  // Stops the run, forgets the token, closes the connection: "disconnected".
  void Close();
  // Close(), then Connect(token).
  Result<void> Reconnect(const std::string& token);
  wsclient::Status Status();
  // The one handler of status changes; called after each real change, on the thread that
  // made it, outside every lock.
  void SetStatusHandler(std::function<void(const wsclient::Status&)> handler);

  // Subscribes `pattern` on the bus and at the server ("*" is never sent to the server);
  // the returned function undoes it (an "unsub" frame when the pattern's last subscriber
  // leaves).
  std::function<void()> Subscribe(const std::string& pattern, Handler h);

  // The server address of the next dial; empty is ignored.
  void setBaseURL(const std::string& address);

  const std::shared_ptr<Bus>& bus() const { return bus_; }

  // The dial address: "https://" becomes "wss://", "http://" becomes "ws://", then
  // "/api/ws" is appended.
  std::string wsURL();

  struct Pump;  // one served connection's signals

 private:
  Client(std::string baseURL, std::shared_ptr<Bus> bus, Options opt);

  void run(CancelableContext stop);
  Result<std::shared_ptr<ws::Conn>> dial(const std::string& token, const Context& stop);
  bool serve(const std::shared_ptr<ws::Conn>& conn, const Context& stop);
  void readPump(const std::shared_ptr<ws::Conn>& conn, Pump& pump);
  void writePump(const std::shared_ptr<ws::Conn>& conn, Pump& pump);
  Result<void> writeFrame(ws::Conn& conn, const Frame& f);
  void sendSub(const std::string& type, std::vector<std::string> topics, bool replace);
  void sendConnectSubs(ws::Conn& conn);
  void setStatus(const wsclient::Status& s);
  void reap();

  std::mutex mu_;  // guards baseURL_, token_, conn_, runStop_, status_, onStatus_, topics_
  std::string baseURL_;
  std::string token_;
  std::shared_ptr<ws::Conn> conn_;
  std::optional<CancelableContext> runStop_;
  wsclient::Status status_ = StatusDisconnected;
  std::function<void(const wsclient::Status&)> onStatus_;
  std::map<std::string, int> topics_;

  std::shared_ptr<Bus> bus_;
  Options opt_;
  std::mutex writeMu_;  // serialises frame writes on the connection

  struct Run {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex runsMu_;  // guards runs_
  std::vector<Run> runs_;
};

}  // namespace corvanta::wsclient
