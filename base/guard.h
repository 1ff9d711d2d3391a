// The guard at the edge of every background thread: an exception that escapes the
// thread's body becomes one crash record (with its source tag) and the thread ends quietly.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvanta {

// The symbolised stack of the calling thread, innermost frame first. Symbolising gives up
// rather than fail or stall: past its time budget, or when the debug information cannot be
// read (memory short), the frames are raw addresses with their module and offset.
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

// How long symbolising a stack may take (3 s by default); zero or less: raw frames only.
void set_symbolise_budget(std::chrono::milliseconds budget);

// The text of one record: "<local time> [panic] <tag>: <value>\n<stack>\n".
std::string format_record(std::string_view tag, std::string_view value, std::string_view stack);

// Writes one record for a recovered fault. The crash log installs its writer at start;
// before that, records go to standard error in the same format.
using Handler = void (*)(std::string_view tag, std::string_view value, std::string_view stack);
void set_handler(Handler h);
void report(std::string_view tag, std::string_view value, std::string_view stack);

// The value text of the exception being handled (its what(), or a neutral text).
std::string describe_current_exception();

// Repeated records of one tag are limited (a burst, then a few a minute), so a fault that
// repeats cannot flood the log nor keep a thread busy symbolising stacks. nullopt: leave this
// record out. Else the number left out since the last one written, which that record names.
std::optional<uint64_t> admit(std::string_view tag);
// `value` with the note of records left out before it (unchanged when none were).
std::string with_left_out(std::string value, uint64_t left_out);

// Reports the exception being handled (call it inside a catch block) under `tag`, with the
// stack where it was thrown; returns its value text.
std::string report_current_exception(std::string_view tag);

// Runs `f`; an escaping exception is reported under `tag` and swallowed.
template <class F>
void run(std::string_view tag, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
    report_current_exception(tag);
  }
}

// A thread whose body runs guarded under `tag`. A body that takes a std::stop_token
// gets the thread's own.
template <class F>
std::jthread thread(std::string tag, F&& f) {
  return std::jthread([tag = std::move(tag), fn = std::forward<F>(f)](std::stop_token st) mutable {
    run(tag, [&] {
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>)
        fn(st);
      else
        fn();
    });
  });
}

}  // namespace guard
}  // namespace corvanta
