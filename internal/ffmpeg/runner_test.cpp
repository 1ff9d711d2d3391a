#include "internal/ffmpeg/runner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/syserr.h"
#include "internal/ffmpeg/testing.h"

namespace corvanta::ffmpeg {
namespace {

using namespace std::chrono_literals;
using testing::WorkDir;

TEST(FFmpegRunner, RefusesToolNamesOtherThanTheTwoTools) {
  WorkDir wd;
  // A program that would leave a trace if it were started.
  testing::writeScript(wd / "tool", "#!/bin/sh\ntouch ran\n");
  Toolchain tc{wd / "tool", wd / "tool"};
  for (const char* name : {"FFmpeg", "ffplay", ""}) {
    ExecOutcome r = Exec({}, tc, name, {"-version"});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), std::string("不支持的命令: ") + name);
    auto s = StartWithStdin({}, tc, name, "", {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), std::string("不支持的命令: ") + name);
  }
  EXPECT_FALSE(std::filesystem::exists(wd / "ran"));
}

TEST(FFmpegRunner, MissingProgramFailsWithExitCodeMinusOne) {
  WorkDir wd;
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", wd.path().c_str(), 1);
  ExecOutcome r = Exec({}, Toolchain{}, "ffprobe", {"-version"});
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "ffprobe 执行失败(退出码 -1): exec: \"ffprobe\": executable file not found in $PATH, 输出: ");
  EXPECT_EQ(r.result.ExitCode, -1);
  EXPECT_EQ(r.result.Stderr, "");
}

TEST(FFmpegRunner, FailureTextCutsErrorOutputButKeepsTheWholeResult) {
  WorkDir wd;
  testing::writeScript(wd / "noisy", "#!/bin/sh\necho '  out  '\nhead -c 5000 /dev/zero | tr '\\0' e >&2\nexit 3\n");
  ExecOutcome r = Exec({}, Toolchain{wd / "noisy", ""}, "ffmpeg", {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "ffmpeg 执行失败(退出码 3): exit status 3, 输出: " + std::string(2000, 'e') + "...(已截断)");
  EXPECT_EQ(r.result.Stderr, std::string(5000, 'e'));
  EXPECT_EQ(r.result.Stdout, "out");
  EXPECT_EQ(r.result.ExitCode, 3);
}

TEST(FFmpegRunner, RunsInTheGivenFolderAndTrimsOutput) {
  WorkDir wd;
  std::filesystem::create_directory(wd / "sub");
  testing::writeScript(wd / "where", "#!/bin/sh\necho\npwd\necho ' warn ' >&2\n");
  ExecOutcome r = ExecInDir({}, Toolchain{wd / "where", ""}, "ffmpeg", wd / "sub", {});
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.result.Stdout, std::filesystem::canonical(wd / "sub").string());
  EXPECT_EQ(r.result.Stderr, "warn");
  EXPECT_EQ(r.result.ExitCode, 0);
}

// ffmpeg (as the real one does on a full disk) ends with 0 after it failed to finish its file.
TEST(FFmpegRunner, AnOutputCutShortByAFullDiskIsAFailureDespiteExitStatusZero) {
  WorkDir wd;
  testing::writeScript(wd / "full",
                       "#!/bin/sh\necho 'Error writing trailer of out.mp4: No space left on device' >&2\n");
  ExecOutcome r = Exec({}, Toolchain{wd / "full", wd / "full"}, "ffmpeg", {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "ffmpeg 写入输出失败, 输出: Error writing trailer of out.mp4: No space left on device");
  EXPECT_EQ(syserr::error_errno(*r.error), ENOSPC);
  // ffprobe reads, it writes no output.
  EXPECT_FALSE(Exec({}, Toolchain{wd / "full", wd / "full"}, "ffprobe", {}).error);
}

// Cancelling a long run returns promptly with the cancellation text and leaves no child.
TEST(FFmpegRunner, CancellationKillsTheRunPromptly) {
  WorkDir wd;
  for (bool deadline : {false, true}) {
    CancelableContext cc = deadline ? with_timeout(Context::background(), 400ms) : with_cancel(Context::background());
    // With a deadline, the context ends 400 ms after the start.
    auto cancelled = std::chrono::steady_clock::now() + 400ms;
    std::jthread canceller;
    if (!deadline) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_until(cancelled);
        cc.cancel();
      });
    }
    ExecOutcome r =
        Exec(cc.ctx, Detect("", ""), "ffmpeg",
             {"-hide_banner", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=5", "-f", "null", "-"});
    auto returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(),
              deadline ? "ffmpeg 执行被取消: context deadline exceeded" : "ffmpeg 执行被取消: context canceled");
    EXPECT_TRUE(r.error->is(deadline ? ErrDeadlineExceeded() : ErrCanceled()));
    EXPECT_LT(returned - cancelled, 1s);
    EXPECT_TRUE(testing::childPids().empty());
  }
}

