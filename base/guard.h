// The guard at the edge of every background thread: an exception that escapes the
// thread's body becomes one crash record (with its source tag) and the thread ends quietly.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvanta {

// The symbolised stack of the calling thread, innermost frame first.
std::string current_stack(int skip = 0);

// The stack where the exception being handled on this thread was thrown (recorded by
// the throw itself), or empty when none was recorded.
std::string thrown_stack();

// An unexpected fault (Go's panic) with a value text.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& value) : std::runtime_error(value) {}
};

namespace guard {

// The text of one record: "<local time> [panic] <tag>: <value>\n<stack>\n".
std::string format_record(std::string_view tag, std::string_view value, std::string_view stack);

// Writes one record for a recovered fault. The crash log installs its writer at start;
// before that, records go to standard error in the same format.
using Handler = void (*)(std::string_view tag, std::string_view value, std::string_view stack);
void set_handler(Handler h);
void report(std::string_view tag, std::string_view value, std::string_view stack);

// The value text of the exception being handled (its what(), or a neutral text).
std::string describe_current_exception();

// Runs `f`; an escaping exception is reported under `tag` and swallowed.
template <class F>
void run(std::string_view tag, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    std::string value = describe_current_exception();
    std::string stack = thrown_stack();
    if (stack.empty()) stack = current_stack(1);
    report(tag, value, stack);
  }
}

// A thread whose body runs guarded under `tag`. A body that takes a std::stop_token
// gets the thread's own.
template <class F>
std::jthread thread(std::string tag, F&& f) {
  return std::jthread([tag = std::move(tag), fn = std::forward<F>(f)](std::stop_token st) mutable {
    run(tag, [&] {
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) fn(st);
      else fn();
    });
  });
}

}  // namespace guard
}  // namespace corvanta
