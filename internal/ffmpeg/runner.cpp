#include "internal/ffmpeg/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "platform/process/process.h"

namespace corvanta::ffmpeg {

namespace {

bool validTool(std::string_view tool) { return tool == BinaryFFmpeg || tool == BinaryFFprobe; }

std::string detectOne(const std::string& given, std::string_view name) {
  if (!given.empty()) {
    auto abs = filepath::abs(given);
    struct stat st {};
    if (abs && ::stat(abs->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return *abs;
  }
  std::string found = process::look_path(name);
  if (found.empty()) return {};
  auto abs = filepath::abs(found);
  return abs ? *abs : found;
}

constexpr size_t kMaxErrorOutput = 2000;

// The error with ENOSPC as a further cause when the tool's whole error output (which the
// text may show only in part) says the disk was full, so callers can say so.
Error withDiskFull(Error err, std::string_view stderrText) {
  if (stderrText.find("No space left on device") == std::string_view::npos) return err;
  std::string text = err.message();
  return Error::wrap(std::move(text), {std::move(err), syserr::syscall_error("write", ENOSPC)});
}

bool outputWriteFailed(std::string_view err) {
  return err.find("Error writing trailer") != std::string_view::npos ||
         err.find("Error closing file") != std::string_view::npos ||
         err.find("No space left on device") != std::string_view::npos;
}

}  // namespace

std::string Toolchain::programFor(std::string_view tool) const {
  const std::string& p = tool == BinaryFFmpeg ? FFmpeg : FFprobe;
  return p.empty() ? std::string(tool) : p;
}

std::string truncateOutput(std::string_view s) {
  if (s.size() <= kMaxErrorOutput) return std::string(s);
  return std::string(s.substr(0, kMaxErrorOutput)) + "...(已截断)";
}

std::string truncateOutputEnd(std::string_view s) {
  if (s.size() <= kMaxErrorOutput) return std::string(s);
  size_t from = s.size() - kMaxErrorOutput;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return "(已截断)..." + std::string(s.substr(from));
}

Toolchain Detect(const std::string& ffmpegPath, const std::string& ffprobePath) {
  return Toolchain{detectOne(ffmpegPath, BinaryFFmpeg), detectOne(ffprobePath, BinaryFFprobe)};
}

const Toolchain& Default() {
  static std::once_flag once;
  static Toolchain tc;
  std::call_once(once, [] { tc = Detect("", ""); });
  return tc;
}

Result<void> CheckAvailable(const std::string& ffmpegPath, const std::string& ffprobePath) {
  if (!Detect(ffmpegPath, ffprobePath).Available())
    return fail("ffmpeg/ffprobe 不可用，请确认 runtimes/ffmpeg 存在或已在系统 PATH 中");
  return {};
}

Result<void> CheckFFmpegAvailable() { return CheckAvailable("", ""); }

ExecOutcome Exec(const Context& ctx, const Toolchain& tc, std::string_view tool, const std::vector<std::string>& args) {
  return ExecInDir(ctx, tc, tool, "", args);
}

namespace {

// A finished run of `tool` as Exec reports it.
ExecOutcome outcomeOf(const Context& ctx, std::string_view tool, const process::RunOutcome& run,
                      Keep keep = Keep::Start) {
  auto truncateOutput = keep == Keep::End ? ffmpeg::truncateOutputEnd : ffmpeg::truncateOutput;
  ExecResult res{std::string(utf8::trim_space(run.result.out)), std::string(utf8::trim_space(run.result.err)), 0};
  // ffmpeg ends with status 0 even when it could not finish writing its output (a full disk
  // while writing the trailer): that output is cut short, so the run failed.
  if (!run.error && tool == BinaryFFmpeg && outputWriteFailed(res.Stderr)) {
    Error err = withDiskFull(errorf("%s 写入输出失败, 输出: %s", tool, truncateOutput(res.Stderr)), res.Stderr);
    return {std::move(res), std::move(err)};
  }
  if (!run.error) return {std::move(res), std::nullopt};
  res.ExitCode = run.result.started ? run.result.exit.code : -1;
  if (ctx.done()) {
    Error cause = ctx.err().value_or(ErrCanceled());
    return {std::move(res), errorf("%s 执行被取消: %w", tool, cause)};
  }
  Error err = withDiskFull(
      errorf("%s 执行失败(退出码 %d): %w, 输出: %s", tool, res.ExitCode, *run.error, truncateOutput(res.Stderr)),
      res.Stderr);
  return {std::move(res), std::move(err)};
}

}  // namespace

ExecOutcome ExecInDir(const Context& ctx, const Toolchain& tc, std::string_view tool, const std::string& dir,
                      const std::vector<std::string>& args, const process::Confinement* confine, Keep keep) {
  if (!validTool(tool)) return {ExecResult{}, errorf("不支持的命令: %s", tool)};
  process::Options opts;
  opts.program = tc.programFor(tool);
  opts.args = args;
  opts.dir = dir;
  if (confine) opts.confine = *confine;
  return outcomeOf(ctx, tool, process::run(std::move(opts), ctx), keep);
}

Result<std::unique_ptr<HeldRun>> StartHeld(const Context& ctx, const Toolchain& tc, const std::string& pipe,
                                           const std::vector<std::string>& args) {
  if (auto r = filepath::check_path_text(pipe); !r) return fail(r.error());
  if (::mkfifo(pipe.c_str(), 0600) != 0) return fail(syserr::path_error("mkfifo", pipe, errno));
  std::unique_ptr<HeldRun> held(new HeldRun());
  held->ctx_ = ctx;
  held->pipe_ = pipe;
  process::Options opts;
  opts.program = tc.programFor(BinaryFFmpeg);
  // ffmpeg opens its progress report while it reads its global options, before any input
  // or output; opening a named pipe for writing waits until the pipe has a reader. The report
  // goes after the leading -hide_banner and -y, so the command line still begins with them.
  auto lead = args.begin();
  while (lead != args.end() && (*lead == "-hide_banner" || *lead == "-y")) ++lead;
  opts.args.assign(args.begin(), lead);
  opts.args.insert(opts.args.end(), {"-progress", "file:" + pipe});
  opts.args.insert(opts.args.end(), lead, args.end());
  auto child = process::Child::start(std::move(opts), ctx);
  if (!child) return fail(child.error());  // the destructor removes the pipe
  held->child_ = std::move(*child);
  return held;
}

HeldRun::~HeldRun() {
  child_.reset();  // kills and reaps a process never released
  if (!pipe_.empty()) ::unlink(pipe_.c_str());
}

ExecOutcome HeldRun::Release() {
  // Opening the reading end lets ffmpeg's open of the writing end return, now or whenever
  // it gets there. The report is read and dropped as it comes, so ffmpeg never waits on a
  // full pipe; the end of the report (ffmpeg closed it or died) or of the process ends it.
  int fd = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    bool writerSeen = false;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          writerSeen = true;
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A reading end that no writer has opened yet reads as ended too; only a report that
        // was opened and closed again is over.
        if (n < 0 || writerSeen || (p.revents & POLLHUP)) break;
      }
      if (child_->wait_for(std::chrono::milliseconds(0))) break;
    }
    ::close(fd);
  }
  ::unlink(pipe_.c_str());
  pipe_.clear();
  process::RunOutcome run;
  Result<process::Exit> exit = child_->wait();
  run.result = {child_->stdout_text(), child_->stderr_text(), exit ? *exit : process::Exit{}, true};
  if (!exit) {
    if (const process::Exit* e = exit.error().as<process::Exit>()) run.result.exit = *e;
    run.error = exit.error();
  }
  return outcomeOf(ctx_, BinaryFFmpeg, run);
}

