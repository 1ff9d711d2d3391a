// Clients for tests of servers on 127.0.0.1: HTTP through libcurl (a real client with its
// own framing), and a plain-socket websocket client that shows every frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::httptest {

struct Reply {
  int status = 0;     // 0 when the exchange failed
  std::string error;  // libcurl's text when it failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // first value, case-insensitive
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string upload_file;  // send this file as the body (streamed)
  long timeout_ms = 20000;
};

Reply fetch(const Call& call);
inline Reply get(const std::string& url, std::vector<std::string> headers = {}) {
  return fetch({"GET", url, std::move(headers), {}, {}, 20000});
}
inline Reply post(const std::string& url, std::string body, std::vector<std::string> headers = {}) {
  return fetch({"POST", url, std::move(headers), std::move(body), {}, 20000});
}

// Sends raw bytes on one connection and returns everything read until the server closes or
// `idle` passes without data.
std::string raw_exchange(uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds idle = std::chrono::milliseconds(1500));

// Connections that send half a request head and then nothing: what a stranger does to hold
// a server's slots. Closed when the object goes.
class StalledClients {
 public:
  // Opens `n` connections to 127.0.0.1:port (raising this process's descriptor limit as
  // far as it may); fewer when connecting fails. Each sends `sent` and then nothing; the
  // default is half a request head.
  StalledClients(uint16_t port, int n, const std::string& sent = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  ~StalledClients();
  StalledClients(const StalledClients&) = delete;
  StalledClients& operator=(const StalledClients&) = delete;
  int opened() const { return int(fds_.size()); }
  // How many the server has closed by now.
  int closed_by_server() const;

 private:
  std::vector<int> fds_;
};

// A head that announces a body and the first byte of it: what a stranger sends to hold a
// slot while the body trickles in.
std::string slow_body_head(const std::string& path, uint16_t port, const std::vector<std::string>& headers = {});

// Lowers this process's soft descriptor limit to `n` while it lives (a server started
// meanwhile sizes its automatic connection bound from it), then restores it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(unsigned n);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  unsigned long before_ = 0;
  bool changed_ = false;
};

// Figures of a running process from /proc: open descriptors and threads.
struct ProcessFigures {
  int descriptors = 0;
  int threads = 0;
};
ProcessFigures process_figures(int pid);
// Waits at most `limit` until the server closed every connection of `stalled` and the
// process `pid` is back to (or below) its `idle` figures; the figures seen last.
ProcessFigures wait_until_released(int pid, const ProcessFigures& idle,
                                   const std::vector<const StalledClients*>& stalled, std::chrono::milliseconds limit);

class WsClient {
 public:
  WsClient() = default;
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens "ws://127.0.0.1:port/target" with extra header lines; the HTTP status of the
  // handshake answer (101 on success), or 0 when no answer came.
  int connect(uint16_t port, const std::string& target, const std::vector<std::string>& headers = {});
  const std::string& handshake_response() const { return response_; }

  bool send_text(const std::string& text);
  bool send_ping(const std::string& payload = {});
  bool send_pong(const std::string& payload = {});
  bool send_close(uint16_t code = 1000);

  struct Frame {
    int opcode = -1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong; -1 time-out, -2 closed
    std::string payload;
  };
  // The next frame as it comes.
  Frame read_frame(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // The next text message; pings are answered on the way. Empty optional on time-out or close.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  void disconnect();

 private:
  bool send_frame(int opcode, const std::string& payload);
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string response_;
  std::string buf_;
};

}  // namespace corvanta::httptest
