#include "base/guard.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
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

std::string symbolise(void* const* frames, int count, int skip) {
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
extern "C" {
using cxa_throw_fn = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* obj, void* tinfo, void (*dest)(void*)) {
  static cxa_throw_fn real = reinterpret_cast<cxa_throw_fn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  corvanta::t_last_throw.count = backtrace(corvanta::t_last_throw.frames, corvanta::kMaxFrames);
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
}