// ---------------------------------------------------------------------------------------

const Error& StreamProcess::ErrWaitTimeout() {
  static const Error e = Error::sentinel("等待子进程退出超时");
  return e;
}

Result<std::unique_ptr<StreamProcess>> StartWithStdin(const Context& ctx, const Toolchain& tc, std::string_view tool,
                                                      const std::string& dir, const std::vector<std::string>& args) {
  if (!validTool(tool)) return fail(errorf("不支持的命令: %s", tool));
  process::Options opts;
  opts.program = tc.programFor(tool);
  opts.args = args;
  opts.dir = dir;
  opts.stdin_pipe = true;
  std::unique_ptr<StreamProcess> sp(new StreamProcess());
  sp->program_ = opts.program;
  auto child = process::Child::start(std::move(opts), ctx);
  if (!child && child.error().is(process::ErrStdinPipe()))
    return fail(errorf("创建 stdin 管道失败: %w", child.error()));
  if (!child) return fail(child.error());
  sp->child_ = std::move(*child);
  StreamProcess* self = sp.get();
  sp->waiter_ = guard::thread("ffmpeg.wait", [self] {
    StreamProcess::WaitResult w;
    Result<process::Exit> r = self->child_->wait();
    if (r) {
      w.exitCode = r->code;
    } else {
      const process::Exit* ex = r.error().as<process::Exit>();
      w.exitCode = ex ? ex->code : -1;
      w.error = r.error();
    }
    std::lock_guard lock(self->mu_);
    self->done_ = std::move(w);
    self->cv_.notify_all();
  });
  return sp;
}

StreamProcess::~StreamProcess() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = !done_.has_value();
  }
  if (running && child_) child_->kill();
  if (waiter_.joinable()) waiter_.join();
}

Result<size_t> StreamProcess::Write(std::string_view data) { return child_->write(data); }

void StreamProcess::closeStdin() {
  std::lock_guard lock(mu_);
  if (stdinClosed_) return;
  stdinClosed_ = true;
  child_->close_stdin();
}

Result<StreamProcess::WaitResult> StreamProcess::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (limit.count() <= 0) {
    cv_.wait(lock, [&] { return done_.has_value(); });
  } else if (!cv_.wait_for(lock, limit, [&] { return done_.has_value(); })) {
    return fail(ErrWaitTimeout());
  }
  return *done_;
}

ExecOutcome StreamProcess::Close() {
  closeStdin();
  auto w = waitFor(std::chrono::seconds(30));
  if (!w) {
    if (w.error().is(ErrWaitTimeout())) return {ExecResult{}, errorf("%s 编码进程未在预期时间内退出", program_)};
    return {ExecResult{}, w.error()};
  }
  ExecResult res{std::string(utf8::trim_space(child_->stdout_text())),
                 std::string(utf8::trim_space(child_->stderr_text())), 0};
  // As for a run of Exec: a video whose writing failed is no success, and a full disk is said.
  if (!w->error && outputWriteFailed(res.Stderr)) {
    Error err = withDiskFull(errorf("%s 写入输出失败, 输出: %s", program_, truncateOutput(res.Stderr)), res.Stderr);
    return {std::move(res), std::move(err)};
  }
  if (!w->error) return {std::move(res), std::nullopt};
  res.ExitCode = w->exitCode;
  Error err = withDiskFull(
      errorf("%s 执行失败(退出码 %d): %w, 输出: %s", program_, res.ExitCode, *w->error, truncateOutput(res.Stderr)),
      res.Stderr);
  return {std::move(res), std::move(err)};
}

void StreamProcess::Abort() {
  closeStdin();
  if (child_) child_->kill();
  (void)waitFor(std::chrono::seconds(5));
}

}  // namespace corvanta::ffmpeg
