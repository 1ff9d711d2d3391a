// Deleting, clearing and importing against the real stand-in backend through the real
// client: files the backend names are removed only inside the materials folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/services/material/material.h"
#include "internal/localasset/testing.h"
#include "internal/material/testing.h"

namespace corvanta::services::material {
namespace {

namespace fs = std::filesystem;
using localasset::testing::Devcloud;

apiclient::MaterialCreateItem item(const std::string& title, const std::string& path, bool managed,
                                   int64_t class_id = 0) {
  return {title, class_id, 1, "", {}, path, path, managed, 1, 0, 0, 1, false, 1};
}

TEST(MaterialServiceE2E, FilesNamedOutsideTheMaterialsFolderAreNeverDeleted) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg;
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  std::string outside = cfg.dir().write("home/user/keep.mp4", "precious");
  std::string outside2 = cfg.dir().write("home/user/keep2.mp4", "precious");
  std::string inside = cfg.dir().write("materials/2026/01/02/copy.mp4", "copy");
  std::string inside2 = cfg.dir().write("materials/2026/01/02/copy2.mp4", "copy");
  // A faulty server calls the user's own files managed copies.
  auto cls = client->CreateMaterialClass("清理");
  ASSERT_TRUE(cls);
  auto created =
      client->CreateMaterials({item("外部", outside, true), item("托管", inside, true),
                               item("外部2", outside2, true, cls->id), item("托管2", inside2, true, cls->id)});
  ASSERT_TRUE(created && created->size() == 4);
  Service svc(client, nullptr);

  testkit::LogCapture logs;
  ASSERT_TRUE(svc.DeleteMaterial((*created)[0].id));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(logs.contains("已跳过删除"));
  ASSERT_TRUE(svc.DeleteMaterial((*created)[1].id));
  EXPECT_FALSE(fs::exists(inside));

  struct Canceller : clipCanceller {
    std::vector<int64_t> got;
    void CancelMany(const std::vector<int64_t>& ids) override { got = ids; }
  };
  auto canceller = std::make_shared<Canceller>();
  Service withRunner(client, canceller);
  auto cleared = withRunner.ClearMaterials({cls->id, std::nullopt, false});
  ASSERT_TRUE(cleared) << cleared.error().what();
  EXPECT_EQ(cleared->deleted, 2);
  EXPECT_EQ(cleared->files_failed, 0);  // the skipped file is not a failure
  EXPECT_TRUE(fs::exists(outside2));
  EXPECT_FALSE(fs::exists(inside2));
}

TEST(MaterialServiceE2E, ReimportingAKnownPathIsReportedAndCreatesNothing) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg;
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  Service svc(client, nullptr);
  std::string a = cfg.dir().write("v/a.mp4", "not really a video");
  auto first = svc.AddMaterials({0, 1, "", {}, false, 1, {{a, "a.mp4"}, {"", "empty"}}});
  ASSERT_TRUE(first) << first.error().what();
  ASSERT_EQ(first->list.size(), 1u);
  EXPECT_EQ(first->list[0].title, "a");
  EXPECT_EQ(first->list[0].file_size, 18);
  ASSERT_EQ(first->failed.size(), 1u);
  EXPECT_EQ(first->failed[0].reason, "文件路径为空");

  cloud.clear_requests();
  auto again = svc.AddMaterials({0, 1, "", {}, false, 1, {{" " + a, "a.mp4"}}});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->existed.size(), 1u);
  EXPECT_EQ(again->existed[0].file, a);
  EXPECT_EQ(again->existed[0].reason, "素材已入库，请勿重复提交");
  EXPECT_EQ(cloud.requests("/api/materials").as_array().size(), 0u);
}

// A merge is written into the materials folder whatever the storage mode; imported by
// reference, it used to stay on disk (and in the folder's usage) after its material was gone.
TEST(MaterialServiceE2E, AMergedFileIsRemovedWithItsMaterialInReferenceMode) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg(R"("storage_mode":"reference")");
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  std::string a = (cfg.dir() / "a.mp4").string(), b = (cfg.dir() / "b.mp4").string();
  for (const auto& p : {a, b})
    ASSERT_EQ(testkit::run_shell("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v libx264 "
                                 "-pix_fmt yuv420p " +
                                 p)
                  .status,
              0);
  Service svc(client, nullptr);
  auto merged = svc.MergeMaterials({{a, b}, "merged.mp4"});
  ASSERT_TRUE(merged) << merged.error().what();
  auto added = svc.AddMaterials({0, 1, "", {}, false, 1, {{merged->Path, merged->Name}, {a, "a.mp4"}}});
  ASSERT_TRUE(added && added->list.size() == 2u);
  for (const auto& m : added->list) ASSERT_TRUE(svc.DeleteMaterial(m.id));
  EXPECT_FALSE(fs::exists(merged->Path));
  EXPECT_TRUE(fs::exists(a));  // the user's own file, imported by reference, stays
}

TEST(MaterialServiceE2E, ARefusedCreationLeavesNoManagedCopies) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg(R"("storage_mode":"managed")");
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  Service svc(client, nullptr);
  httptest::post(
      cloud.url("/admin/force"),
      R"({"method":"POST","path":"/api/materials","status":200,"body":"{\"code\":1,\"msg\":\"素材库已满\"}","times":1})",
      {"Content-Type: application/json"});
  std::string a = cfg.dir().write("v/a.mp4", "x");
  std::string inside = cfg.dir().write("materials/keep/b.mp4", "y");
  auto r = svc.AddMaterials({0, 1, "", {}, false, 1, {{a, ""}, {inside, ""}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "素材库已满");
  std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  EXPECT_FALSE(fs::exists(day + "/a.mp4"));
  EXPECT_TRUE(fs::exists(inside));
}

TEST(MaterialServiceE2E, CopiesOfAnImportKilledBeforeTheLibraryAnsweredAreSettledAtStart) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  corvanta::material::testing::ConfigDir cfg(R"("storage_mode":"managed")");
  auto client = corvanta::material::testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  // One copy the library registered before the program died, one it never heard of.
  auto kept = corvanta::material::storeManagedPending(cfg.dir().write("v/kept.mp4", "k"));
  auto lost = corvanta::material::storeManagedPending(cfg.dir().write("v/lost.mp4", "l"));
  ASSERT_TRUE(kept && lost);
  ASSERT_TRUE(client->CreateMaterials({item("kept", kept->Path, true)}));

  Service svc(client, nullptr);
  svc.recoverImports();
  // An import waits for the settling, then runs as usual.
  auto r = svc.AddMaterials({0, 1, "", {}, false, 1, {{cfg.dir().write("v/new.mp4", "n"), ""}}});
  ASSERT_TRUE(r) << r.error().what();
  std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(day)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"kept.mp4", "new.mp4"}));
}

}  // namespace
}  // namespace corvanta::services::material
