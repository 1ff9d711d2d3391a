#include "internal/crashlog/crashlog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/filepath.h"

namespace corvanta::crashlog {

namespace {

std::mutex g_mu;                // keeps records whole and in order; guards g_path, g_size
std::atomic<int> g_fd{-1};      // the open log, or -1 (its number never changes while open)
std::string g_path;             // the open log's path
long long g_size = 0;           // its size as far as this process wrote it
std::atomic<long> g_gmtoff{0};  // local offset at Init, for the signal handler's clock
std::atomic<bool> g_crashing{false};
std::atomic<bool> g_terminating{false};

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a failed record is dropped; the log never stops the program
    p += w;
    n -= size_t(w);
  }
}

// Moves a full log aside to ".1" while the program runs, replacing an older one. The new file takes over the old
// one's descriptor number (dup2), so the fatal-signal handler, which reads g_fd at any
// moment, always writes to an open log. Under g_mu.
void rotate_locked(int fd) {
  std::string old = g_path + ".1";
  if (::rename(g_path.c_str(), old.c_str()) != 0) return;
  int fresh = ::open(g_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fresh < 0) return;  // records go on into the ".1" file
  ::dup3(fresh, fd, O_CLOEXEC);
  ::close(fresh);
  g_size = 0;
}

void write_record(std::string_view tag, std::string_view value, std::string_view stack) {
  std::string rec = guard::format_record(tag, value, stack);
  std::lock_guard lk(g_mu);
  int fd = g_fd.load();
  if (fd < 0) {
    write_all(STDERR_FILENO, rec.data(), rec.size());
    return;
  }
  // The start-up rule, applied before every record: a file past 10 MiB is moved aside.
  if (g_size > detail::kRotateAbove) rotate_locked(fd);
  write_all(fd, rec.data(), rec.size());
  g_size += (long long)rec.size();
}

// Creates the folder, rotates an oversized log and opens the file; -1 on any failure.
int open_in(const std::string& logs_dir) {
  if (logs_dir.empty() || !filepath::mkdir_all(logs_dir, 0700)) return -1;  // owner-only folders
  // A folder and log that an earlier version left readable to others become the user's alone.
  struct stat st;
  if (::lstat(logs_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0077))
    (void)::chmod(logs_dir.c_str(), 0700);
  std::string file = logs_dir + "/crash.log";
  if (::stat(file.c_str(), &st) == 0 && st.st_size > detail::kRotateAbove)
    ::rename(file.c_str(), (file + ".1").c_str());
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

std::string fallback_dir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/corvanta/logs";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/state/corvanta/logs";
  return {};
}

// ---- the crash output: fatal signals and std::terminate ------------------------------------
// The signal handler uses only async-signal-safe calls: write(2), clock_gettime,
// backtrace (preloaded at Init) and backtrace_symbols_fd.