TEST(FFmpegRunner, DefaultDetectsOnceForAllThreads) {
  const Toolchain* seen[2] = {};
  {
    std::jthread a([&] { seen[0] = &Default(); });
    std::jthread b([&] { seen[1] = &Default(); });
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->FFmpeg, Default().FFmpeg);
  EXPECT_EQ(Default().FFmpeg, "/usr/bin/ffmpeg");
  EXPECT_EQ(Default().FFprobe, "/usr/bin/ffprobe");
}

TEST(FFmpegRunner, DetectAndCheckAvailable) {
  WorkDir wd;
  testing::writeText(wd / "ffmpeg.bin", "");
  std::filesystem::create_directory(wd / "dir");
  // A given path that exists is taken as it is (made absolute); a folder is not.
  Toolchain tc = Detect("ffmpeg.bin", wd / "dir");
  EXPECT_EQ(tc.FFmpeg, wd / "ffmpeg.bin");
  EXPECT_EQ(tc.FFprobe, "/usr/bin/ffprobe");
  EXPECT_TRUE(CheckFFmpegAvailable());

  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", wd.path().c_str(), 1);
  EXPECT_EQ(Detect("", "").FFprobe, "");
  auto r = CheckAvailable("", "");
  EXPECT_TRUE(CheckAvailable("/usr/bin/ffmpeg", "/usr/bin/ffprobe"));
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ffmpeg/ffprobe 不可用，请确认 runtimes/ffmpeg 存在或已在系统 PATH 中");
}

TEST(FFmpegStream, EncodesFramesFromStandardInput) {
  WorkDir wd;
  auto sp = StartWithStdin({}, Default(), "ffmpeg", wd.path().string(),
                           {"-hide_banner", "-y", "-f", "rawvideo", "-pix_fmt", "gray", "-s", "16x16", "-r", "5", "-i",
                            "-", "-c:v", "libx264", "-pix_fmt", "yuv420p", "out.mp4"});
  ASSERT_TRUE(sp) << sp.error().message();
  std::string frame(16 * 16, '\x80');
  for (int i = 0; i < 10; ++i) {
    auto n = (*sp)->Write(frame);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, frame.size());
  }
  ExecOutcome r = (*sp)->Close();
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_GT(std::filesystem::file_size(wd / "out.mp4"), 0u);
  // Later ends see the same single result at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE((*sp)->Close().error);
  (*sp)->Abort();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(FFmpegStream, FailureNamesTheStartedProgram) {
  WorkDir wd;
  auto sp = StartWithStdin({}, Default(), "ffmpeg", "", {"-hide_banner", "-f", "nosuchformat", "-i", "-", "x.mp4"});
  ASSERT_TRUE(sp);
  ExecOutcome r = (*sp)->Close();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().starts_with("/usr/bin/ffmpeg 执行失败(退出码 "));
  EXPECT_NE(r.result.ExitCode, 0);
  EXPECT_FALSE(r.result.Stderr.empty());
  // Abort after Close returns the stored result without waiting.
  (*sp)->Abort();
}

// With no descriptor left, the encoder's input pipe cannot be made; the failure says so.
TEST(FFmpegStream, PipeFailureIsNamed) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The lowest free descriptor number is how many are open below it: allow exactly those.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto sp = StartWithStdin({}, Default(), "ffmpeg", "", {"-version"});
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(sp);
  EXPECT_TRUE(sp.error().message().starts_with("创建 stdin 管道失败: ")) << sp.error().message();
}

