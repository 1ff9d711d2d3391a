/*
 * Runs a Chromium browser as a child process and drives it with DevTools messages, JSON texts each
 * ended by a NUL byte, over a socket pair. A caller registers a numbered slot, writes its command
 * and sleeps; the browser's reader thread fills the slot, counts events and answers paused
 * requests. Browser and tabs share one mutex-guarded state object, so a tab can outlive the
 * browser handle and then gets errors. Confinement has to come before navigation, because requests
 * are not paused until then. The temporary profile stays locked until shutdown deletes it, and a
 * separate clean-up removes those left behind.
 */
#include "platform/cdp/cdp.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/gofmt.h"
#include "platform/process/process.h"

namespace corvanta::cdp {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Screenshots of 1080×1920 frames are several megabytes of base64.
constexpr size_t kReadLimit = size_t(256) << 20;
// A message the browser does not take within this time fails (a browser that hangs).
constexpr auto kWriteLimit = 10s;
// launch() names its folders with this prefix and remove_stale_profiles() looks for it, so both
// have to keep using the same one.
constexpr std::string_view kProfilePrefix = "corvanta-browser-";

std::string scheme_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(url.substr(0, colon));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns -1 for a character that is no hex digit, which lets the caller tell it from a real 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string file_url_path(std::string_view url) {
  if (scheme_of(url) != "file") return {};
  // Skips the five characters of "file:"; the scheme check above has already proved they are
  // there.
  std::string_view rest = url.substr(5);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return {};
  rest.remove_prefix(slash);
  // The query and fragment are cut off before decoding, so an escaped "%3F" or "%23" stays part of
  // the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      // An escape needs two more characters: in "/a%4" the percent sign is at index 2 of 4, so 2 +
      // 2 reaches the end and the URL is refused.
      if (i + 2 >= rest.size()) return {};
      int hi = hex_value(rest[i + 1]), lo = hex_value(rest[i + 2]);
      if (hi < 0 || lo < 0) return {};
      c = char(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so "%00" and "%0A" are refused like the raw bytes; a NUL would end
    // the path early in system calls.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
    path += c;
  }
  return path;
}

namespace {

// An absolute path with "." and ".." resolved and symbolic links followed as far as the
// path exists.
std::string resolved(const std::string& path) {
  // A path that cannot be examined on disk still gets its dots resolved, by text alone, so callers
  // have something to compare.
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path).lexically_normal(), ec);
  if (ec) return fs::path(path).lexically_normal().string();
  return p.string();
}

// Compares whole path components: root "/tmp/job" admits "/tmp/job/a.png" but not
// "/tmp/job2/a.png". Both sides must already be resolved, and a root other than "/" must have no
// trailing slash.
bool inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Sends one whole message on a non-blocking socket; bounded, never raises SIGPIPE.
Result<void> send_all(int fd, std::string_view data) {
  // One deadline covers the whole message, however many partial sends it takes.
  auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket buffer is full: wait for room, but no longer than the time left. The result of
    // poll needs no check, since the next send and the deadline decide what happens.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(ErrBrowserClosed());
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, int(left.count()));
      continue;
    }
    return fail(ErrBrowserClosed());
  }
  return {};
}

// Profiles named on the command line of a live process (a browser of ours, or of another
// run of the program).
std::set<std::string> profiles_in_use() {
  // Arguments in /proc/<pid>/cmdline are separated by NUL bytes, hence the delimiter below. A
  // process that ends meanwhile or cannot be read adds nothing, and without /proc the set is
  // empty.
  std::set<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const std::string flag = "--user-data-dir=";
  while (dirent* e = ::readdir(proc)) {
    // Process folders have numeric names; the other entries of /proc are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0'))
      if (arg.starts_with(flag)) out.insert(arg.substr(flag.size()));
  }
  ::closedir(proc);
  return out;
}

