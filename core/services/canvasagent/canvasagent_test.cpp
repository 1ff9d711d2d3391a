// The bound service when its runtime cannot be built: every call, the first and the later
// ones, reports the same failure.
#include "core/services/canvasagent/canvasagent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"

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

}  // namespace
}  // namespace corvanta::services::canvasagent
