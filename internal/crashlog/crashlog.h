// The crash log: logs/crash.log beside the program. Every background thread guards its
// body with Catch, so an escaping exception becomes one record and the thread ends quietly
// instead of ending the process. The file is also the process's crash output: an uncaught
// exception (std::terminate) and fatal signals leave a record there before the process dies.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/gofmt.h"
#include "base/guard.h"

namespace corvanta::crashlog {

// Opens the log (creating "logs" with owner-only access, rotating a file above 10 MiB to
// ".1"; while the program runs, the file is checked the same way before every record; repeated records of one tag are
// limited, see guard::admit) and makes it the writer of every guard record and of fatal crashes. Where the program
// folder cannot be written, the log goes to $XDG_STATE_HOME/corvanta/logs (else ~/.local/state/corvanta/logs); failing
// that, records go to standard error. Call once, before other threads start.
void Init();

// Runs `fn`; an exception escaping it becomes one record under `tag` and is swallowed.
template <class F>
void Catch(std::string_view tag, F&& fn) noexcept {
  guard::run(tag, std::forward<F>(fn));
}

// A record for a fault someone else caught; an empty stack is replaced by the current one.
void Recovered(std::string_view tag, std::string_view err_text, std::string_view stack);

void RecoveredValueText(std::string_view tag, std::string_view value_text);

// A record for a value the caller recovered itself (an exception's text, a number, ...),
// printed in its natural text form, with the stack where it was thrown when called
// inside a handler, else the current stack.
template <class T>
void RecoveredValue(std::string_view tag, const T& value) {
  RecoveredValueText(tag, corvanta::sprintf("%v", value));
}

// The file records go to; empty when they go to standard error.
std::string Path();

namespace detail {
// Init with `program_dir` standing for the executable's folder.
void init_in(const std::string& program_dir);
constexpr long long kRotateAbove = 10LL * 1024 * 1024;
}  // namespace detail

}  // namespace corvanta::crashlog