// The browser keeps the socket that makes it the profile's only instance in a folder of its
// own in the temporary folder ("org.chromium.Chromium.XXXXXX"), which the profile's
// "SingletonSocket" link names; a browser killed outright leaves it behind. It goes with the
// profile: only a folder of ours, directly in the temporary folder.
void remove_singleton_folder(const std::string& profile) {
  std::error_code ec;
  // Reads the link's text without following it, so this works even when the socket itself is gone.
  const fs::path socket = fs::read_symlink(fs::path(profile) / "SingletonSocket", ec);
  if (ec) return;
  const fs::path dir = socket.parent_path();
  const fs::path tmp = fs::temp_directory_path(ec);
  // The parent is compared as a file system object rather than as text, so a temporary folder
  // reached through a symbolic link still matches.
  if (ec || !dir.filename().string().starts_with("org.chromium.") || !fs::equivalent(dir.parent_path(), tmp, ec))
    return;
  // lstat does not follow links, so a link with a matching name is refused instead of having its
  // target's contents deleted.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  fs::remove_all(dir, ec);
}

}  // namespace

// One shared object for the whole program, so callers can recognise this failure with is() even
// when it is wrapped in another error.
const Error& ErrBrowserClosed() {
  static const Error e = Error::sentinel("浏览器已关闭");
  return e;
}

namespace detail {

// Decides whether a confined page may fetch a URL. Data and blob URLs pass without touching the
// disk, other schemes except file are refused, and an empty list of roots refuses every file.
bool may_load(std::string_view url, const std::vector<std::string>& readable) {
  std::string s = scheme_of(url);
  if (s == "data" || s == "blob") return true;
  if (s != "file") return false;
  std::string path = file_url_path(url);
  if (path.empty() || path[0] != '/') return false;
  // Links are followed before the comparison, so a link inside a permitted folder that points
  // outside it is judged by its target.
  std::string real = resolved(path);
  for (const std::string& root : readable)
    if (inside(real, root)) return true;
  return false;
}

}  // namespace detail

// State shared by a Browser, its tabs and the reader thread. `mu` and `write_mu` are separate so
// that a slow write does not stop the reader from delivering answers.
struct Browser::Impl : std::enable_shared_from_this<Browser::Impl> {
  std::unique_ptr<process::Child> child;
  int sock = -1;          // our end of the DevTools pipe (non-blocking)
  int stop_fd = -1;       // eventfd: ends the reader
  int profile_lock = -1;  // the profile folder, flock()ed while the browser lives
  std::string profile_dir;
  std::thread reader;

  std::mutex write_mu;  // one message at a time on `sock`

  std::mutex mu;  // guards every member below
  std::condition_variable_any cv;
  // Starts at 1 because id 0 marks the reader's own replies to paused requests, which nobody waits
  // for.
  int64_t next_id = 1;
  // An entry without a value is a call still waiting; the reader fills it and the calling thread
  // removes it.
  std::map<int64_t, std::optional<Result<json::Value>>> pending;
  // Events seen per session and method, counted so that waiters can tell a new one apart.
  std::map<std::pair<std::string, std::string>, uint64_t> event_counts;
  // Confined sessions and what each may read; their paused requests are answered on the
  // reader thread.
  std::map<std::string, std::vector<std::string>> readable;
  // `broken` is set when the reader ends, `closed` by shutdown; either one makes new calls fail at
  // once.
  bool broken = false;
  bool closed = false;

  ~Impl() {
    // remove_profile() has normally closed the lock by now and set it to -1, so it is skipped
    // here.
    for (int* fd : {&sock, &stop_fd, &profile_lock})
      if (*fd >= 0) ::close(*fd);
  }

  // The lock is held for the entire send, because a message may need several partial sends and two
  // of them must not mix.
  Result<void> write_message(const std::string& text) {
    std::lock_guard lock(write_mu);
    std::string framed = text;
    framed += '\0';
    return send_all(sock, framed);
  }

