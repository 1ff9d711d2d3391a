// The local-asset service over a real database file named by the configuration: start-up
// recovery and self-check, the bound table, and shut-down closing the shared database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/testing/testing.h"
#include "core/services/localasset/localasset.h"
#include "internal/localasset/testing.h"

namespace corvanta::services::localasset {
namespace {

namespace fs = std::filesystem;

TEST(LocalAssetService, NameForTheShell) { EXPECT_EQ(Service().ServiceName(), "本地资产缓存"); }

// The steps build on each other: rows are seeded and the file closed, start-up resets the
// interrupted row before it returns, the self-check invalidates the other on its own thread, and a
// background download fills it again. The bound table is called before shut-down, because the
// database answers with an error afterwards.
TEST(LocalAssetService, StartupRecoversChecksAndShutdownCloses) {
  corvanta::localasset::testing::Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  testkit::TempDir tmp("la_service");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "data");
  std::string db_path = (dir / "data" / "local.db").string();
  std::ofstream(dir / "config.json") << R"({"storage":{"database":")" << db_path << R"("}})";
  // The service is given no path, so it reaches config.json through the working directory; this
  // must be set before start-up.
  testkit::ScopedCwd cwd(dir);

  // What a crashed run left: a row still downloading, and a ready row whose file is gone.
  {
    auto db = store::DB::Open(db_path);
    ASSERT_TRUE(db);
    store::Entry a, b;
    // Seq is left unset in both rows, and the lookups below find them under seq 0.
    a.Kind = "video", a.TaskID = 5, a.RemoteURL = "http://127.0.0.1:9/5.mp4";
    b.Kind = "image", b.TaskID = 6, b.RemoteURL = cloud.url("/results/6.png?type=image/png&size=777");
    ASSERT_TRUE((*db)->Upsert({a, b}));
    ASSERT_TRUE((*db)->ClaimDownload(a.key()));
    // The size 3 and the made-up checksum belong to a file that was never written; the 777
    // expected later can therefore only come from the new download.
    ASSERT_TRUE((*db)->MarkReady(b.key(), (dir / "gone.png").string(), std::string(64, 'f'), 3));
    ASSERT_TRUE((*db)->Close());
  }

  testkit::LogCapture logs;
  auto svc = std::make_shared<Service>();
  // Events arrive from a background thread while the test polls, so the callback and the
  // assertions share this lock.
  std::mutex ev_mu;
  std::vector<std::pair<std::string, json::Value>> events;
  ASSERT_TRUE(svc->ServiceStartup([&](const std::string& name, const json::Value& data) {
    std::lock_guard lk(ev_mu);
    events.emplace_back(name, data);
  }));
  ASSERT_NE(svc->manager(), nullptr);
  // The manager's own database object is kept, so that the last lines can show that shut-down
  // closed this very one.
  auto db = corvanta::localasset::detail::db(*svc->manager());
  // No wait is needed here: the interrupted row is already reset when ServiceStartup returns.
  EXPECT_EQ((*db->Get({"video", 5, 0}))->Status, "remote_only");
  svc->waitSelfCheck();
  EXPECT_TRUE(logs.contains("[本地资产] image 自检发现 1 条本地文件失效"));
  // The invalidated row is downloaded again in the background and announced to the UI.
  ASSERT_TRUE(testkit::eventually(
      [&] {
        std::lock_guard lk(ev_mu);
        return !events.empty();
      },
      std::chrono::seconds(20)))
      << "no localasset:ready event";
  {
    std::lock_guard lk(ev_mu);
    // Only the image row is announced; the video row went back to remote_only and is not fetched
    // by itself.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "localasset:ready");
    const json::Value& e = events[0].second;
    EXPECT_EQ(e.get_string("kind"), "image");
    EXPECT_EQ(e.find("task_id")->as_int(), 6);
    EXPECT_EQ(e.get_string("status"), "ready");
    EXPECT_EQ(e.find("size_bytes")->as_int(), 777);
    // The new path is built from kind, task and seq, so task 6 with seq 0 gives image/6_0.png and
    // the seeded gone.png path is replaced.
    EXPECT_EQ(e.get_string("local_path"), (dir / "data" / "assets" / "image" / "6_0.png").string());
    std::string keys;
    for (const auto& m : e.as_object()) keys += m.key + ",";
    EXPECT_EQ(keys,
              "id,kind,task_id,seq,remote_url,local_path,checksum,size_bytes,status,error_msg,rule,created_at,"
              "updated_at,");
  }
  auto b2 = **db->Get({"image", 6, 0});
  EXPECT_EQ(b2.Status, "ready");

  auto table = bind(svc);
  std::vector<std::string> names;
  for (const auto& m : table.methods) names.push_back(m.method);
  // The order matters too: the calls below pick methods by index, 1 for Resolve and 9 for
  // GetStats.
  EXPECT_EQ(names, (std::vector<std::string>{"Sync", "Resolve", "GetRule", "Fetch", "Reveal", "MarkOrphans",
                                             "CleanupOrphans", "Clear", "SelfCheck", "GetStats", "ListLocal",
                                             "CountLocal", "DeleteTask", "DeleteByID"}));
  EXPECT_EQ(table.methods[0].full_name, "video/core/services/localasset.Service.Sync");
  // The upper-case kind is answered as "video", and the total of 1 is the row seeded above.
  auto stats = table.methods[9].invoke({json::Value("VIDEO")});
  ASSERT_TRUE(stats) << stats.error().what();
  EXPECT_NE(stats->find(R"("kind":"video","total":1)"), std::string::npos) << *stats;
  auto none = table.methods[1].invoke({json::Value("image"), json::Value(404), json::Value(0)});
  ASSERT_TRUE(none);
  // A row that does not exist is a success with the JSON value null, not an error.
  EXPECT_EQ(*none, "null");

  ASSERT_TRUE(svc->ServiceShutdown());
  auto after = db->Get({"video", 5, 0});
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().what().find("sql: database is closed"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::services::localasset
