// A run whose database cannot be opened: start-up goes on, reads answer as if the cache
// were empty, actions report the fixed error, and the asset service returns the open error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "core/services/asset/asset.h"
#include "core/services/localasset/localasset.h"

namespace corvanta::services::localasset {
namespace {

namespace fs = std::filesystem;

TEST(LocalAssetUnavailable, ReadsAreEmptyAndActionsFail) {
  testkit::TempDir tmp("la_unavail");
  const fs::path& dir = tmp.path();
  // The database path names a folder: SQLite cannot open it.
  fs::create_directories(dir / "db-is-a-folder");
  std::ofstream(dir / "config.json") << R"({"storage":{"database":")" << (dir / "db-is-a-folder").string() << R"("}})";
  testkit::ScopedCwd cwd(dir);
  testkit::LogCapture logs;

  auto svc = std::make_shared<Service>();
  std::vector<std::string> events;
  ASSERT_TRUE(svc->ServiceStartup([&](const std::string& name, const json::Value&) { events.push_back(name); }));
  EXPECT_EQ(svc->manager(), nullptr);
  {
    std::vector<std::string> lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("[本地资产] 初始化失败，本次运行仅走远程直连: 打开本地数据库失败: "), std::string::npos)
        << lines[0];
  }

  EXPECT_EQ(svc->Fetch("image", 1, 0).error().what(), "本地缓存不可用，已临时改用远程加载");
  EXPECT_TRUE(svc->Fetch("image", 1, 0).error().is(ErrCacheUnavailable()));
  EXPECT_TRUE(svc->Clear("").error().is(ErrCacheUnavailable()));
  EXPECT_TRUE(svc->CleanupOrphans("image").error().is(ErrCacheUnavailable()));
  EXPECT_TRUE(svc->SelfCheck("image").error().is(ErrCacheUnavailable()));
  EXPECT_TRUE(svc->DeleteTask("image", 1).error().is(ErrCacheUnavailable()));
  EXPECT_TRUE(svc->DeleteByID(1).error().is(ErrCacheUnavailable()));
  EXPECT_EQ(json::marshal(*svc->ListLocal("image", "", 0, 0)).value(), R"({"items":[],"total":0})");
  EXPECT_EQ(
      json::marshal(*svc->GetStats("video")).value(),
      R"({"kind":"video","total":0,"ready":0,"pending":0,"invalid":0,"orphaned":0,"ready_bytes":0,"orphan_bytes":0})");
  EXPECT_TRUE(svc->Sync("image", {{1, 0, "http://h/a.png", ""}})->empty());
  EXPECT_FALSE(*svc->Resolve("image", 1, 0));
  EXPECT_EQ(*svc->GetRule("image", 1, 0), "");
  EXPECT_EQ(*svc->MarkOrphans("image", {1, 2}), 0);
  EXPECT_EQ(*svc->CountLocal("image"), 0);
  // Reveal needs no cache.
  std::string missing = (dir / "gone.mp4").string();
  EXPECT_EQ(svc->Reveal(missing).error().what(), "文件不存在: " + missing);

  // The asset service returns the open error itself, also through the bound table.
  auto asset = std::make_shared<asset::Service>(nullptr);
  auto del = asset->DeleteAsset(1);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().what().starts_with("打开本地数据库失败: ")) << del.error().what();
  auto table = asset::bind(asset);
  ASSERT_EQ(table.methods.size(), 3u);
  EXPECT_EQ(table.methods[2].full_name, "video/core/services/asset.Service.DeleteAsset");
  auto called = table.methods[2].invoke({json::Value(7)});
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().what(), del.error().what());
  EXPECT_TRUE(asset->ExportAssetBackup(1).error().what().starts_with("打开本地数据库失败: "));

  EXPECT_TRUE(svc->ServiceShutdown());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace corvanta::services::localasset