  void read_loop() {
    std::string buf;
    size_t scanned = 0;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      // Waits without a timeout; shutdown wakes the thread through stop_fd.
      pollfd p[2] = {{sock, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      ssize_t n = ::recv(sock, chunk.data(), chunk.size(), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      buf.append(chunk.data(), size_t(n));
      // `scanned` is where the search for the NUL resumes, so a large message arriving in pieces
      // is not searched again from its start. With "ab\0cd", "ab" is dispatched, "cd" stays and
      // `scanned` becomes 2; when "e\0" follows, the search starts at "e" and "cde" is dispatched.
      size_t start = 0;
      for (size_t end; (end = buf.find('\0', scanned)) != std::string::npos; scanned = start) {
        dispatch(std::string_view(buf).substr(start, end - start));
        start = end + 1;
      }
      buf.erase(0, start);
      scanned = buf.size();
      // Finished messages are already cut out, so the 256 MiB limit applies to the one still
      // incomplete.
      if (buf.size() > kReadLimit) break;
    }
    // However the loop ended, waiting calls must be released or they would sleep until their own
    // timeout. Answers that already arrived are kept.
    std::lock_guard lock(mu);
    broken = true;
    for (auto& [id, slot] : pending)
      if (!slot) slot = fail(ErrBrowserClosed());
    cv.notify_all();
  }

  void dispatch(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return;
    if (const json::Value* id = v->find("id")) {
      int64_t n = id->as_int().value_or(-1);
      std::lock_guard lock(mu);
      // No slot means the caller has given up, or this answers one of the id 0 replies; both are
      // dropped.
      auto it = pending.find(n);
      if (it == pending.end()) return;
      if (const json::Value* err = v->find("error"))
        it->second = fail(Error(err->get_string("message")));
      else if (const json::Value* res = v->find("result"))
        it->second = *res;
      else
        it->second = json::Value::object();
      cv.notify_all();
      return;
    }
    std::string method = v->get_string("method");
    std::string session = v->get_string("sessionId");
    // Runs before `mu` is taken, because handle_paused() locks it itself and a std::mutex cannot
    // be locked twice by one thread.
    if (method == "Fetch.requestPaused") handle_paused(session, *v);
    std::lock_guard lock(mu);
    ++event_counts[{session, method}];
    cv.notify_all();
  }

  // Answers a paused request without waiting for the reply (this is the reader thread).
  void handle_paused(const std::string& session, const json::Value& ev) {
    const json::Value* params = ev.find("params");
    if (!params) return;
    std::string request_id = params->get_string("requestId");
    std::string url;
    if (const json::Value* req = params->find("request")) url = req->get_string("url");
    std::vector<std::string> roots;
    {
      // The roots are copied so that resolving paths on disk and writing the reply happen without
      // `mu`. A session without an entry gets no roots, so it may load data and blob URLs but no
      // file.
      std::lock_guard lock(mu);
      if (auto it = readable.find(session); it != readable.end()) roots = it->second;
    }
    bool allowed = detail::may_load(url, roots);
    json::Value cmd = json::Value::object();
    cmd.set("id", json::Value(int64_t(0)));
    cmd.set("sessionId", session);
    if (allowed) {
      cmd.set("method", "Fetch.continueRequest");
      cmd.set("params", json::Value::object({{"requestId", request_id}}));
    } else {
      cmd.set("method", "Fetch.failRequest");
      cmd.set("params", json::Value::object({{"requestId", request_id}, {"errorReason", "BlockedByClient"}}));
    }
    (void)write_message(cmd.dump());
  }

  // Sends one command and waits for its answer. An empty session addresses the browser itself, and
  // a zero or negative timeout means no deadline, leaving the context or the end of the pipe to
  // stop the wait.
  Result<json::Value> call(const std::string& session, std::string_view method, json::Value params, const Context& ctx,
                           std::chrono::milliseconds timeout) {
    int64_t id;
    {
      std::lock_guard lock(mu);
      // Checked under the same lock that registers the slot. The reader sets `broken` and fails
      // the open slots in one locked step, so a call is either refused here or released there.
      if (broken || closed) return fail(ErrBrowserClosed());
      id = next_id++;
      // The slot has to exist before the command is sent, or a quick answer would find no entry
      // and be lost.
      pending[id];
    }
    json::Value cmd = json::Value::object();
    cmd.set("id", json::Value(id));
    cmd.set("method", std::string(method));
    cmd.set("params", params.is_null() ? json::Value::object() : std::move(params));
    if (!session.empty()) cmd.set("sessionId", session);
    if (auto w = write_message(cmd.dump()); !w) {
      std::lock_guard lock(mu);
      pending.erase(id);
      return fail(Error::wrap(sprintf("发送 %s 失败", std::string(method)), {w.error()}));
    }
    auto deadline =
        timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
    std::unique_lock lock(mu);
    auto ready = [&] { return pending[id].has_value(); };
    std::stop_token st = ctx.stop_token();
    // The result is the predicate's value, so an answer that arrives just as the time runs out
    // still counts.
    bool got = cv.wait_until(lock, st, deadline, ready);
    Result<json::Value> out = fail(ErrDeadlineExceeded());
    if (got) {
      out = std::move(*pending[id]);
    } else if (ctx.done()) {
      out = fail(*ctx.err());
    } else {
      out = fail(Error::wrap(sprintf("%s 超时", std::string(method)), {ErrDeadlineExceeded()}));
    }
    pending.erase(id);
    return out;
  }

  // Taken before the action that triggers the event, then handed to wait_event() as `seen`.
  uint64_t event_count(const std::string& session, const std::string& method) {
    std::lock_guard lock(mu);
    return event_counts[{session, method}];
  }

  // Waits until the count of the event passes `seen`.
  Result<void> wait_event(const std::string& session, const std::string& method, uint64_t seen, const Context& ctx) {
    std::unique_lock lock(mu);
    // There is no time limit here beyond the context; a broken pipe also ends the wait.
    bool got = cv.wait(lock, ctx.stop_token(), [&] { return broken || event_counts[{session, method}] > seen; });
    if (!got) return fail(*ctx.err());
    // An event counted before the pipe broke still counts as success.
    if (event_counts[{session, method}] <= seen) return fail(ErrBrowserClosed());
    return {};
  }

  // A second caller blocks until the first shutdown has finished, so the browser and its profile
  // have been dealt with when any close() returns.
  std::once_flag shutdown_once;
  void shutdown() {
    std::call_once(shutdown_once, [this] { shutdown_now(); });
  }
  // The order matters: the polite request needs the reader running and `closed` still false, and
  // the profile is deleted after the process has ended. The browser gets up to 3 seconds to answer
  // and 5 to exit before it is killed.
  void shutdown_now() {
    if (sock >= 0 && !broken_now()) (void)call("", "Browser.close", json::Value::object(), Context{}, 3000ms);
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    if (child) {
      if (!child->wait_for(5000ms)) {
        child->kill();
        (void)child->wait();
      }
    }
    // Makes stop_fd readable, which ends the reader's poll even if the socket stays silent.
    if (stop_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
    }
    if (reader.joinable()) reader.join();
    remove_profile();
  }

  void remove_profile() {
    // Helper processes of the browser may still write into the profile while they end, so a
    // removal that leaves something behind is tried again briefly.
    if (!profile_dir.empty()) remove_singleton_folder(profile_dir);
    // At most ten tries, 100 ms apart, so about one second before the folder is left to
    // remove_stale_profiles().
    for (int attempt = 0; !profile_dir.empty() && attempt < 10; ++attempt) {
      std::error_code ec;
      fs::remove_all(profile_dir, ec);
      if (!fs::exists(profile_dir, ec)) break;
      std::this_thread::sleep_for(100ms);
    }
    if (profile_lock >= 0) ::close(profile_lock);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another file.
    profile_lock = -1;
  }

  bool broken_now() {
    std::lock_guard lock(mu);
    return broken;
  }
};

namespace {

// Every launched browser until it is closed, for close_all().
std::mutex live_mu;  // guards live
// Weak pointers, so the list does not keep a browser's state alive.
std::vector<std::weak_ptr<Browser::Impl>> live;

void remember(const std::shared_ptr<Browser::Impl>& impl) {
  std::lock_guard lock(live_mu);
  std::erase_if(live, [](const auto& w) { return w.expired(); });
  live.push_back(impl);
}

}  // namespace

Browser::Browser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Browser::~Browser() { close(); }
void Browser::close() { impl_->shutdown(); }
// True while the reader is running and shutdown has not marked the browser closed; it sends
// nothing, so a hung browser still counts as alive.
bool Browser::alive() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->broken && !impl_->closed;
}
int Browser::pid() const { return impl_->child ? impl_->child->pid() : 0; }

Result<json::Value> Browser::call(const std::string& session, std::string_view method, json::Value params,
                                  const Context& ctx, std::chrono::milliseconds timeout) {
  return impl_->call(session, method, std::move(params), ctx, timeout);
}

// Takes strong references under the lock and shuts down outside it, since one browser can take
// several seconds and launches would otherwise wait in remember(). The browsers are closed one
// after another.
void Browser::close_all() {
  std::vector<std::shared_ptr<Impl>> all;
  {
    std::lock_guard lock(live_mu);
    for (auto& w : live)
      if (auto s = w.lock()) all.push_back(std::move(s));
    live.clear();
  }
  for (auto& b : all) b->shutdown();
}

Result<std::shared_ptr<Browser>> Browser::launch(const LaunchOptions& opts, const Context& ctx) {
  auto impl = std::make_shared<Impl>();
  std::string tmpl = (fs::temp_directory_path() / (std::string(kProfilePrefix) + "XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data())) return fail(Error("创建浏览器临时配置目录失败"));
  impl->profile_dir = tmpl;
  // Held until the profile is deleted: a later run of the program leaves the folder alone.
  impl->profile_lock = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->profile_lock >= 0) (void)::flock(impl->profile_lock, LOCK_EX | LOCK_NB);
  // Undoes whatever has been set up so far, so it works from any later failure point. The reader
  // is joined before `impl` goes away, because it uses a plain pointer to it.
  auto give_up = [&](Error e) -> Result<std::shared_ptr<Browser>> {
    if (impl->child) {
      impl->child->kill();
      (void)impl->child->wait();
    }
    if (impl->stop_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(impl->stop_fd, &one, sizeof one);
    }
    if (impl->reader.joinable()) impl->reader.join();
    impl->remove_profile();
    return fail(std::move(e));
  };

  // One connected socket pair serves as the pipe: the browser reads descriptor 3 and writes
  // descriptor 4, both its end; ours is written with MSG_NOSIGNAL.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return give_up(Error("创建浏览器调试管道失败"));
  impl->sock = sv[0];
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  // `impl` owns just our end of the pair, so the browser's end has to be closed by hand on this
  // path.
  if (impl->stop_fd < 0) {
    ::close(sv[1]);
    return give_up(Error("创建浏览器调试管道失败"));
  }
  ::fcntl(impl->sock, F_SETFL, ::fcntl(impl->sock, F_GETFL) | O_NONBLOCK);

  process::Options po;
  po.program = opts.exec_path;
  po.args = opts.switches;
  if (opts.offline) {
    // Every connection goes to a proxy that is not there (a privileged port on loopback,
    // which no other local user can open), loopback included; WebRTC may send UDP only
    // through that proxy, and no host name resolves. WebSocket, WebRTC and WebTransport
    // bypass request interception, so only the network stack itself can stop them.
    for (const char* sw :
         {"--proxy-server=http://127.0.0.1:1", "--proxy-bypass-list=<-loopback>",
          "--webrtc-ip-handling-policy=disable_non_proxied_udp", "--host-resolver-rules=MAP * ~NOTFOUND"})
      po.args.push_back(sw);
  }
  po.args.push_back("--user-data-dir=" + impl->profile_dir);
  po.args.push_back("--remote-debugging-pipe");
  po.args.push_back("about:blank");
  po.stdout_mode = process::Output::Discard;
  po.stderr_mode = process::Output::Discard;
  // The same socket is passed twice because it carries both directions: one copy for reading, one
  // for writing.
  po.extra_fds = {sv[1], sv[1]};
  // Our copy of the browser's end is closed right after the start, successful or not. If it stayed
  // open, the reader would not see end of file when the browser exits.
  auto child = process::Child::start(std::move(po));
  ::close(sv[1]);
  if (!child) return give_up(child.error());
  impl->child = std::move(*child);
  // A plain pointer is enough because shutdown and give_up both join the thread before the state
  // is destroyed.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->read_loop(); });

  // The browser reads the pipe once it is up: its first answer says it is ready.
  auto version = impl->call("", "Browser.getVersion", json::Value::object(), ctx, opts.start_timeout);
  // Tells the causes apart: the caller's cancellation first, then a process that has exited or
  // closed its pipe, and otherwise a browser that is too slow.
  if (!version) {
    if (ctx.done()) return give_up(*ctx.err());
    if (impl->child->wait_for(0ms) || is(version.error(), ErrBrowserClosed()))
      return give_up(Error("浏览器进程意外退出"));
    return give_up(Error("等待浏览器响应超时"));
  }
  remember(impl);
  return std::shared_ptr<Browser>(new Browser(std::move(impl)));
}

// Deletes profiles left by runs that ended without cleaning up. A folder must carry our prefix,
// belong to this user, be at least 10 seconds old, be unlocked and be named by no running process.
void remove_stale_profiles() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  std::optional<std::set<std::string>> in_use;  // read once, when a candidate needs it
  const uid_t me = ::geteuid();
  const auto now = std::chrono::system_clock::now();
  for (const fs::directory_entry& e : fs::directory_iterator(tmp, ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(kProfilePrefix)) continue;
    std::string path = e.path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // A launch creates its folder a moment before locking it; the age limit keeps that gap from
    // looking like an abandoned profile.
    if (now - modified < 10s) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // flock locks belong to the open file rather than the process, so this also fails for a
    // browser that this very process is running.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!held) {
      // The lock ends with the program, but a browser may outlive it and still use the folder, so
      // an unlocked one is also looked up among the running processes.
      if (!in_use) in_use = profiles_in_use();
      held = in_use->count(path) > 0;
    }
    if (!held) {
      remove_singleton_folder(path);
      fs::remove_all(path, ec);
    }
    ::close(fd);
  }
}

