// A websocket client connection over ws:// and wss:// (TLS with the system's trust store
// and host-name check): a handshake with extra request headers, text and binary messages,
// protocol-level pings answered automatically, a read limit, and read and write deadlines
// in the manner of Go's websocket libraries (a passed deadline breaks the connection).
// Used by the backend's event channel and by the DevTools-protocol client. The network
// library stays inside ws.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvanta::ws {

using Clock = std::chrono::steady_clock;

struct DialOptions {
  // Extra request headers of the handshake ("Authorization", "Origin", ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // Bound of the whole dial: name lookup, connect, TLS and websocket handshakes.
  std::chrono::milliseconds handshake_timeout{10000};
  // Ends the dial early when cancelled.
  Context ctx;
};

struct Message {
  std::string data;
  bool binary = false;
};

// The HTTP status with which the server refused the handshake (401, 500, ...), or 0 when
// the error is not a refused handshake.
int handshake_status(const Error& err);

// Sentinel of a read or write that ran past its deadline.
const Error& ErrDeadline();
// Sentinel of any operation on a connection that was closed (by either side).
const Error& ErrClosed();

// One open connection. read() is for one reader thread at a time; writes may come from any
// thread (they are serialised); close() and the setters may be called from any thread.
class Conn {
 public:
  // Opens `url` ("ws://host:port/path?query" or "wss://..."); blocks until the handshake
  // is done or has failed.
  static Result<std::unique_ptr<Conn>> dial(const std::string& url, const DialOptions& opts = {});

  ~Conn();  // close()
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Blocks until the next message arrives; fails when the connection ends, the message is
  // longer than the read limit, or the read deadline passes (the connection is then broken).
  // Protocol-level pings met on the way are answered with a pong carrying their payload.
  Result<Message> read();

  // Sends one message, bounded by the write deadline.
  Result<void> write_text(std::string_view text);
  Result<void> write_binary(std::string_view data);
  // Protocol-level ping (payload up to 125 bytes), bounded by the write deadline.
  Result<void> ping(std::string_view payload = {});

  // Largest message read() accepts, in bytes (default 16 MiB).
  void set_read_limit(uint64_t bytes);
  // Deadlines of later (and of a pending) read and of writes; Clock::time_point{} = none.
  void set_read_deadline(Clock::time_point t);
  void set_write_deadline(Clock::time_point t);
  // Called with the payload of every protocol-level ping or pong, on the connection's I/O
  // thread while a read() is pending: the function must not block (setting a deadline is fine).
  void on_ping(std::function<void(const std::string& payload)> fn);
  void on_pong(std::function<void(const std::string& payload)> fn);

  // Sends a close frame (bounded by the write deadline), then ends the connection.
  void close_with(uint16_t code, std::string_view reason = {});
  // Ends the connection at once; a blocked read() or write returns with ErrClosed.
  void close();

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::ws
