/*
 * Client side for exercising an HTTP and websocket server on the loopback address, with counts of
 * a process's descriptors and threads. Whole requests go through libcurl in fetch, while
 * raw_exchange, StalledClients and WsClient write their own bytes to plain sockets and so can send
 * what a well-behaved client would not. WsClient keeps one receive buffer for the handshake and
 * the frames after it: fill adds bytes, connect and read_frame take them off the front.
 * DescriptorLimit and the stalled clients change the descriptor limit of the calling process
 * itself.
 */
#include "platform/httpserver/testing.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/ascii.h"

namespace corvanta::httptest {

namespace {

// curl_global_init must run once, before the first easy handle is made; call_once also holds back
// other threads calling fetch until it is done.
std::once_flag g_curl_init;

// libcurl hands over a body in pieces, so they are appended. Returning anything but size * n would
// make it abort the transfer.
size_t on_body(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Gets one header line per call, the status line and the closing blank line included. The bytes
// are not null-terminated, so the length decides where the line ends.
size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Reply*>(ud);
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a new response (after 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    // "Content-Length: 5" is stored as "Content-Length" and "5". The blank line has no colon and
    // adds nothing.
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r->headers.emplace_back(line.substr(0, colon), v);
  }
  return size * n;
}

// Returns a blocking socket that the caller must close, or -1.
int connect_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so it goes on from the offset. MSG_NOSIGNAL turns a write
// to a closed peer into a false result instead of a SIGPIPE that would end the process.
bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The first match wins, whatever its case; a missing header and an empty one look alike.
std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::equal_fold(k, name)) return v;
  return {};
}

// An HTTP error such as 404 or 503 is still a finished exchange and arrives in status; error is
// filled only when the transfer itself failed.
Reply fetch(const Call& call) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps a proxy set in the environment from getting between the client and the server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  FILE* upload = nullptr;
  if (call.method == "HEAD") {
    // Without this libcurl would wait for the body that the response's Content-Length announces
    // but a HEAD never delivers.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!call.upload_file.empty()) {
    upload = std::fopen(call.upload_file.c_str(), "rb");
    std::fseek(upload, 0, SEEK_END);
    long size = std::ftell(upload);
    std::fseek(upload, 0, SEEK_SET);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READDATA, upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    // CURLOPT_UPLOAD alone would send PUT; this replaces only the method word.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method != "GET" || !call.body.empty()) {
    // libcurl keeps the pointer, not a copy, so call must outlive the transfer. The explicit size
    // lets zero bytes through and gives an empty POST a length of 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  curl_slist* hs = nullptr;
  for (const std::string& h : call.headers) hs = curl_slist_append(hs, h.c_str());
  if (hs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    r.status = static_cast<int>(code);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  if (hs) curl_slist_free_all(hs);
  if (upload) std::fclose(upload);
  curl_easy_cleanup(c);
  return r;
}

// Collects the answer until the server closes or stays silent for idle. The wait starts anew with
// each piece, so a kept-alive connection costs one idle period after its last byte.
std::string raw_exchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds idle) {
  int fd = connect_local(port);
  if (fd < 0) return {};
  send_all(fd, bytes);
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---- stalled clients ----

StalledClients::StalledClients(uint16_t port, int n, const std::string& sent) {
  // Many clients may need more descriptors than the soft limit grants, so it is raised to the hard
  // one; the raise outlasts this object.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  for (int i = 0; i < n; ++i) {
    int fd = connect_local(port);
    // Stops at the first failed connect, so fewer than n clients may be held.
    if (fd < 0) break;
    send_all(fd, sent);
    fds_.push_back(fd);
  }
}

StalledClients::~StalledClients() {
  for (int fd : fds_) ::close(fd);
}

// MSG_PEEK leaves the data in place, so repeated calls count the same client again. Only a
// connection that is open and silent (EAGAIN) is not counted.
int StalledClients::closed_by_server() const {
  int n = 0;
  for (int fd : fds_) {
    char c;
    ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      ++n;
    else if (r > 0)
      ++n;  // an answer (503) is a refusal too
  }
  return n;
}

// Announces 100000 bytes but carries one, so the server is left waiting for the other 99999. Each
// header is given without its line end.
std::string slow_body_head(const std::string& path, uint16_t port, const std::vector<std::string>& headers) {
  std::string head =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 100000\r\n";
  for (const std::string& h : headers) head += h + "\r\n";
  return head + "\r\nA";
}

