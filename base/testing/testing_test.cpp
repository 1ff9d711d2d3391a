/*
 * Checks that the test helpers undo what they change, by comparing process state before, inside
 * and after nested scopes. The first test covers environment variables and a temporary home; the
 * second covers files, the working folder, a shell run, captured log lines and polling. The
 * environment and working folder belong to the whole process, so the scopes must close before the
 * final checks.
 */
#include "base/testing/testing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "base/log.h"

namespace corvanta::testkit {
namespace {

// Gives nullopt for an unset variable, so unset and empty stay distinct.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(TestKit, EnvironmentAndHomeComeBackAndTheFoldersGo) {
  const auto home_before = env("HOME"), state_before = env("XDG_STATE_HOME");
  // Declared outside the scope so the path can still be checked once the home is gone.
  std::filesystem::path root;
  {
    ScopedEnv set("CORVANTA_TESTKIT_PROBE", "x");
    EXPECT_EQ(env("CORVANTA_TESTKIT_PROBE"), "x");
    {
      ScopedEnv unset("CORVANTA_TESTKIT_PROBE", std::nullopt);
      EXPECT_EQ(env("CORVANTA_TESTKIT_PROBE"), std::nullopt);
    }
    EXPECT_EQ(env("CORVANTA_TESTKIT_PROBE"), "x");

    IsolatedHome home("testkit-test");
    root = home.root();
    EXPECT_EQ(env("HOME"), home.home().string());
    EXPECT_EQ(env("XDG_STATE_HOME"), home.state_home().string());
    for (const auto& [name, value] : home.env()) {
      EXPECT_EQ(env(name.c_str()), value) << name;
      EXPECT_TRUE(std::filesystem::is_directory(value)) << name;
    }
  }
  EXPECT_EQ(env("CORVANTA_TESTKIT_PROBE"), std::nullopt);
  EXPECT_EQ(env("HOME"), home_before);
  EXPECT_EQ(env("XDG_STATE_HOME"), state_before);
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(TestKit, FilesWorkingFolderLogAndShell) {
  TempDir dir("testkit-test");
  EXPECT_EQ(read_file(dir.write("a/b.txt", "text")), "text");
  // Mode 0755 lets ./run.sh be executed directly.
  write_file(dir / "run.sh", "#!/bin/sh\necho out; echo err >&2; exit 3\n", 0755);
  {
    ScopedCwd cwd(dir.path());
    EXPECT_EQ(std::filesystem::current_path(), dir.path());
    ShellResult r = run_shell("./run.sh");
    EXPECT_EQ(r.out, "out\nerr\n");
    // The status is in wait form, so the exit code 3 is read through the macros.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 3);
  }
  EXPECT_NE(std::filesystem::current_path(), dir.path());

  {
    LogCapture logs;
    log::info("[测试] one");
    log::info("[测试] two");
    EXPECT_EQ(logs.lines().size(), 2u);
    EXPECT_TRUE(logs.contains("two"));
    EXPECT_FALSE(logs.contains("three"));
  }
  // Even a zero timeout must test the condition once.
  EXPECT_TRUE(eventually([] { return true; }, std::chrono::milliseconds(0)));
  EXPECT_FALSE(eventually([] { return false; }, std::chrono::milliseconds(30)));
}

}  // namespace
}  // namespace corvanta::testkit
