// Support for tests: temporary folders, environment variables and a home folder of the
// test's own (so no test writes into the real one), whole files, captured log lines,
// shell commands and polling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

namespace corvanta::testkit {

// JSON text written in a test, parsed: text that does not parse fails the test and gives null.
json::Value ParseJSON(std::string_view text);

// A fresh folder under the system's temporary folder (its real path: links resolved),
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvanta-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& str() const { return str_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // Writes a file below the folder (missing folders made) and returns its path.
  std::string write(const std::filesystem::path& rel, std::string_view data) const;

 private:
  std::filesystem::path path_;
  std::string str_;
};

// Sets (or, with nullopt, removes) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes `dir` the working folder until the end of the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// A home folder of the test's own: until the end of the scope HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME name the folders home, config, data,
// state and cache of a fresh temporary folder (made empty). env() lists the same variables
// for the environment of a child process.
class IsolatedHome {
 public:
  explicit IsolatedHome(std::string_view prefix = "corvanta-home");

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_home() const { return root() / "config"; }
  std::filesystem::path data_home() const { return root() / "data"; }
  std::filesystem::path state_home() const { return root() / "state"; }
  std::filesystem::path cache_home() const { return root() / "cache"; }

  std::vector<std::pair<std::string, std::string>> env() const;

 private:
  TempDir root_;  // declared first: removed after the variables are restored
  std::list<ScopedEnv> vars_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes the whole file, making missing folders; with `mode`, its permission bits too.
void write_file(const std::filesystem::path& path, std::string_view data);
void write_file(const std::filesystem::path& path, std::string_view data, mode_t mode);
// The regular files below `dir` (none when it does not exist).
std::vector<std::string> files_below(const std::filesystem::path& dir);

// A crash in the middle of a save: a child process calls write(0), write(1), … without end and
// is killed (SIGKILL) `after` its first write finished. False when no child could be started.
bool KillWhileWriting(const std::function<void(int)>& write, std::chrono::microseconds after);

// Collects the lines of the process log (base/log.h) from construction to destruction.
// One capture at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Whether some line holds `part`.
  bool contains(std::string_view part) const;
  void clear();
};

// Runs `command` with /bin/sh, standard error joined to standard output.
struct ShellResult {
  std::string out;
  int status = -1;  // the wait status (0 when the command succeeded)
};
ShellResult run_shell(const std::string& command);

// Checks `done` every `step` until it holds or `limit` has passed; whether it held.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// A loopback TCP listener that never accepts: reached() tells whether anyone connected since
// the last look (a connection completes in the kernel's backlog, answered by nobody).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  bool reached() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace corvanta::testkit