struct Buf {
  char data[512];
  size_t n = 0;
  void put(const char* s) {
    while (*s && n < sizeof data) data[n++] = *s++;
  }
  void num(unsigned long v, int width) {
    char tmp[24];
    int k = 0;
    do {
      tmp[k++] = char('0' + v % 10);
      v /= 10;
    } while (v && k < 24);
    while (k < width && k < 24) tmp[k++] = '0';
    while (k > 0 && n < sizeof data) data[n++] = tmp[--k];
  }
  void hex(uintptr_t v) {
    put("0x");
    char tmp[20];
    int k = 0;
    do {
      tmp[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v && k < 20);
    while (k > 0 && n < sizeof data) data[n++] = tmp[--k];
  }
};

// Local "2006-01-02 15:04:05" from the offset known at Init (localtime is not signal-safe).
void put_time(Buf& b) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = (long long)ts.tv_sec + g_gmtoff.load();
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  b.num((unsigned long)y, 4), b.put("-"), b.num((unsigned long)m, 2), b.put("-"), b.num((unsigned long)d, 2);
  b.put(" ");
  b.num((unsigned long)(secs / 3600), 2), b.put(":"), b.num((unsigned long)(secs / 60 % 60), 2), b.put(":");
  b.num((unsigned long)(secs % 60), 2);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGABRT:
      return "SIGABRT: abort";
    default:
      return "unknown signal";
  }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  // One record per crash: a second faulting thread, or the abort that follows a
  // terminate record, goes straight to the default action.
  bool first = !g_crashing.exchange(true);
  if (first && !(sig == SIGABRT && g_terminating.load())) {
    int fd = g_fd.load();
    if (fd < 0) fd = STDERR_FILENO;
    Buf b;
    put_time(b);
    b.put(" [panic] fatal: signal ");
    b.put(signal_name(sig));
    if (info && sig != SIGABRT) {
      b.put(" code="), b.num((unsigned long)(info->si_code < 0 ? 0 : info->si_code), 1);
      b.put(" addr="), b.hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    b.put("\n");
    write_all(fd, b.data, b.n);
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);  // one line per frame, each ending the line
  }
  if (!first) {
    // Another thread is writing its record and will end the process; let it finish.
    timespec pause{2, 0};
    nanosleep(&pause, nullptr);
  }
  errno = saved;
  // SA_RESETHAND restored the default action; the signal is blocked in here, so it
  // lands as soon as the handler returns (a fault simply happens again).
  if (sig == SIGABRT || !info || info->si_code <= 0) ::raise(sig);
}

void on_terminate() {
  std::string value = "terminate called without an active exception";
  std::string stack;
  if (std::current_exception()) {
    value = guard::describe_current_exception();
    stack = thrown_stack();
  }
  if (stack.empty()) stack = current_stack(1);
  if (!g_crashing.load()) write_record("fatal", value, stack);
  g_terminating = true;
  std::abort();
}

void install_crash_output() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace loads its unwinder on first use; do that now, not inside a handler.
    void* warm[4];
    backtrace(warm, 4);
    // An alternate stack, so a stack overflow of the main thread can still be reported.
    static std::unique_ptr<char[]> alt(new char[256 * 1024]);
    stack_t ss{};
    ss.ss_sp = alt.get();
    ss.ss_size = 256 * 1024;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(&on_terminate);
  });
}

std::string executable_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, size_t(n));
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

namespace detail {

void init_in(const std::string& program_dir) {
  std::string path;
  int fd = -1;
  if (!program_dir.empty()) {
    path = (program_dir == "/" ? "" : program_dir) + "/logs";
    fd = open_in(path);
  }
  if (fd < 0) {
    // An installed program's folder is not writable by its user.
    path = fallback_dir();
    fd = open_in(path);
  }
  {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    g_gmtoff = tm.tm_gmtoff;
  }
  {
    std::lock_guard lk(g_mu);
    int old = g_fd.exchange(fd);
    if (old >= 0) ::close(old);
    g_path = fd >= 0 ? path + "/crash.log" : "";
    struct stat st;
    g_size = fd >= 0 && ::fstat(fd, &st) == 0 ? (long long)st.st_size : 0;
  }
  guard::set_handler(&write_record);
  install_crash_output();
}

}  // namespace detail

void Init() { detail::init_in(executable_dir()); }

void Recovered(std::string_view tag, std::string_view err_text, std::string_view stack) {
  auto left_out = guard::admit(tag);
  if (!left_out) return;
  std::string value = guard::with_left_out(std::string(err_text), *left_out);
  if (stack.empty()) {
    write_record(tag, value, current_stack(1));
    return;
  }
  write_record(tag, value, stack);
}

void RecoveredValueText(std::string_view tag, std::string_view value_text_in) {
  auto left_out = guard::admit(tag);
  if (!left_out) return;
  std::string value_text = guard::with_left_out(std::string(value_text_in), *left_out);
  std::string stack;
  if (std::current_exception()) stack = thrown_stack();
  if (stack.empty()) stack = current_stack(1);
  write_record(tag, value_text, stack);
}

std::string Path() {
  std::lock_guard lk(g_mu);
  return g_path;
}

}  // namespace corvanta::crashlog