// Opens a blank page and attaches to it in flat mode, where messages carry a session id on the
// same pipe.
Result<std::unique_ptr<Tab>> Browser::new_tab(const Context& ctx) {
  auto created = impl_->call("", "Target.createTarget", json::Value::object({{"url", "about:blank"}}), ctx, 30000ms);
  if (!created) return fail(created.error());
  std::string target = created->get_string("targetId");
  auto attached = impl_->call("", "Target.attachToTarget",
                              json::Value::object({{"targetId", target}, {"flatten", true}}), ctx, 30000ms);
  // Nothing owns the target yet, so it is closed here. The empty context lets this go through even
  // when `ctx` is already cancelled.
  if (!attached) {
    (void)impl_->call("", "Target.closeTarget", json::Value::object({{"targetId", target}}), {}, 5000ms);
    return fail(attached.error());
  }
  std::string session = attached->get_string("sessionId");
  // From here the Tab owns the target: if enabling a domain fails, its destructor closes the page.
  // Without Page.enable, navigate() would not receive the load event it waits for.
  auto tab = std::unique_ptr<Tab>(new Tab(impl_, target, session));
  for (const char* domain : {"Page.enable", "Runtime.enable"}) {
    if (auto r = tab->call(domain, json::Value::object(), ctx, 30000ms); !r) return fail(r.error());
  }
  return tab;
}

