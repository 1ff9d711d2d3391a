// Locating ffmpeg and ffprobe and running them as child processes: to completion with
// captured output, or as an encoder fed through its standard input.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvanta::process {
class Child;
struct Confinement;
}  // namespace corvanta::process

namespace corvanta::ffmpeg {

// The two tools that may be run; compared byte for byte.
inline constexpr std::string_view BinaryFFmpeg = "ffmpeg";
inline constexpr std::string_view BinaryFFprobe = "ffprobe";

struct Toolchain {
  std::string FFmpeg;   // path of ffmpeg; empty: the bare name is started
  std::string FFprobe;  // path of ffprobe; empty: the bare name is started

  bool Available() const { return !FFmpeg.empty() && !FFprobe.empty(); }
  // The program to start for a valid tool name.
  std::string programFor(std::string_view tool) const;
};

struct ExecResult {
  std::string Stdout;  // trimmed
  std::string Stderr;  // trimmed
  int ExitCode = 0;
};

// A finished run and, when it failed, its error. The captured result is kept either way.
struct ExecOutcome {
  ExecResult result;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Every function here may be called from any thread. Exec and ExecInDir block until the
// child ends or `ctx` ends (which kills it); Detect and Default's first call look on disk.

// Locates each tool: the given path when it names an existing non-folder, else the
// search path; a tool that is not found keeps an empty path.
Toolchain Detect(const std::string& ffmpegPath, const std::string& ffprobePath);
// The process-wide toolchain, detected once on first use.
const Toolchain& Default();

Result<void> CheckAvailable(const std::string& ffmpegPath, const std::string& ffprobePath);
Result<void> CheckFFmpegAvailable();

ExecOutcome Exec(const Context& ctx, const Toolchain& tc, std::string_view tool, const std::vector<std::string>& args);
// With `confine`, the tool runs confined (platform/process/confine.h) or not at all. Which
// part of a long error output a failure keeps.
enum class Keep { Start, End };
ExecOutcome ExecInDir(const Context& ctx, const Toolchain& tc, std::string_view tool, const std::string& dir,
                      const std::vector<std::string>& args, const process::Confinement* confine = nullptr,
                      Keep keep = Keep::Start);

// An ffmpeg run started ahead of its turn. Its process loads (ffmpeg links some two hundred
// libraries, a good part of a short run) and then waits, before it opens any input or
// output, until Release lets it go on; so its start overlaps the work before it. It waits
// on a named pipe that ffmpeg opens for its progress report.
// Destroying it before Release kills the process and removes the pipe. The end of `ctx`
// kills the process too.
class HeldRun {
 public:
  ~HeldRun();
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // Lets the run go on and waits for it to end; the outcome is Exec's. Called once.
  ExecOutcome Release();

 private:
  friend Result<std::unique_ptr<HeldRun>> StartHeld(const Context&, const Toolchain&, const std::string&,
                                                    const std::vector<std::string>&);
  HeldRun() = default;

  Context ctx_;
  std::string pipe_;
  std::unique_ptr<process::Child> child_;
};

// Starts ffmpeg with `args` held (see HeldRun), its pipe made at the free path `pipe` (the
// run removes it) and named after the leading -hide_banner and -y of `args`. Fails, with nothing started, when the pipe
// cannot be made (a folder that holds no named pipes, a name in use): the caller runs it with Exec then.
Result<std::unique_ptr<HeldRun>> StartHeld(const Context& ctx, const Toolchain& tc, const std::string& pipe,
                                           const std::vector<std::string>& args);

// The first 2000 bytes of a tool's error output, marked when cut.
std::string truncateOutput(std::string_view s);
// Its last 2000 bytes (from a character's start), where ffmpeg says why it stopped.
std::string truncateOutputEnd(std::string_view s);

// An encoder fed through its standard input. The creator ends it with Close or Abort
// (both may be called, in either order); destroying it kills a child still running and
// joins the thread that waits for the child. One thread writes, and Write blocks while the
// pipe is full; Close and Abort may be called from any thread, also during a Write (Abort
// makes it fail). The end of the start context kills the child as Abort does.
class StreamProcess {
 public:
  ~StreamProcess();
  StreamProcess(const StreamProcess&) = delete;
  StreamProcess& operator=(const StreamProcess&) = delete;

  // One write to the child's standard input.
  Result<size_t> Write(std::string_view data);
  // Ends the input and waits up to 30 seconds for the child.
  ExecOutcome Close();
  // Ends the input, kills the child and waits up to 5 seconds.
  void Abort();

  // The wait time-out error, recognised by identity.
  static const Error& ErrWaitTimeout();

 private:
  friend Result<std::unique_ptr<StreamProcess>> StartWithStdin(const Context&, const Toolchain&, std::string_view,
                                                               const std::string&, const std::vector<std::string>&);
  StreamProcess() = default;
  struct WaitResult {
    int exitCode = -1;
    std::optional<Error> error;
  };
  // The single wait result, or ErrWaitTimeout when `limit` (> 0) passes first.
  Result<WaitResult> waitFor(std::chrono::milliseconds limit);
  void closeStdin();

  std::string program_;
  std::unique_ptr<process::Child> child_;
  std::mutex mu_;  // guards done_ and stdinClosed_
  std::condition_variable cv_;
  std::optional<WaitResult> done_;
  bool stdinClosed_ = false;
  std::jthread waiter_;
};

Result<std::unique_ptr<StreamProcess>> StartWithStdin(const Context& ctx, const Toolchain& tc, std::string_view tool,
                                                      const std::string& dir, const std::vector<std::string>& args);

}  // namespace corvanta::ffmpeg
