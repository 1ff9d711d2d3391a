// Serving speed of the local-file route (the media server as start-up builds it: host check,
// session and token, opened-file checks, file serving) against a bare sendfile server
// written here, which is the kernel's limit on this machine. Both serve one 200 MB file
// over keep-alive connections on 127.0.0.1 to 1, 4 and 16 clients at once, whole and in
// 1 MiB ranges; the two sides take turns round by round in one run. Prints each case's
// median throughput and ratio (the median of the rounds' ratios), then the worst ratio last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/middleware/assets/assets.h"
#include "internal/mediaserver/mediaserver.h"
#include "platform/httpserver/httpserver.h"

namespace fs = std::filesystem;
namespace hs = corvanta::httpserver;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kFileSize = 200ull << 20;
constexpr uint64_t kRange = 1ull << 20;

// ---- the bare server: one thread per connection, GET with an optional single range ----

class BareServer {
 public:
  explicit BareServer(std::string path) : path_(std::move(path)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 128);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~BareServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  // Every request opens the file afresh, as serving a file by its path must.
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      uint64_t off = 0, len = static_cast<uint64_t>(st.st_size);
      int status = 200;
      if (size_t r = head.find("Range: bytes="); r != std::string::npos) {
        unsigned long long a = 0, b = 0;
        std::sscanf(head.c_str() + r + 13, "%llu-%llu", &a, &b);
        off = a;
        len = b - a + 1;
        status = 206;
      }
      char out[256];
      int n =
          std::snprintf(out, sizeof out, "HTTP/1.1 %d %s\r\nContent-Type: video/mp4\r\nContent-Length: %llu\r\n\r\n",
                        status, status == 200 ? "OK" : "Partial Content", static_cast<unsigned long long>(len));
      ::send(c, out, static_cast<size_t>(n), MSG_NOSIGNAL);
      off_t o = static_cast<off_t>(off);
      while (len > 0) {
        ssize_t s = ::sendfile(c, fd, &o, len);
        if (s <= 0) break;
        len -= static_cast<uint64_t>(s);
      }
      ::close(fd);
    }
  }
  std::string path_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// ---- the clients ----

int connect_to(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// One request on the connection; the body is discarded in the kernel (MSG_TRUNC), so the
// client's own copying does not hide the servers' difference. Returns the body's size.
uint64_t fetch(int s, const std::string& request, std::string& pending) {
  if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::exit(2);
  char buf[8192];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) std::exit(3);
    pending.append(buf, static_cast<size_t>(n));
  }
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.1 206")) {
    std::fprintf(stderr, "unexpected answer: %s\n", head.c_str());
    std::exit(4);
  }
  size_t cl = head.find("Content-Length: ");
  uint64_t length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
  uint64_t left = length - std::min<uint64_t>(length, pending.size());
  pending.erase(0, std::min<uint64_t>(length, pending.size()));
  while (left > 0) {
    ssize_t n = ::recv(s, nullptr, static_cast<size_t>(std::min<uint64_t>(left, 1 << 30)), MSG_TRUNC);
    if (n <= 0) std::exit(5);
    left -= static_cast<uint64_t>(n);
  }
  return length;
}

struct Target {
  uint16_t port;
  std::string path_and_query;
  std::string extra_headers;
};

// Bytes per second with `clients` connections each making `requests` requests.
double run_case(const Target& t, int clients, bool ranges, int requests) {
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> threads;
  std::vector<int> socks;
  for (int i = 0; i < clients; ++i) socks.push_back(connect_to(t.port));
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937_64 rng(static_cast<uint64_t>(i) * 7919 + 1);
      std::string pending;
      for (int r = 0; r < requests; ++r) {
        std::string req = "GET " + t.path_and_query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.port) +
                          "\r\n" + t.extra_headers;
        if (ranges) {
          uint64_t off = (rng() % (kFileSize / kRange)) * kRange;
          req += "Range: bytes=" + std::to_string(off) + "-" + std::to_string(off + kRange - 1) + "\r\n";
        }
        req += "\r\n";
        bytes += fetch(socks[i], req, pending);
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (int s : socks) ::close(s);
  return static_cast<double>(bytes.load()) / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  fs::path dir = fs::temp_directory_path() / ("corvanta-serve-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "clip.mp4").string();
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(1 << 20);
    std::mt19937 rng(1);
    for (auto& c : block) c = static_cast<char>(rng());
    // The route serves only what looks like a video: an MP4 box first.
    std::memcpy(block.data(),
                "\0\0\0\x08"
                "free",
                8);
    for (uint64_t i = 0; i < kFileSize / block.size(); ++i)
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    ::close(fd);
  }

  const std::string token = "0123456789abcdef0123456789abcdef";
  namespace as = corvanta::middleware::assets;
  as::Middleware route(as::Access::cookie("http://127.0.0.1:1", "corvanta_session", "s3cret", token));
  auto media = corvanta::mediaserver::Start(route.Handler(corvanta::mediaserver::NotFound));
  if (!media) {
    std::fprintf(stderr, "media server: %s\n", media.error().what().c_str());
    return 1;
  }
  BareServer bare(file);
  Target ours{(*media)->port(), "/localassets?file=" + hs::query_escape(file) + "&token=" + token,
              "Cookie: corvanta_session=s3cret\r\n"};
  Target kernel{bare.port(), "/clip.mp4", ""};

  // Warm the page cache and both servers.
  run_case(ours, 1, false, 1);
  run_case(kernel, 1, false, 1);

  struct Case {
    const char* name;
    int clients;
    bool ranges;
    int requests;
  } cases[] = {
      {"whole file, 1 client", 1, false, 8},     {"whole file, 4 clients", 4, false, 4},
      {"whole file, 16 clients", 16, false, 2},  {"1 MiB ranges, 1 client", 1, true, 200},
      {"1 MiB ranges, 4 clients", 4, true, 100}, {"1 MiB ranges, 16 clients", 16, true, 50},
  };
  double worst = 1e9;
  for (const Case& c : cases) {
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      // Alternate which side goes first, so neither always meets a warmer machine.
      if (r % 2 == 0) {
        a.push_back(run_case(ours, c.clients, c.ranges, c.requests));
        b.push_back(run_case(kernel, c.clients, c.ranges, c.requests));
      } else {
        b.push_back(run_case(kernel, c.clients, c.ranges, c.requests));
        a.push_back(run_case(ours, c.clients, c.ranges, c.requests));
      }
    }
    // Each round's two runs follow each other closely, so their ratio sees the same load on
    // a shared machine; the median of those ratios is the figure.
    std::vector<double> ratios;
    for (size_t r = 0; r < a.size(); ++r) ratios.push_back(a[r] / b[r]);
    double ours_bps = median(a), bare_bps = median(b), ratio = median(ratios);
    worst = std::min(worst, ratio);
    std::printf("%-26s ours %7.0f MB/s  bare sendfile %7.0f MB/s  ratio %.3f\n", c.name, ours_bps / 1e6, bare_bps / 1e6,
                ratio);
    std::fflush(stdout);
  }
  (*media)->stop();
  fs::remove_all(dir);
  std::printf("worst case of ours / bare sendfile:\n");
  std::printf("ratio: %.3f\n", worst);
  return 0;
}
