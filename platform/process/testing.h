// A program started by a test whose standard output is read line by line as it comes:
// servers that print where they listen, programs that print a start address.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/process.h"

namespace corvanta::proctest {

class Program {
 public:
  // Starts the program; its standard output is always captured.
  explicit Program(process::Options opts);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return child_ != nullptr; }
  // Why it did not start.
  const std::string& start_error() const { return start_error_; }
  process::Child& child() { return *child_; }

  // The next line of standard output (without its "\n"), waiting at most `limit`; nullopt
  // when none came in time or the program ended first.
  std::optional<std::string> next_line(std::chrono::milliseconds limit);
  // The output not yet taken as lines, once the program has ended (waits for that).
  std::string rest();

  // Sends `sig` and waits for the end.
  int stop(int sig = SIGTERM);
  // Waits for the end: the exit code, or 128 + the signal that ended it.
  int wait();

 private:
  std::unique_ptr<process::Child> child_;
  std::string start_error_;
  size_t taken_ = 0;  // bytes of standard output already returned
};

}  // namespace corvanta::proctest
