/*
 * Checks the path helpers directly, and the start-up behaviour through a probe program run as a
 * child process. The layout depends on where the executable lies, so the fixture builds a small
 * installation in a temporary folder and copies the probe into it. The probe prints KEY=value
 * lines, which the fixture turns into a map for the tests to compare.
 */
#include "internal/runtime/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/testing/testing.h"
#include "platform/process/process.h"

namespace corvanta::runtime {
namespace {

namespace fs = std::filesystem;

// The rows cover both sides being empty and several folders, whose given order must survive: /a
// and /b before /bin give /a:/b:/bin.
TEST(Runtime, PrependPath) {
  struct Case {
    std::string current;
    std::vector<std::string> dirs;
    std::string want;
  } cases[] = {
      {"/usr/bin:/bin", {}, "/usr/bin:/bin"},
      {"", {}, ""},
      {"/usr/bin", {"/opt/app/runtimes/ffmpeg"}, "/opt/app/runtimes/ffmpeg:/usr/bin"},
      {"", {"/opt/app/runtimes/ffmpeg"}, "/opt/app/runtimes/ffmpeg"},
      {"/bin", {"/a", "/b"}, "/a:/b:/bin"},
  };
  for (const auto& tc : cases) EXPECT_EQ(prependPath(tc.current, tc.dirs), tc.want);
}

// Each test gets its own installation folder holding just the probe; the tests add the runtimes
// folders they need.
class RuntimeInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inst_);
    // This has to be a real copy: a link would be resolved back to the place where the probe was
    // built, and the runtimes folder here would not be found.
    fs::copy_file(RUNTIME_PROBE, inst_ / "probe");
  }

  // Runs the installed probe (or a link to it) and returns its report lines.
  std::map<std::string, std::string> probe(const fs::path& exe, const std::optional<std::string>& path) {
    process::Options o;
    o.program = exe.string();
    o.env["PATH"] = path;
    auto r = process::run(o);
    // ASSERT macros need a function returning void, so a failed run is recorded here and parsing
    // goes on with whatever output there is.
    EXPECT_FALSE(r.error) << r.result.out << r.result.err;
    std::map<std::string, std::string> out;
    std::istringstream lines(r.result.out);
    for (std::string line; std::getline(lines, line);) {
      // Splitting at the first "=" keeps later ones in the value.
      auto eq = line.find('=');
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }
  // Declaration order matters: root_ is initialised from tmp_ and inst_ from root_.
  testkit::TempDir tmp_{"runtime-test"};
  const fs::path root_ = tmp_.path();
  const fs::path inst_ = root_ / "inst";
};

// The steps build on one another in the same folder, and each probe call starts a new process that
// looks at the disk afresh.
TEST_F(RuntimeInstall, SearchPathOfChildren) {
  const std::string ff = (inst_ / "runtimes/ffmpeg").string();
  // No runtimes folder, then one without ffmpeg: unchanged.
  EXPECT_EQ(probe(inst_ / "probe", "/usr/bin:/bin")["CHILDPATH"], "/usr/bin:/bin");
  // The runtimes folder now exists, so SetupEnvironment gets past its first check and stops at the
  // empty list of tool folders.
  fs::create_directories(inst_ / "runtimes/install");
  EXPECT_EQ(probe(inst_ / "probe", "/usr/bin:/bin")["CHILDPATH"], "/usr/bin:/bin");
  // A file named ffmpeg is not a tool folder.
  std::ofstream(ff) << "";
  EXPECT_EQ(probe(inst_ / "probe", "/usr/bin:/bin")["CHILDPATH"], "/usr/bin:/bin");
  // The file has to go before a folder of the same name can be created.
  fs::remove(ff);

  fs::create_directories(ff);
  EXPECT_EQ(probe(inst_ / "probe", "/usr/bin:/bin")["CHILDPATH"], ff + ":/usr/bin:/bin");
  // With an empty PATH the result is the folder alone, without a trailing colon.
  EXPECT_EQ(probe(inst_ / "probe", "")["CHILDPATH"], ff);

  // Started through a link from elsewhere: the folders are those of the real executable.
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(inst_ / "probe", root_ / "elsewhere" / "probe");
  auto via_link = probe(root_ / "elsewhere" / "probe", "/bin");
  EXPECT_EQ(via_link["EXECDIR"], inst_.string());
  EXPECT_EQ(via_link["CHILDPATH"], ff + ":/bin");
}

TEST(Runtime, DirExistsAndRuntimePaths) {
  testkit::TempDir tmp("runtime-dirs");
  const fs::path& d = tmp.path();
  std::ofstream(d / "file") << "";
  EXPECT_TRUE(dirExists(d.string()));
  EXPECT_FALSE(dirExists((d / "file").string()));
  EXPECT_FALSE(dirExists((d / "missing").string()));
  // A layout filled in by hand lets runtimePaths be tested without installing anything beside the
  // test program.
  Layout l{d.string(), (d / "runtimes").string(), (d / "runtimes/ffmpeg").string()};
  EXPECT_TRUE(runtimePaths(l).empty());
  fs::create_directories(l.FFmpegDir);
  EXPECT_EQ(runtimePaths(l), std::vector<std::string>{l.FFmpegDir});

  auto self = ResolveLayout();
  ASSERT_TRUE(self);
  // The expected folder is worked out independently, by the filesystem library from the same /proc
  // link.
  EXPECT_EQ(self->ExecDir, fs::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(self->FFmpegDir, self->ExecDir + "/runtimes/ffmpeg");
}

}  // namespace
}  // namespace corvanta::runtime
