// The websocket client's frames: a loopback peer answers the client's handshake properly and
// then sends the input as frames (first byte even), or sends the input as its whole answer,
// handshake included (first byte odd). The client reads messages until the connection ends.
#include <openssl/sha.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "fuzz/loopback.h"
#include "platform/ws/ws.h"

using namespace corvanta;

namespace {

int listener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string accept_key(std::string_view request) {
  const std::string_view name = "Sec-WebSocket-Key: ";
  size_t at = request.find(name);
  if (at == std::string_view::npos) return "";
  at += name.size();
  std::string key(request.substr(at, request.find("\r\n", at) - at));
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The peer: one thread serving one connection per input, the input handed over under a lock.
class Peer {
 public:
  Peer() : fd_(listener(port_)), thread_([this] { loop(); }) {}
  uint16_t port() const { return port_; }
  void expect(std::string_view input, bool whole_answer) {
    std::lock_guard lk(mu_);
    input_.assign(input);
    whole_answer_ = whole_answer;
    done_ = false;
  }
  void wait_done() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return done_; })) std::abort();
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string answer;
      {
        std::lock_guard lk(mu_);
        std::string request = fuzzing::read_answer(c, std::chrono::seconds(5), "\r\n\r\n");
        if (!whole_answer_)
          answer =
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
              accept_key(request) + "\r\n\r\n";
        answer += input_;
      }
      fuzzing::send_all(c, answer);
      ::shutdown(c, SHUT_WR);
      (void)fuzzing::read_answer(c, std::chrono::seconds(5));
      fuzzing::close_at_once(c);
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    }
  }
  uint16_t port_ = 0;
  int fd_;
  std::mutex mu_;  // guards input_, whole_answer_, done_
  std::condition_variable cv_;
  std::string input_;
  bool whole_answer_ = false;
  bool done_ = true;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Peer* peer = new Peer;
  peer->expect(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] & 1);

  ws::DialOptions opts;
  opts.handshake_timeout = std::chrono::seconds(5);
  auto conn = ws::Conn::dial("ws://127.0.0.1:" + std::to_string(peer->port()) + "/events", opts);
  if (conn) {
    (*conn)->set_read_limit(1 << 16);
    (*conn)->set_read_deadline(ws::Clock::now() + std::chrono::seconds(5));
    while ((*conn)->read()) {
    }
    (*conn)->close();
  }
  // The next input's connection must find the peer free.
  peer->wait_done();
  return 0;
}
