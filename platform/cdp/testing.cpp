/*
 * Records what reaches two loopback sockets, one TCP and one UDP, so a test can tell whether a
 * page got out. The constructor binds both before its thread starts; the thread then polls them
 * and stores one text line for each arrival, sending no reply. Tests read the list through hits
 * and saw, and a mutex guards it against the thread.
 */
#include "platform/cdp/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace corvanta::cdptest {

Listener::Listener() {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd, 64);
    // The port was bound as zero, so the kernel chose a free one; it is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    (type == SOCK_STREAM ? tcp_ : udp_) = fd;
    (type == SOCK_STREAM ? tcp_port : udp_port) = ntohs(a.sin_port);
  }
  thread_ = std::jthread([this](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      // The 50 ms limit lets the loop notice a stop request when nothing arrives.
      if (::poll(p, 2, 50) <= 0) continue;
      char buf[512] = {};
      if (p[0].revents) {
        int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          // A client that connects but stays silent would hold up the thread; after 1 s recv gives
          // -1, recorded as a bare "tcp ".
          timeval tv{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
          std::string first(buf, size_t(std::max<ssize_t>(n, 0)));
          record("tcp " + first.substr(0, first.find('\r')));
          ::close(c);
        }
      }
      if (p[1].revents) record("udp " + std::to_string(::recv(udp_, buf, sizeof buf, 0)) + " bytes");
    }
  });
}

Listener::~Listener() {
  // The thread must end before its descriptors are closed.
  thread_.request_stop();
  thread_.join();
  ::close(tcp_);
  ::close(udp_);
}

std::vector<std::string> Listener::hits() {
  std::lock_guard lock(mu_);
  return hits_;
}

bool Listener::saw(const std::string& prefix, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& h : hits())
      if (h.starts_with(prefix)) return true;
    // Tested after the search, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Listener::record(std::string hit) {
  std::lock_guard lock(mu_);
  hits_.push_back(std::move(hit));
}

}  // namespace corvanta::cdptest