TEST(FFmpegStream, AbortEndsAnEncoderThatIgnoresItsInput) {
  WorkDir wd;
  testing::writeScript(wd / "stubborn", "#!/bin/sh\ntrap '' TERM\nexec sleep 30\n");
  auto sp = StartWithStdin({}, Toolchain{wd / "stubborn", ""}, "ffmpeg", "", {});
  ASSERT_TRUE(sp);
  auto t0 = std::chrono::steady_clock::now();
  (*sp)->Abort();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5500ms);
  sp->reset();
  EXPECT_TRUE(testing::childPids().empty());
}

// The named pipes left under `dir`.
std::vector<std::string> heldPipes(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_fifo()) out.push_back(e.path().string());
  return out;
}

// ffmpeg started held has loaded but opens nothing until it is released: an input made only
// afterwards is read. Its progress report (here written every millisecond over 1,500 seconds
// of sound, more than a pipe holds) is read away, so the run is never stuck on it.
TEST(FFmpegHeldRun, OpensItsInputOnlyWhenReleased) {
  WorkDir wd;
  const std::string in = wd / "in.wav";
  auto held = StartHeld({}, Default(), wd / "hold",
                        {"-hide_banner", "-stats_period", "0.001", "-stream_loop", "149", "-i", in, "-af", "volume=0.5",
                         "-f", "null", "-"});
  ASSERT_TRUE(held) << held.error().message();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(testing::childPids().size(), 1u);  // waiting, not failed on the missing input
  ASSERT_TRUE(
      Exec({}, Default(), "ffmpeg", {"-hide_banner", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=10", in})
          .ok());
  ExecOutcome r = (*held)->Release();
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_TRUE(heldPipes(wd.path()).empty());
}

TEST(FFmpegHeldRun, FailuresReadAsExecsAndNothingIsLeftBehind) {
  WorkDir wd;
  // ffmpeg's own failure after the release, with its error output.
  auto missing = StartHeld({}, Default(), wd / "hold", {"-hide_banner", "-i", wd / "none.wav", wd / "out.wav"});
  ASSERT_TRUE(missing);
  ExecOutcome r = (*missing)->Release();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().starts_with("ffmpeg 执行失败(退出码 1): exit status 1, 输出: ")) << r.error->message();
  EXPECT_NE(r.result.Stderr.find("none.wav"), std::string::npos);

  // A program that ends before it ever opens the pipe: the release returns with its status.
  testing::writeScript(wd / "quits", "#!/bin/sh\necho gone >&2\nexit 3\n");
  auto quits = StartHeld({}, Toolchain{wd / "quits", ""}, wd / "hold", {});
  ASSERT_TRUE(quits);
  auto t0 = std::chrono::steady_clock::now();
  r = (*quits)->Release();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "ffmpeg 执行失败(退出码 3): exit status 3, 输出: gone");

  // No pipe can be made there: nothing starts.
  auto nowhere = StartHeld({}, Default(), wd / "no/such/folder/hold", {"-version"});
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().message().starts_with("mkfifo ")) << nowhere.error().message();
  EXPECT_TRUE(testing::childPids().empty());

  // Never released: the process ends with the object.
  auto unused =
      StartHeld({}, Default(), wd / "hold", {"-hide_banner", "-f", "lavfi", "-i", "anullsrc", "-f", "null", "-"});
  ASSERT_TRUE(unused);
  std::this_thread::sleep_for(100ms);
  unused->reset();
  EXPECT_TRUE(testing::childPids().empty());
  EXPECT_TRUE(heldPipes(wd.path()).empty());
}

TEST(FFmpegHeldRun, CancellationEndsAHeldRun) {
  WorkDir wd;
  auto [ctx, cancel] = with_cancel(Context::background());
  auto held =
      StartHeld(ctx, Default(), wd / "hold", {"-hide_banner", "-f", "lavfi", "-i", "anullsrc", "-f", "null", "-"});
  ASSERT_TRUE(held);
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  ExecOutcome r = (*held)->Release();  // anullsrc never ends on its own
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->message().starts_with("ffmpeg 执行被取消: ")) << r.error->message();
  held->reset();
  EXPECT_TRUE(heldPipes(wd.path()).empty());
}

}  // namespace
}  // namespace corvanta::ffmpeg
