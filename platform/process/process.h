// Child processes started from argument lists (never a shell). Output is captured without
// deadlock, standard input may be a pipe, cancellation kills the whole process group,
// children die with the program, and every child is reaped.
//
// "Die with the program" is the kernel's parent-death signal: it reaches the direct child
// only. Descendants that a child starts itself are ended by kill()/cancellation/the
// destructor (the whole group), not by the program's own sudden death.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process/confine.h"

namespace corvanta::process {

enum class Output {
  Capture,  // into an in-memory buffer, read with stdout_text()/stderr_text()
  Discard,  // /dev/null
  Inherit,  // our own stream
};

struct Options {
  std::string program;            // a path, or a bare name looked up on PATH at start
  std::vector<std::string> args;  // arguments after the program name
  std::string dir;                // working folder; empty = ours
  // Environment changes for the child: a value sets the variable, nullopt removes it.
  // The child inherits our environment without the program's secrets (secret_env_name());
  // a secret reaches a child only when set here by name.
  std::map<std::string, std::optional<std::string>> env;
  bool stdin_pipe = false;  // else the child's standard input is /dev/null
  // Further descriptors the child receives as 3, 4, ... in this order (a DevTools pipe, for
  // example). The caller keeps its own copies and closes them once the child has started.
  std::vector<int> extra_fds;
  Output stdout_mode = Output::Capture;
  Output stderr_mode = Output::Capture;
  // Called from the reader thread with each chunk as it arrives (after it is buffered).
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Run confined (see confine.h); a confinement that cannot be set up fails the start.
  std::optional<Confinement> confine;
};

// How a finished child ended.
struct Exit {
  int code = -1;   // exit status; -1 when killed by a signal
  int signal = 0;  // the terminating signal, or 0
  bool ok() const { return code == 0; }
};

// Found (with is()) in a start failure that came from creating the standard-input pipe.
const Error& ErrStdinPipe();

class Child {
 public:
  // Starts the child. Cancelling `ctx` kills the child's whole process group.
  // A start failure reads like Go's os/exec ("exec: \"x\": executable file not found in $PATH").
  static Result<std::unique_ptr<Child>> start(Options opts, Context ctx = {});
  ~Child();  // kills the group if still running, then reaps

  pid_t pid() const;

  // One write to standard input (stdin_pipe only); EPIPE becomes an error, never SIGPIPE.
  Result<size_t> write(std::string_view data);
  void close_stdin();

  // SIGKILL to the child's process group.
  void kill();

  // Waits for the child to end and for its output to be fully read. Safe to call again
  // (and from several threads): every call returns the same result.
  // The error (when the child did not exit with 0) reads like Go's: "exit status 3",
  // "signal: killed"; it carries the Exit as payload (err.as<Exit>()).
  Result<Exit> wait();
  // Waits at most `limit`; nullopt when the child is still running then.
  std::optional<Result<Exit>> wait_for(std::chrono::milliseconds limit);

  // Captured output; complete once wait() has returned.
  std::string stdout_text() const;
  std::string stderr_text() const;

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct RunResult {
  std::string out;  // captured standard output
  std::string err;  // captured standard error
  Exit exit;
  bool started = false;
};

// Starts, waits and returns the outputs. The error is the start failure or the Go-like
// exit text; the outputs are returned with it (the caller decides how to word it).
struct RunOutcome {
  RunResult result;
  std::optional<Error> error;
};
RunOutcome run(Options opts, const Context& ctx = {});

// Whether an environment variable holds one of the program's secrets, which no child
// inherits: a CORVANTA_ name ending in _KEY, _TOKEN, _SECRET or _PASSWORD (the agency key
// today). The program's other CORVANTA_ settings are folders and addresses that a child
// started with them (the program itself, in tests) may need, and they stay.
bool secret_env_name(std::string_view name);

// Looks a bare program name up on PATH like execvp would; empty when not found.
std::string look_path(std::string_view name);

}  // namespace corvanta::process
