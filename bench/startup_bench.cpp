// Headless start-up: the program from its start to its "Corvanta UI:" line, and its
// memory once idle (PSS, /proc/<pid>/smaps_rollup), against an empty main() linked with
// the same libraries. Both are started alternately, each time as a new process, in
// folders of their own; medians and their ratios are printed, the start ratio last.
//
//   startup_bench [--reps 20] [--settle-ms 1000] [--program PATH] [--empty PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
  int reps = 20;
  int settle_ms = 1000;
  std::string program = CORVANTA_PROGRAM;
  std::string empty = CORVANTA_EMPTY_PROGRAM;
};

struct Sample {
  double start_ms = 0;
  long pss_kb = 0;
  long rss_kb = 0;
  std::set<std::string> libraries;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

// One field ("Pss:", "Rss:") of /proc/<pid>/smaps_rollup, in KiB.
long rollup_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  die("no " + field + " in smaps_rollup of " + std::to_string(pid));
}

// The shared libraries a process maps, by file name.
std::set<std::string> libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string name = fs::path(line.substr(slash)).filename().string();
    if (name.find(".so") != std::string::npos) out.insert(name);
  }
  return out;
}

// Starts `path` with its output on a pipe, waits for its "Corvanta UI:" line, lets it idle
// for `settle_ms`, measures it and ends it.
Sample measure(const std::string& path, int settle_ms) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  const auto t0 = Clock::now();
  pid_t pid;
  if (int e = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ); e != 0)
    die("cannot start " + path + ": " + std::strerror(e));
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  while (out.find("Corvanta UI:") == std::string::npos ||
         out.find('\n', out.find("Corvanta UI:")) == std::string::npos) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) die(path + " ended before its start line");
    out.append(buf, size_t(n));
  }
  Sample s;
  s.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  s.pss_kb = rollup_kb(pid, "Pss:");
  s.rss_kb = rollup_kb(pid, "Rss:");
  s.libraries = libraries(pid);
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  return s;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Headless, with a home and folders of its own, started in a working folder of its own.
void isolate(const fs::path& root) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
  ::setenv("CORVANTA_HEADLESS", "1", 1);
  const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                         {"XDG_DATA_HOME", "home/.local/share"},
                                                         {"XDG_CONFIG_HOME", "home/.config"},
                                                         {"XDG_STATE_HOME", "home/.local/state"},
                                                         {"XDG_CACHE_HOME", "home/.cache"}};
  for (const auto& [name, sub] : folders) {
    fs::create_directories(root / sub);
    ::setenv(name, (root / sub).c_str(), 1);
  }
  fs::create_directories(root / "work");
  fs::current_path(root / "work");
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--reps")
      s.reps = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--settle-ms")
      s.settle_ms = std::max(0, std::atoi(argv[i + 1]));
    else if (a == "--program")
      s.program = argv[i + 1];
    else if (a == "--empty")
      s.empty = argv[i + 1];
    else
      die("unknown option " + a);
  }
  char tmpl[] = "/tmp/corvanta-startup-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const fs::path root = tmpl;
  isolate(root);

  // One start each first: the program writes its configuration and folders, and both are
  // then read from the page cache like every later start.
  const Sample first_program = measure(s.program, s.settle_ms);
  const Sample first_empty = measure(s.empty, s.settle_ms);
  std::set<std::string> only_program, only_empty;
  for (const auto& l : first_program.libraries)
    if (!first_empty.libraries.contains(l) && l != fs::path(s.program).filename()) only_program.insert(l);
  for (const auto& l : first_empty.libraries)
    if (!first_program.libraries.contains(l) && l != fs::path(s.empty).filename()) only_empty.insert(l);

  std::vector<double> start_p, start_e;
  std::vector<long> pss_p, pss_e, rss_p, rss_e;
  for (int r = 0; r < s.reps; ++r) {
    // Alternating which goes first keeps a drift of the machine from favouring one side.
    for (int k = 0; k < 2; ++k) {
      bool program_turn = (r + k) % 2 == 0;
      Sample x = measure(program_turn ? s.program : s.empty, s.settle_ms);
      (program_turn ? start_p : start_e).push_back(x.start_ms);
      (program_turn ? pss_p : pss_e).push_back(x.pss_kb);
      (program_turn ? rss_p : rss_e).push_back(x.rss_kb);
    }
  }
  fs::current_path("/");
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("libraries mapped: program %zu, empty program %zu\n", first_program.libraries.size(),
              first_empty.libraries.size());
  for (const auto& l : only_program) std::printf("  only the program maps %s\n", l.c_str());
  for (const auto& l : only_empty) std::printf("  only the empty program maps %s\n", l.c_str());
  const double sp = median(start_p), se = median(start_e);
  const long pp = median(pss_p), pe = median(pss_e);
  std::printf("start to \"Corvanta UI:\" (median of %d, ms): program %.2f, empty program %.2f (min %.2f, %.2f)\n",
              s.reps, sp, se, *std::min_element(start_p.begin(), start_p.end()),
              *std::min_element(start_e.begin(), start_e.end()));
  // PSS shares each library page among the processes mapping it, so other programs running
  // on the machine lower both sides; RSS counts the pages whole.
  std::printf("idle PSS after %d ms (median, KiB): program %ld, empty program %ld\n", s.settle_ms, pp, pe);
  std::printf("idle RSS (median, KiB): program %ld, empty program %ld, ratio %.2f\n", median(rss_p), median(rss_e),
              double(median(rss_p)) / double(median(rss_e)));
  std::printf("pss ratio: %.2f\n", double(pp) / double(pe));
  std::printf("ratio: %.2f\n", sp / se);
}
