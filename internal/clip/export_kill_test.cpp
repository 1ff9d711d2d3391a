// The export step killed with SIGKILL in the middle of its ffmpeg work, in a process of its
// own (the test binary run again as a helper): no video cut short under a final name, no
// ffmpeg left running, and nothing of the run left once the next start has cleaned up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/testing/testing.h"
#include "internal/clip/errors.h"
#include "internal/clip/report.h"
#include "internal/clip/road.h"
#include "internal/clip/service.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/probe.h"
#include "platform/process/process.h"

namespace corvanta::clip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWorkEnv = "CORVANTA_CLIP_KILL_WORK";
constexpr int64_t kTaskID = 7;

struct quietReporter : reporter {
  Result<void> Report(int64_t, const std::string&, int, const std::string&) override { return {}; }
  Result<void> ReportSuccess(int64_t, const std::string&, int64_t) override { return {}; }
};

// The working folder: config.json with its temporary and output folders, and the source.
void writeConfig(const fs::path& work) {
  std::ofstream(work / "config.json") << R"({"storage":{"media_temp_dir":")" << (work / "tmp").string()
                                      << R"(","output_dir":")" << (work / "out").string() << R"("}})";
}

// The working folder with its config.json and a six-second source, src.mp4.
void prepareWork(const fs::path& work) {
  writeConfig(work);
  auto made = testkit::run_shell(
      "ffmpeg -hide_banner -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=6 -f lavfi -i "
      "sine=frequency=440:duration=6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
      (work / "src.mp4").string() + "'");
  ASSERT_EQ(made.status, 0) << made.out;
}

// The helper below, exporting in `work` until it is killed.
Result<std::unique_ptr<process::Child>> startExporter(const fs::path& work) {
  process::Options o;
  o.program = fs::read_symlink("/proc/self/exe").string();
  o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=ClipExportHelper.DISABLED_ExportOverAndOver"};
  o.env[kWorkEnv] = work.string();
  o.stdout_mode = o.stderr_mode = process::Output::Discard;
  return process::Child::start(o);
}

// Three clips of the source, two seconds each, as the export reads them.
Project project(const std::string& source) {
  Project p;
  p.schema = kProjectSchema, p.version = 1, p.timebase = kTimebase, p.task = {kTaskID, "杀进程", "", "", ""};
  p.canvas = {640, 360, "25/1", 48000, "stereo", "#000000"};
  p.assets.push_back(
      {"mat_1", "video", "material", 1, source, 6000000, 640, 360, "25/1", true, 48000, 2, std::nullopt});
  ProjectTrack main{"track_video_main", "video", "main", "主视频", true, false, std::nullopt, {}};
  for (int i = 0; i < 3; ++i) {
    ProjectClip c;
    c.id = "shot_" + std::to_string(i + 1), c.assetId = "mat_1", c.scriptIndex = i + 1;
    c.timelineStart = i * 2000000, c.timelineDuration = 2000000;
    c.sourceIn = i * 2000000, c.sourceOut = (i + 1) * 2000000, c.speed = 1;
    main.clips.push_back(c);
  }
  p.tracks = {main};
  p.duration = 6000000;
  return p;
}

// Run by the test below in a process of its own: exports the project again and again.
TEST(ClipExportHelper, DISABLED_ExportOverAndOver) {
  const char* work = std::getenv(kWorkEnv);
  ASSERT_TRUE(work);
  ASSERT_EQ(::chdir(work), 0);
  config::detail::reset();
  Project p = project((fs::path(work) / "src.mp4").string());
  deps d;
  d.reporter = std::make_shared<quietReporter>();
  d.loadProject = [&](int64_t) { return Result<Project>(p); };
  for (;;) (void)RunExport(Context::background(), kTaskID, d);
}

