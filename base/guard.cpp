#include "base/guard.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <typeinfo>

#define BACKWARD_HAS_DW 1
#include <backward.hpp>

#include "base/timefmt.h"

namespace corvanta {

namespace {

constexpr int kMaxFrames = 64;

struct ThrowTrace {
  void* frames[kMaxFrames];
  int count = 0;
};
thread_local ThrowTrace t_last_throw;

// Frames as addresses with their module and offset ("#0 0x55d0c1 (corvanta+0x1a2b)"):
// always available, whatever the state of the process.
std::string raw_frames(void* const* frames, int count, int skip) {
  std::string out;
  int shown = 0;
  for (int i = skip; i < count; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "#%d %p", shown++, frames[i]);
    out += line;
    Dl_info info{};
    if (::dladdr(frames[i], &info) && info.dli_fname) {
      const char* name = std::strrchr(info.dli_fname, '/');
      std::snprintf(line, sizeof line, "+0x%zx)",
                    size_t(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_fbase)));
      out += std::string(" (") + (name ? name + 1 : info.dli_fname) + line;
    }
    out += '\n';
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Function names and source lines from the debug information (in the calling process).
std::string resolve_frames(void* const* frames, int count, int skip) {
  backward::TraceResolver resolver;
  resolver.load_addresses(frames, count);
  std::string out;
  int shown = 0;
  for (int i = skip; i < count; ++i) {
    backward::ResolvedTrace rt = resolver.resolve(backward::ResolvedTrace(backward::Trace(frames[i], size_t(i))));
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", frames[i]);
    out += "#" + std::to_string(shown++) + " " + addr;
    std::string fn = rt.source.function.empty() ? rt.object_function : rt.source.function;
    if (!fn.empty()) out += " in " + fn;
    if (!rt.source.filename.empty()) {
      out += " at " + rt.source.filename + ":" + std::to_string(rt.source.line);
    } else if (!rt.object_filename.empty()) {
      out += " (" + rt.object_filename + ")";
    }
    out += '\n';
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::atomic<int64_t> g_budget_ms{3000};

// Reading debug information can take long and, when memory is short, the library ends the
// process. So it runs in a forked copy of this process that hands the text back through a
// pipe within a time budget; a copy that fails, dies or overruns leaves the raw frames.
std::string symbolise(void* const* frames, int count, int skip) {
  const int64_t budget = g_budget_ms.load();
  if (budget <= 0) return raw_frames(frames, count, skip);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return raw_frames(frames, count, skip);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return raw_frames(frames, count, skip);
  }
  if (pid == 0) {
    // The copy's faults are its own: no crash record, just an end.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, SIG_DFL);
    ::close(p[0]);
    std::string text = resolve_frames(frames, count, skip);
    const char* q = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(p[1], q, left);
      if (n <= 0) ::_exit(1);
      q += n;
      left -= size_t(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string text;
  bool complete = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{p[0], POLLIN, 0};
    int r = ::poll(&pf, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    text.append(buf, size_t(n));
  }
  ::close(p[0]);
  int status = 0;
  if (!complete) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
    return raw_frames(frames, count, skip);
  return text;
}

void stderr_handler(std::string_view tag, std::string_view value, std::string_view stack) {
  std::string r = guard::format_record(tag, value, stack);
  std::fwrite(r.data(), 1, r.size(), stderr);
}

std::atomic<guard::Handler> g_handler{&stderr_handler};

}  // namespace

std::string current_stack(int skip) {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  return symbolise(frames, n, skip + 1);
}

std::string thrown_stack() {
  if (t_last_throw.count == 0) return {};
  // Skip the recording frame itself.
  return symbolise(t_last_throw.frames, t_last_throw.count, 1);
}

namespace guard {

void set_symbolise_budget(std::chrono::milliseconds budget) { g_budget_ms = budget.count(); }

std::string format_record(std::string_view tag, std::string_view value, std::string_view stack) {
  std::string r = timefmt::local_datetime(std::chrono::system_clock::now());
  r += " [panic] ";
  r += tag;
  r += ": ";
  r += value;
  r += '\n';
  r += stack;
  r += '\n';
  return r;
}

void set_handler(Handler h) { g_handler.store(h ? h : &stderr_handler); }

void report(std::string_view tag, std::string_view value, std::string_view stack) {
  g_handler.load()(tag, value, stack);
}

namespace {

constexpr int kBurst = 10;
constexpr auto kWindow = std::chrono::minutes(1);

struct TagBudget {
  std::chrono::steady_clock::time_point window{};
  int used = 0;
  uint64_t left_out = 0;
};

}  // namespace

std::optional<uint64_t> admit(std::string_view tag) {
  static std::mutex mu;                                                        // guards budgets
  static auto* budgets = new std::map<std::string, TagBudget, std::less<>>();  // used until the very end
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu);
  auto it = budgets->find(tag);
  if (it == budgets->end()) it = budgets->emplace(std::string(tag), TagBudget{now, 0, 0}).first;
  TagBudget& b = it->second;
  if (now - b.window >= kWindow) {
    b.window = now;
    b.used = 0;
  }
  if (b.used >= kBurst) {
    ++b.left_out;
    return std::nullopt;
  }
  ++b.used;
  uint64_t n = b.left_out;
  b.left_out = 0;
  return n;
}

std::string with_left_out(std::string value, uint64_t left_out) {
  if (left_out == 0) return value;
  return value + " (此前 " + std::to_string(left_out) + " 条同类记录未写入)";
}

std::string report_current_exception(std::string_view tag) {
  std::string value = describe_current_exception();
  auto left_out = admit(tag);
  if (!left_out) return value;
  std::string stack = thrown_stack();
  if (stack.empty()) stack = current_stack(1);
  report(tag, with_left_out(value, *left_out), stack);
  return value;
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (int i) {
    return std::to_string(i);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace guard
}  // namespace corvanta

// Record the stack of every throw on the throwing thread, so a guard reports where the
// fault happened rather than where it was caught. Throws are rare here: errors are values.
// The sanitizer build of the fuzz targets (clang) leaves throws to AddressSanitizer's own
// hook, which must see every throw to keep its stack bookkeeping right.
#if !defined(__clang__)
extern "C" {
using cxa_throw_fn = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  static cxa_throw_fn real = reinterpret_cast<cxa_throw_fn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  corvanta::t_last_throw.count = backtrace(corvanta::t_last_throw.frames, corvanta::kMaxFrames);
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
}
#endif
