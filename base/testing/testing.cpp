/*
 * Gives tests folders, environment variables, a working folder and a log sink that are put back
 * when their owning object goes out of scope, plus file, shell and socket helpers. IsolatedHome
 * combines a TempDir with one ScopedEnv per variable. Captured log lines live in globals under
 * their own mutex, because a log sink is a plain function pointer that can carry no object.
 */
#include "base/testing/testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "base/log.h"

namespace corvanta::testkit {

bool KillWhileWriting(const std::function<void(int)>& write, std::chrono::microseconds after) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  if (pid == 0) {
    ::close(ready[0]);
    for (int i = 0;; ++i) {
      write(i);
      if (i == 0) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  // The parent's write end is closed by now, so a child that dies before its first write finishes
  // ends the read with 0 bytes instead of leaving it blocked.
  char c;
  bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (started) std::this_thread::sleep_for(after);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return started;
}

json::Value ParseJSON(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = fs::canonical(tmpl);
  str_ = path_.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const fs::path& rel, std::string_view data) const {
  // `rel` must be relative: joining an absolute path would replace path_.
  fs::path p = path_ / rel;
  write_file(p, data);
  return p.string();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate what getenv returned. An unset variable
  // leaves old_ without a value, which the destructor tells apart from an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

IsolatedHome::IsolatedHome(std::string_view prefix) : root_(prefix) {
  for (const auto& [name, value] : env()) {
    fs::create_directories(value);
    // A list builds its elements in place and never relocates them; ScopedEnv can be neither
    // copied nor moved.
    vars_.emplace_back(name, value);
  }
}

std::vector<std::pair<std::string, std::string>> IsolatedHome::env() const {
  return {{"HOME", home().string()},
          {"XDG_CONFIG_HOME", config_home().string()},
          {"XDG_DATA_HOME", data_home().string()},
          {"XDG_STATE_HOME", state_home().string()},
          {"XDG_CACHE_HOME", cache_home().string()}};
}

// The order is whatever the directory iteration yields, so sort before comparing.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void write_file(const fs::path& path, std::string_view data, mode_t mode) {
  // The mode is set after the write, so one without write permission does not block it, and chmod
  // is not subject to the umask.
  write_file(path, data);
  ::chmod(path.c_str(), mode);
}

namespace {

std::mutex g_log_mu;
std::vector<std::string> g_log_lines;

void capture_line(std::string_view line) {
  // Runs inside emit() with the log's lock held, so code that holds g_log_mu must not log: the two
  // locks would be taken in opposite order.
  std::lock_guard lk(g_log_mu);
  g_log_lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
  // Cleared before the sink goes in, so lines left from an earlier capture vanish and no new one
  // is lost.
  clear();
  log::set_sink(&capture_line);
}

LogCapture::~LogCapture() { log::set_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(g_log_mu);
  return g_log_lines;
}

bool LogCapture::contains(std::string_view part) const {
  std::lock_guard lk(g_log_mu);
  for (const auto& l : g_log_lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lk(g_log_mu);
  g_log_lines.clear();
}

ShellResult run_shell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  // Called once the output has been read to its end. The result is a wait status, so `exit 3`
  // gives 768.
  r.status = ::pclose(p);
  return r;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd_, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind left the port at 0, so the kernel picked a free one; getsockname has just filled it
  // in.
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

bool SilentListener::reached() const {
  // The socket is non-blocking, so with nobody waiting accept4 fails at once. Each successful call
  // takes one connection off the backlog.
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  ::close(c);
  return true;
}

}  // namespace corvanta::testkit
