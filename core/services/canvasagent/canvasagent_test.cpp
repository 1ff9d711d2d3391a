// The bound service when its runtime cannot be built: every call, the first and the later
// ones, reports the same failure; and what its start-up hook settles before any call.
#include "core/services/canvasagent/canvasagent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "internal/canvasagent/tool/mediatool/testing.h"
#include "platform/shell/application.h"

namespace corvanta::services::canvasagent {
namespace {

namespace fs = std::filesystem;

TEST(SvcCanvasAgent, AnUnopenableDatabaseFailsEveryCallWithTheCause) {
  testkit::TempDir dir{"svc-canvasagent"};
  // The database's folder is a plain file, so the database cannot be opened.
  std::ofstream(dir.path() / "blocked") << "not a folder";
  std::ofstream(dir.path() / "config.json")
      << R"({"storage":{"database":")" << (dir.path() / "blocked" / "app.db").string() << R"("}})";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());

  Service svc;
  auto first = svc.ListSessions(1);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("AI 助理初始化失败: ")) << first.error().message();
  EXPECT_NE(first.error().message(), "AI 助理初始化失败: 运行时未就绪");
  auto again = svc.CancelRun("1:000000000000");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());
  EXPECT_FALSE(svc.GetCapabilities());
  fs::current_path(before);
}

TEST(SvcCanvasAgent, AKilledProgramsRunFoldersAreGoneOnceTheStartUpHooksRan) {
  testkit::TempDir dir{"svc-canvasagent-start"};
  // What a media run of a program killed outright left below the working folder.
  const fs::path left = dir.path() / "temp" / ".running" / "run-1" / "half.mp4";
  fs::create_directories(left.parent_path());
  std::ofstream(left) << "half";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  shell::Application app(shell::AppOptions{});
  auto svc = std::make_shared<Service>();
  {
    // Cleared only when the assistant is first used, the folder outlives the start.
    mediatool::testing::NoClearAtStart lazily;
    bind(svc).startup(app);
    EXPECT_TRUE(fs::exists(left));
  }
  bind(svc).startup(app);  // no method is called: the assistant is not used
  EXPECT_FALSE(fs::exists(left.parent_path()));
  fs::current_path(before);
}

}  // namespace
}  // namespace corvanta::services::canvasagent