// A process's command line, arguments ending in NUL; empty once it has gone (reading the
// file of a process that is ending fails, which a stream would throw for).
std::string commandLine(pid_t pid) {
  std::string out;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// Processes whose command line names `part`.
std::vector<pid_t> processesNaming(const std::string& part) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmd = commandLine(std::stoi(name));
    if (cmd.find(part) != std::string::npos && cmd.find("gtest") == std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(ClipExport, AKilledExportLeavesNoVideoCutShortNoFFmpegAndNoWorkFolderAfterTheNextStart) {
  testkit::TempDir work("clip-kill");
  ASSERT_NO_FATAL_FAILURE(prepareWork(work.path()));
  testkit::ScopedCwd cwd(work.path());
  config::detail::reset();

  std::mt19937 rng(13);
  for (int round = 0; round < 6; ++round) {
    auto child = startExporter(work.path());
    ASSERT_TRUE(child) << child.error().what();
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 2500));
    // The helper alone, as a crash would end it: its ffmpeg must end with it.
    ::kill((*child)->pid(), SIGKILL);
    (void)(*child)->wait();
    EXPECT_TRUE(testkit::eventually([&] { return processesNaming(work.str()).empty(); }, 2s))
        << "ffmpeg outlived the program, round " << round;

    // Whatever has a video's name plays whole.
    fs::create_directories(work.path() / "out");
    for (const auto& e : fs::recursive_directory_iterator(work.path() / "out")) {
      std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name.starts_with(".") || !name.ends_with(".mp4")) continue;
      auto info = ffmpeg::Probe(Context::background(), ffmpeg::Default(), e.path().string());
      ASSERT_TRUE(info) << name << ": " << info.error().what();
      EXPECT_NEAR(info->Duration, 6, 0.5) << name;
    }
    // The next start clears the run's work folder and its hidden video.
    removeDeadWorkDirs();
    EXPECT_FALSE(fs::exists(work.path() / "tmp" / "clip")) << "round " << round;
    for (const auto& e : fs::recursive_directory_iterator(work.path() / "out"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path() << " round " << round;
  }
}

// Killed while its join runs (its ffmpeg reads the list of the segments), the export leaves
// that list only where the next start clears a killed run's files.
TEST(ClipExport, AnExportKilledDuringItsJoinLeavesNoListFileAfterTheNextStart) {
  testkit::TempDir work("clip-kill-join");
  ASSERT_NO_FATAL_FAILURE(prepareWork(work.path()));
  testkit::ScopedCwd cwd(work.path());
  config::detail::reset();
  // The join's ffmpeg: it reads its pictures through the concat demuxer.
  const std::string joinArgs = std::string("\0-f\0concat\0", 11);
  auto joining = [&] {
    for (pid_t pid : processesNaming(work.str()))
      if (commandLine(pid).find(joinArgs) != std::string::npos) return true;
    return false;
  };
  for (int round = 0; round < 3; ++round) {
    auto child = startExporter(work.path());
    ASSERT_TRUE(child) << child.error().what();
    bool seen = testkit::eventually(joining, 120s, 1ms);
    ::kill((*child)->pid(), SIGKILL);
    (void)(*child)->wait();
    ASSERT_TRUE(seen) << "no join started, round " << round;
    ASSERT_TRUE(testkit::eventually([&] { return processesNaming(work.str()).empty(); }, 10s));
    removeDeadWorkDirs();
    EXPECT_EQ(testkit::files_below(work.path() / "temp"), std::vector<std::string>{}) << "round " << round;
    EXPECT_EQ(testkit::files_below(work.path() / "tmp"), std::vector<std::string>{}) << "round " << round;
  }
  config::detail::reset();
}

// A reporter that keeps the failure text the user would see.
struct keptReporter : quietReporter {
  std::string failed;
  Result<void> Report(int64_t, const std::string& status, int, const std::string& msg) override {
    if (status == "FAIL") failed = msg;
    return {};
  }
};

TEST(ClipExport, AFullOutputDiskSaysSoAndWhereAndLeavesNoVideo) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  testkit::TempDir work("clip-full");
  writeConfig(work.path());
  fs::create_directories(work.path() / "out");
  auto mounted = testkit::run_shell("mount -t tmpfs -o size=24k tmpfs '" + (work.path() / "out").string() + "'");
  if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.out;
  struct Unmount {
    std::string dir;
    ~Unmount() { testkit::run_shell("umount '" + dir + "'"); }
  } unmount{(work.path() / "out").string()};
  auto made = testkit::run_shell(
      "ffmpeg -hide_banner -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=6 -f lavfi -i "
      "sine=frequency=440:duration=6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
      (work.path() / "src.mp4").string() + "'");
  ASSERT_EQ(made.status, 0) << made.out;
  testkit::ScopedCwd cwd(work.path());
  config::detail::reset();
  Project p = project((work.path() / "src.mp4").string());
  auto rep = std::make_shared<keptReporter>();
  deps d;
  d.reporter = rep;
  d.loadProject = [&](int64_t) { return Result<Project>(p); };
  auto r = RunExport(Context::background(), kTaskID, d);
  ASSERT_FALSE(r);
  std::string day = config::Get()->OutputDayDir(std::chrono::system_clock::now());
  EXPECT_EQ(rep->failed, "磁盘空间不足，无法写入 " + day + "，请清理磁盘后重试") << r.error().what();
  for (const auto& e : fs::recursive_directory_iterator(work.path() / "out"))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  // Nor the emptied folder of the work folders.
  EXPECT_FALSE(fs::exists(work.path() / "tmp" / "clip"));
  config::detail::reset();
}

}  // namespace
}  // namespace corvanta::clip
