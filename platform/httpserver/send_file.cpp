#include "platform/httpserver/send_file.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace corvanta::httpserver::detail {

namespace {

// Waits until the socket can take more (for sockets in non-blocking mode).
bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool write_all(int sock_fd, const char* data, size_t n, int flags = 0) {
  while (n > 0) {
    ssize_t w = ::send(sock_fd, data, n, MSG_NOSIGNAL | flags);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(sock_fd)) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Through memory: one 256 KiB buffer per serving thread, made on first need.
bool copy_range(int sock_fd, int file_fd, uint64_t offset, uint64_t length) {
  constexpr size_t kSize = 256 * 1024;
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kSize]);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, kSize));
    ssize_t n = ::pread(file_fd, buf.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!write_all(sock_fd, buf.get(), static_cast<size_t>(n))) return false;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

bool send_bytes(int sock_fd, std::string_view data, bool more) {
  return write_all(sock_fd, data.data(), data.size(), more ? MSG_MORE : 0);
}

bool send_file_range(int sock_fd, int file_fd, uint64_t offset, uint64_t length) {
  // One call moves at most about 2 GiB; larger ranges take several.
  constexpr uint64_t kChunk = 1ull << 30;
  while (length > 0) {
    off_t off = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(sock_fd, file_fd, &off, static_cast<size_t>(std::min(length, kChunk)));
    if (n > 0) {
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return false;  // the file ended before the promised length
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_writable(sock_fd)) continue;
      return false;
    }
    // The file (or the socket) cannot go through the kernel path: copy what is left.
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return copy_range(sock_fd, file_fd, offset, length);
    return false;
  }
  return true;
}

}  // namespace corvanta::httpserver::detail
