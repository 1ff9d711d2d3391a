// A tiny HTTP/1.1 server on 127.0.0.1 for the client's tests: keep-alive, a handler per
// request, counts of accepted connections, and handlers that may stall.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::http::testing {

struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names compare without case and the first match wins. An absent header and one with an empty
  // value both give an empty string; has() tells them apart.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  bool has(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int stall_ms = 0;  // wait this long before answering
};

// The handler runs on each connection's own thread, several at once, never under the lock.
// port, url, connections and seen may be called from any thread and return at once; the
// destructor blocks until the accept thread and every connection thread have ended (it cuts
// the connections and the stalls short).
class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TestServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroing the address leaves sin_port at 0, so the kernel picks a free port at bind.
    // getsockname then reads the chosen port back for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the descriptor is listening and every member, including those declared
    // below acceptor_, is already constructed.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    // Set before the listener is shut down: accept_loop treats a failed accept as a reason to
    // retry unless it sees this flag.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Once the accept thread has ended, nothing adds to conns_ or workers_ any more, so the steps
    // below see every connection.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      // The threads are moved out under the lock but joined outside it. A worker may still need
      // mu_ to record its request in serve(), and joining while holding it would deadlock.
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    // The descriptors are closed only here, after the joins. serve() returns without closing, so
    // no number in conns_ can be reused by another socket while shutdown may still be called on
    // it.
    for (int c : conns_) ::close(c);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return accepted_; }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lk(mu_);
      // The descriptor and its thread are recorded under one lock, before serve() can add to
      // seen_.
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Appends whatever one recv delivers, up to 64 KiB. False means the peer closed, the destructor
  // cut the socket or an error occurred; serve() then gives up the connection.
  static bool read_more(int c, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // Runs one connection until it ends. buf outlives each request: bytes received past the current
  // one stay in it and start the next, so pipelined requests work.
  void serve(int c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(c, buf)) return;
      SeenRequest r;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // The target lies between the first and the last space. For "GET /a HTTP/1.1" sp1 is 3 and
      // sp2 is 6, so two characters from position 4 give "/a".
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      r.method = first.substr(0, sp1);
      r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // A head without header fields has no line break left, since the closing blank line was cut
      // off. Starting at the end then skips the loop.
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // The last field has no line break of its own within head, so it runs to the end.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          r.headers.emplace_back(line.substr(0, colon), v);
        }
        pos = e + 2;
      }
      if (auto cl = r.header("Content-Length"); !cl.empty()) {
        size_t n = std::stoull(cl);
        while (buf.size() < n)
          if (!read_more(c, buf)) return;
        r.body = buf.substr(0, n);
        buf.erase(0, n);
      } else if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
        for (;;) {
          size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos)
            if (!read_more(c, buf)) return;
          size_t n = std::stoull(buf.substr(0, le), nullptr, 16);
          // Waits for the size line, its line break, the data and the line break after it. For
          // "5", CRLF, "hello", CRLF, le is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed and the data
          // starts at 3. The closing chunk of size 0 passes through the same steps and adds
          // nothing.
          while (buf.size() < le + 2 + n + 2)
            if (!read_more(c, buf)) return;
          r.body += buf.substr(le + 2, n);
          buf.erase(0, le + 2 + n + 2);
          if (n == 0) break;
        }
      }
      {
        std::lock_guard lk(mu_);
        // Recorded before the handler runs, so a test can see a request whose answer is still
        // stalled.
        seen_.push_back(r);
      }
      Reply rep = handler_(r);
      if (rep.stall_ms > 0) {
        // Sleeps in slices of 10 ms, so 250 makes 25 of them. Checking stop_ before each lets the
        // destructor end a long stall within about one slice.
        for (int i = 0; i < rep.stall_ms / 10 && !stop_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
      // A Content-Length from the handler is sent as given, and only a reply without one gets the
      // body's real size.
      bool has_len = false;
      for (const auto& [k, v] : rep.headers) {
        out += k + ": " + v + "\r\n";
        if (strcasecmp(k.c_str(), "Content-Length") == 0) has_len = true;
      }
      if (!has_len) out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
      out += "\r\n";
      // A HEAD answer keeps its Content-Length but carries no body; the client would otherwise
      // take those bytes for the next response.
      if (r.method != "HEAD") out += rep.body;
      size_t off = 0;
      while (off < out.size()) {
        // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards conns_, workers_ and seen_
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace corvanta::http::testing