Tab::Tab(std::shared_ptr<Browser::Impl> b, std::string target, std::string session)
    : b_(std::move(b)), target_id_(std::move(target)), session_(std::move(session)) {}
Tab::~Tab() { close(); }

// Repeated calls do nothing, so the destructor may follow an explicit close. On a browser already
// shut down, the command fails at once instead of waiting.
void Tab::close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(b_->mu);
    b_->readable.erase(session_);
  }
  (void)b_->call("", "Target.closeTarget", json::Value::object({{"targetId", target_id_}}), {}, 5000ms);
}

Result<json::Value> Tab::call(std::string_view method, json::Value params, const Context& ctx,
                              std::chrono::milliseconds timeout) {
  return b_->call(session_, method, std::move(params), ctx, timeout);
}

// With a scale factor of 1, one CSS pixel is one image pixel: a 1080 by 1920 viewport gives a
// screenshot of that size.
Result<void> Tab::set_viewport(int width, int height, const Context& ctx) {
  auto r = call(
      "Emulation.setDeviceMetricsOverride",
      json::Value::object({{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}), ctx);
  if (!r) return fail(r.error());
  return {};
}

Result<void> Tab::navigate(const std::string& url, const Context& ctx) {
  // Counted before the command, because the page may finish loading before the wait begins. If 3
  // loads were seen, the wait ends at the fourth.
  uint64_t seen = b_->event_count(session_, "Page.loadEventFired");
  auto r = call("Page.navigate", json::Value::object({{"url", url}}), ctx);
  if (!r) return fail(r.error());
  // A failed navigation still comes back as a successful reply with errorText set, so it is
  // checked before waiting for the load.
  if (std::string err = r->get_string("errorText"); !err.empty()) return fail(Error("打开页面失败: " + err));
  return b_->wait_event(session_, "Page.loadEventFired", seen, ctx);
}

// Asks the page every 50 ms until the element has a layout box or the context ends. A missing
// element means keep waiting, while an invalid selector throws in the page and fails immediately.
Result<void> Tab::wait_visible(const std::string& selector, const Context& ctx) {
  // Dumping the selector as JSON yields a quoted and escaped script string, so quotes inside it do
  // not break the expression.
  std::string expr = "(()=>{const e=document.querySelector(" + json::Value(selector).dump() +
                     ");if(!e)return 'no';const r=e.getBoundingClientRect();"
                     "return (r.width>0||r.height>0||e.getClientRects().length>0)?'yes':'no';})()";
  for (;;) {
    auto v = evaluate(expr, false, ctx);
    if (!v) return fail(v.error());
    if (*v == "yes") return {};
    if (!ctx.sleep_for(50ms)) return fail(*ctx.err());
  }
}

// Strings come back bare and other values as JSON text, so 3 gives "3". Null and undefined give an
// empty string, which the caller cannot tell from a real empty one.
Result<std::string> Tab::evaluate(const std::string& expression, bool await_promise, const Context& ctx) {
  auto r = call(
      "Runtime.evaluate",
      json::Value::object({{"expression", expression}, {"returnByValue", true}, {"awaitPromise", await_promise}}), ctx);
  if (!r) return fail(r.error());
  // An exception in the script arrives inside a successful reply. Its description, when there is
  // one, replaces the more general text.
  if (const json::Value* ex = r->find("exceptionDetails")) {
    std::string text = ex->get_string("text");
    if (const json::Value* e = ex->find("exception")) {
      std::string d = e->get_string("description");
      if (!d.empty()) text = d;
    }
    return fail(Error("脚本执行异常: " + text));
  }
  const json::Value* res = r->find("result");
  if (!res) return std::string();
  const json::Value* value = res->find("value");
  if (!value || value->is_null()) return std::string();
  if (value->is_string()) return value->as_string();
  return value->dump();
}

Result<std::string> Tab::screenshot_png(const Context& ctx) {
  auto text = screenshot_png_base64(ctx);
  if (!text) return fail(text.error());
  return base64_decode(*text);
}

// Returns the image as the browser encoded it, which spares a caller that needs base64 a decode
// and a new encode. The picture covers the viewport, not the rest of a longer page.
Result<std::string> Tab::screenshot_png_base64(const Context& ctx) {
  auto r = call(
      "Page.captureScreenshot",
      json::Value::object(
          {{"format", "png"}, {"fromSurface", true}, {"optimizeForSpeed", true}, {"captureBeyondViewport", false}}),
      ctx);
  if (!r) return fail(r.error());
  return r->get_string("data");
}

// Limits the tab to data and blob URLs and to files under the given paths. Entries that are empty,
// relative or contain a NUL are dropped; if none remain, no file can be read.
Result<void> Tab::confine(const std::vector<std::string>& readable, const Context& ctx) {
  std::vector<std::string> roots;
  // Roots are resolved in the same way as requested paths; otherwise a root reached through a link
  // would not match its own files.
  for (const std::string& r : readable)
    if (!r.empty() && r[0] == '/' && r.find('\0') == std::string::npos) roots.push_back(resolved(r));
  {
    // Stored before interception is switched on, so the first paused request already finds its
    // list.
    std::lock_guard lock(b_->mu);
    b_->readable[session_] = std::move(roots);
  }
  // Every request is paused and answered on the reader thread, file reads included: the
  // answer is a local round trip, small beside a frame's capture.
  json::Value patterns = json::Value::array();
  patterns.push_back(json::Value::object({{"urlPattern", "*"}}));
  auto r = call("Fetch.enable", json::Value::object({{"patterns", patterns}}), ctx);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace corvanta::cdp