// Lowers only the soft limit: an unprivileged process could not raise the hard one again.
// Descriptors already open stay usable, even those numbered above n.
DescriptorLimit::DescriptorLimit(unsigned n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  before_ = rl.rlim_cur;
  rl.rlim_cur = n;
  changed_ = ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  rlimit rl{};
  if (!changed_ || ::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = before_;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Counts the entries of /proc/<pid>/fd and /proc/<pid>/task. Errors end a count instead of
// throwing, as when the process has gone. For the calling process the descriptor count includes
// the one that reads the directory.
ProcessFigures process_figures(int pid) {
  ProcessFigures f;
  std::error_code ec;
  std::string base = "/proc/" + std::to_string(pid);
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++f.descriptors;
  for (auto it = std::filesystem::directory_iterator(base + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++f.threads;
  return f;
}

// Returns the last figures whether or not the release happened in time, so the caller has to
// compare them with idle, which must be taken before the load.
ProcessFigures wait_until_released(int pid, const ProcessFigures& idle,
                                   const std::vector<const StalledClients*>& stalled, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  ProcessFigures now;
  for (;;) {
    now = process_figures(pid);
    bool all_closed = true;
    for (const StalledClients* s : stalled) all_closed &= s->closed_by_server() == s->opened();
    if (all_closed && now.descriptors <= idle.descriptors && now.threads <= idle.threads) break;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return now;
}

// ---- WsClient ----

WsClient::~WsClient() { disconnect(); }

// The -1 also tells read_frame that the connection is gone rather than slow.
void WsClient::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Returns the status of whatever answer came, 101 or a refusal, and 0 when no complete response
// head arrived within five seconds.
int WsClient::connect(uint16_t port, const std::string& target, const std::vector<std::string>& headers) {
  disconnect();
  buf_.clear();
  response_.clear();
  fd_ = connect_local(port);
  if (fd_ < 0) return 0;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  req += "\r\n";
  if (!send_all(fd_, req)) return 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (buf_.find("\r\n\r\n") == std::string::npos) {
    // Asking for one byte more than is held means waiting for any new data.
    if (!fill(buf_.size() + 1, deadline)) return 0;
  }
  size_t end = buf_.find("\r\n\r\n") + 4;
  response_ = buf_.substr(0, end);
  // Frames sent right behind the 101 may already be in the buffer; they stay there for read_frame.
  buf_.erase(0, end);
  int status = 0;
  std::sscanf(response_.c_str(), "HTTP/1.%*d %d", &status);
  return status;
}

// Succeeds once buf_ holds at least n bytes, possibly more. A timeout keeps the connection and the
// partial data; a close or receive error disconnects.
bool WsClient::fill(size_t n, std::chrono::steady_clock::time_point deadline) {
  char tmp[65536];
  while (buf_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got <= 0) {
      disconnect();
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(got));
  }
  return true;
}

// Sends one final, masked frame, as RFC 6455 demands of clients. The length takes the shortest
// form: 5 bytes of text start 81 85, while 300 bytes start 81 FE 01 2C, where FE is the mask bit
// with 126 and 012C is 300.
bool WsClient::send_frame(int opcode, const std::string& payload) {
  if (fd_ < 0) return false;
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    // Eight bytes, highest first: 65536 becomes 00 00 00 00 00 01 00 00.
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rng() & 0xFF);
  f.append(mask, 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return send_all(fd_, f);
}

bool WsClient::send_text(const std::string& text) { return send_frame(1, text); }
bool WsClient::send_ping(const std::string& payload) { return send_frame(9, payload); }
bool WsClient::send_pong(const std::string& payload) { return send_frame(10, payload); }
bool WsClient::send_close(uint16_t code) {
  std::string p;
  // The code goes highest byte first: 1000 is sent as 03 E8. The socket stays open, so the
  // server's answer can still be read.
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return send_frame(8, p);
}

// Opcode -1 means the time ran out, -2 that the connection is gone. Nothing leaves buf_ until the
// whole frame is there, so a call after a timeout resumes the same frame, and frames already
// buffered are still returned after a disconnect.
WsClient::Frame WsClient::read_frame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Frame out;
  if (!fill(2, deadline)) {
    out.opcode = fd_ < 0 ? -2 : -1;
    return out;
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(buf_[i]); };
  int opcode = b(0) & 0x0F;
  // Drops the mask bit; the payload is taken as unmasked, as servers send it.
  uint64_t len = b(1) & 0x7F;
  size_t head = 2;
  if (len == 126) {
    if (!fill(4, deadline)) return {fd_ < 0 ? -2 : -1, {}};
    len = (uint64_t(b(2)) << 8) | b(3);
    head = 4;
  } else if (len == 127) {
    if (!fill(10, deadline)) return {fd_ < 0 ? -2 : -1, {}};
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + static_cast<size_t>(i));
    head = 10;
  }
  // A large frame is read into room made once, and handed over without a copy when nothing
  // follows it yet.
  if (len < (uint64_t{1} << 30)) buf_.reserve(head + len);
  if (!fill(head + len, deadline)) return {fd_ < 0 ? -2 : -1, {}};
  out.opcode = opcode;
  // Nothing follows the frame, so the buffer itself becomes the payload and a fresh one takes its
  // place.
  if (buf_.size() == head + len) {
    out.payload = std::move(buf_);
    out.payload.erase(0, head);
    buf_ = std::string();
  } else {
    out.payload = buf_.substr(head, len);
    buf_.erase(0, head + len);
  }
  return out;
}

// One deadline covers all frames, so a stream of pings cannot prolong the wait. Pings are answered
// on the way, other non-text frames are dropped, and a close, a timeout or a lost connection gives
// nullopt.
std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Frame f = read_frame(left);
    if (f.opcode == 1) return f.payload;
    if (f.opcode == 9) {
      send_pong(f.payload);
      continue;
    }
    if (f.opcode < 0 || f.opcode == 8) return std::nullopt;
  }
}

}  // namespace corvanta::httptest
