// Manager, maintenance, backup and desktop actions against a real SQLite file, real files
// and real programs (unzip, stand-in gdbus and xdg-open scripts).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/testing/testing.h"
#include "internal/localasset/manager.h"
#include "internal/localasset/shell.h"

namespace corvanta::localasset {
namespace {

namespace fs = std::filesystem;

using testkit::write_file;

// The output of a shell command, with its wait status appended when that is not 0.
std::string run(const std::string& cmd) {
  // The tests compare this text directly, so the appended exit note also makes a comparison fail
  // when the command printed the right text but ended badly.
  auto r = testkit::run_shell(cmd);
  if (r.status != 0) r.out += "\n(exit " + std::to_string(r.status) + ")";
  return r.out;
}

// Entry names in archive order, one per line of zipinfo output; the callers compare them as
// ordered lists. The path goes between single quotes, so it must not hold one itself. If zipinfo
// fails, the exit note from run() becomes an extra name and the comparison fails.
std::vector<std::string> zip_names(const std::string& zip) {
  std::vector<std::string> names;
  std::istringstream in(run("zipinfo -1 '" + zip + "'"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

// A port on 127.0.0.1 where nothing listens.
std::string dead_url(const std::string& path) { return "http://127.0.0.1:9" + path; }

TEST(LocalAssetResolveExt, UrlThenContentTypeThenKind) {
  struct Case {
    std::string url, ct, kind, want;
  };
  // Each row gives URL, content type, kind and the wanted extension. The first shows that the
  // query is ignored and the case lowered: B.PNG?x=1.gif gives .png. An extension such as .exe or
  // .part is not taken from the URL, so the content type decides, and after it the kind. A type is
  // matched without its parameters and without regard to case, and it outranks the kind:
  // image/jpeg under "video" gives .jpg.
  std::vector<Case> cases = {
      {"http://h/a/B.PNG?x=1.gif", "", "image", ".png"},
      {"http://h/a/file.exe", "image/webp", "image", ".webp"},
      {"http://h/a/noext", "image/jpeg; charset=binary", "video", ".jpg"},
      {"http://h/a/noext", "Audio/X-WAV", "audio", ".wav"},
      {"http://h/a/noext", "application/octet-stream", "asr", ".bin"},
      {"http://h/a/noext", "", "music", ".mp3"},
      {"http://h/a/noext", "", "video", ".mp4"},
      {"http://h/a%zz.png", "", "image", ".png"},  // a path that does not parse: the kind decides
      {"http://h/a%2Ewebm", "", "image", ".webm"},
      {"http://h/dir.mp4/", "video/quicktime", "video", ".mov"},
      {"http://h/a.mp4.part", "", "video", ".mp4"},
      {"http://h/x", "not a type", "other", ".bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveExt(c.url, c.ct, c.kind), c.want) << c.url << " " << c.ct;
}

TEST(LocalAssetRefImages, NamesFollowTextElementsAndUrlPaths) {
  // Five elements, three of them text. The 5 and the null are passed over without using up a
  // number, while the empty string counts as text and becomes ref_image_3 with the default .jpg.
  auto r = extractRefImages(
      R"({"prompt":"p","ref_images":["https://cdn/x/a.webp?sig=1.2",5,"https://cdn/y/noext","",null],"z":{"b":1,"a":2}})");
  EXPECT_EQ(r.urls, (std::vector<std::string>{"https://cdn/x/a.webp?sig=1.2", "https://cdn/y/noext", ""}));
  EXPECT_EQ(r.names, (std::vector<std::string>{"ref_image_1.webp", "ref_image_2.jpg", "ref_image_3.jpg"}));
  // The rewritten rule is printed again from the parsed value: two-space indentation, keys in
  // sorted order ("a" before "b" inside "z"), and the list reduced to the names of its text
  // elements.
  EXPECT_EQ(r.rule,
            "{\n  \"prompt\": \"p\",\n  \"ref_images\": [\n    \"ref_image_1.webp\",\n    \"ref_image_2.jpg\",\n    "
            "\"ref_image_3.jpg\"\n  ],\n  \"z\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}");
  // With no text element to extract, the rule must come back byte for byte, without the
  // reformatting seen above. The four inputs are broken JSON, a list without text, a top level
  // that is no object, and an object without ref_images.
  for (std::string rule : {"not json", R"({"ref_images":[1,2]})", R"(["a.png"])", R"({"prompt":"x"})"}) {
    auto none = extractRefImages(rule);
    EXPECT_TRUE(none.urls.empty()) << rule;
    EXPECT_EQ(none.rule, rule);
  }
}

// Gives each test its own folder, database file and Manager. Members are destroyed in reverse
// order, so mgr is released before dir, the folder its database and files lie in.
class LocalAssetManager : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open((dir.path() / "local.db").string());
    ASSERT_TRUE(db) << db.error().what();
    ManagerOptions o;
    // ready() builds its paths by the same pattern, assets/<kind>, so the files it makes lie where
    // the manager would put its own.
    o.dirFor = [this](const std::string& kind) { return (dir.path() / "assets" / kind).string(); };
    mgr = std::make_shared<Manager>(*db, o);
  }
  // A ready row with a real local file.
  Entry ready(const std::string& kind, int64_t task, int seq, const std::string& content, std::string rule = "",
              std::string ext = ".png") {
    // The row must exist before MarkReady can turn it ready, so the upsert comes first. The size
    // recorded below is the real length of the content, which SelfCheck later compares with the
    // file.
    EXPECT_TRUE(detail::db(*mgr)->Upsert({Entry{{kind, task, seq}, 0, "http://h/f", "", "", 0, "", "", rule, 0, 0}}));
    fs::path p = dir.path() / "assets" / kind / (std::to_string(task) + "_" + std::to_string(seq) + ext);
    write_file(p, content);
    EXPECT_TRUE(
        detail::db(*mgr)->MarkReady({kind, task, seq}, p.string(), std::string(64, '0'), int64_t(content.size())));
    // Read back for the values the database holds, above all the ID, which was 0 in the entry
    // passed in. The first star opens the Result, the second the optional row inside it.
    return **detail::db(*mgr)->Get({kind, task, seq});
  }
  testkit::TempDir dir{"localasset_test"};
  std::shared_ptr<Manager> mgr;
};

TEST_F(LocalAssetManager, SyncNormalisesSkipsAndAnswersForWholeTasks) {
  mgr->Shutdown();  // no background downloads in this test
  // Task ids of zero or below and a URL of blanks alone are skipped without an error, so the call
  // succeeds with an empty list and the table stays empty.
  auto none = mgr->Sync("image", {{0, 0, "http://h/a", ""}, {-3, 0, "http://h/b", ""}, {5, 0, "   ", ""}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(mgr->Stats("")->Total, 0);

  // The kind is trimmed and lowered, the URL and rule are trimmed. The row is therefore stored
  // under "image", and GetRule finds it again when asked for "IMAGE".
  auto first = mgr->Sync("  Image ", {{7, 0, " http://h/7_0.png ", " {\"prompt\":\"a\"} "}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Kind, "image");
  EXPECT_EQ((*first)[0].Path, "http://h/7_0.png");
  EXPECT_FALSE((*first)[0].IsLocal);
  EXPECT_EQ((*first)[0].Status, "remote_only");
  EXPECT_EQ(*mgr->GetRule("IMAGE", 7, 0), "{\"prompt\":\"a\"}");

  // Only seq 1 is sent, yet two rows come back: the answer covers what is stored for the tasks
  // named, here seq 0 from the call before as well. The set keeps the check independent of row
  // order.
  auto second = mgr->Sync("image", {{7, 1, "http://h/7_1.png", ""}});
  ASSERT_EQ(second->size(), 2u);
  std::set<int> seqs;
  for (const auto& r : *second) seqs.insert(r.Seq);
  EXPECT_EQ(seqs, (std::set<int>{0, 1}));

  // An unknown key is no error for Resolve and GetRule, which succeed with nothing and with an
  // empty text. Fetch does fail, with a message telling the user to refresh the list first.
  EXPECT_FALSE(*mgr->Resolve("image", 99, 0));
  EXPECT_EQ(*mgr->GetRule("image", 99, 0), "");
  auto missing = mgr->Fetch("image", 99, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "缓存记录不存在，请先刷新列表");

  // A new URL for a row that is already ready must not cost it its local copy: the answer still
  // points to the file and not to new.mp4.
  Entry e = ready("video", 3, 0, "data");
  auto r = mgr->Sync("video", {{3, 0, "http://h/new.mp4", ""}});
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].IsLocal);
  EXPECT_EQ((*r)[0].Path, e.LocalPath);
  // Pins the field names and their order in the JSON. The path is pasted in as it is, which holds
  // as long as the temporary folder's name needs no JSON escaping.
  EXPECT_EQ(json::marshal((*r)[0]).value(),
            R"({"kind":"video","task_id":3,"seq":0,"path":")" + e.LocalPath + R"(","is_local":true,"status":"ready"})");
}

TEST_F(LocalAssetManager, FailedFetchRecordsTheErrorAndLeavesNoFile) {
  ASSERT_TRUE(detail::db(*mgr)->Upsert({Entry{{"image", 4, 0}, 0, dead_url("/x.png"), "", "", 0, "", "", "", 0, 0}}));
  auto r = mgr->Fetch("image", 4, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("下载失败: ")) << r.error().what();
  // The row goes back to remote_only, the status it would have before a download, and stores the
  // same text that the caller received.
  auto row = **detail::db(*mgr)->Get({"image", 4, 0});
  EXPECT_EQ(row.Status, "remote_only");
  EXPECT_EQ(row.ErrorMsg, r.error().what());
  // Catches partly written downloads too. The iterator throws when its folder is missing and this
  // test does not create assets itself, so the folder has to exist after the failed fetch.
  for (const auto& f : fs::recursive_directory_iterator(dir.path() / "assets"))
    if (!f.is_directory()) ADD_FAILURE() << f.path();
}

TEST_F(LocalAssetManager, DeletionRemovesFilesOfReadyRowsOnly) {
  Entry a = ready("image", 10, 0, "aaa");
  Entry b = ready("image", 10, 1, "bbb");
  ASSERT_TRUE(detail::db(*mgr)->MarkFailed({"image", 10, 1}, "x"));  // its file stays: the row is not ready
  ASSERT_TRUE(detail::db(*mgr)->Upsert({Entry{{"image", 10, 2}, 0, "http://h/2", "", "", 0, "", "", "", 0, 0}}));
  // Task 10 now has three rows: one ready, one failed with a file on disk, one without a file. All
  // three rows go, but just the first file does.
  ASSERT_TRUE(mgr->DeleteTask("IMAGE", 10));
  EXPECT_EQ(mgr->Stats("image")->Total, 0);
  EXPECT_FALSE(fs::exists(a.LocalPath));
  EXPECT_TRUE(fs::exists(b.LocalPath));

  Entry c = ready("audio", 11, 0, "ccc");
  ASSERT_TRUE(mgr->DeleteByID(c.ID + 1000));  // no such row: success
  ASSERT_TRUE(mgr->DeleteByID(c.ID));
  EXPECT_FALSE(fs::exists(c.LocalPath));
  EXPECT_FALSE(*mgr->GetByID(c.ID));
}

TEST_F(LocalAssetManager, SelfCheckInvalidatesMissingAndTruncatedCopies) {
  mgr->Shutdown();  // keeps the invalidated rows as they are for the checks below
  Entry gone = ready("image", 1, 0, "12345");
  Entry cut = ready("image", 2, 0, "12345");
  Entry fine = ready("image", 3, 0, "12345");
  Entry unsized = ready("image", 4, 0, "12345");
  // Records a size of 0 for a file of five bytes. With no size to compare against, the cut to one
  // byte below must not count as truncation.
  ASSERT_TRUE(detail::db(*mgr)->MarkReady(unsized.key(), unsized.LocalPath, "c", 0));
  fs::remove(gone.LocalPath);
  fs::resize_file(cut.LocalPath, 2);
  fs::resize_file(unsized.LocalPath, 1);
  // Two image copies are already damaged here. Checking "video" must find nothing and leave them
  // alone, or the count of 2 below would come out lower.
  EXPECT_EQ(*mgr->SelfCheck("video"), 0);
  auto n = mgr->SelfCheck(" image");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  auto g = **detail::db(*mgr)->Get(gone.key());
  EXPECT_EQ(g.Status, "invalid");
  EXPECT_EQ(g.ErrorMsg, "本地文件已丢失");
  // Invalidating a row also clears its path, checksum and size, so it no longer describes a file
  // that is gone.
  EXPECT_EQ(g.LocalPath, "");
  EXPECT_EQ(g.Checksum, "");
  EXPECT_EQ(g.SizeBytes, 0);
  auto c = **detail::db(*mgr)->Get(cut.key());
  EXPECT_EQ(c.Status, "invalid");
  EXPECT_EQ(c.ErrorMsg, "本地文件不完整");
  EXPECT_EQ((*detail::db(*mgr)->Get(fine.key()))->Status, "ready");
  EXPECT_EQ((*detail::db(*mgr)->Get(unsized.key()))->Status, "ready");
}

TEST_F(LocalAssetManager, OrphansClearingAndRecovery) {
  mgr->Shutdown();
  std::vector<Entry> made;
  for (const auto& kind : Kinds()) made.push_back(ready(kind, 20, 0, "x"));
  Entry orphan = ready("image", 21, 0, "o");
  Entry video_orphan = ready("video", 21, 0, "o");
  ASSERT_TRUE(detail::db(*mgr)->Upsert({Entry{{"image", 22, 0}, 0, "http://h/22", "", "", 0, "", "", "", 0, 0}}));
  // Claiming moves the row to downloading without starting a transfer. It stays so through the
  // steps below and stands for a download cut short.
  ASSERT_TRUE(detail::db(*mgr)->ClaimDownload({"image", 22, 0}));

  // The list names the tasks that still exist. An empty one, or one with no positive id, marks
  // nothing; read literally it would turn the image rows into orphans.
  EXPECT_EQ(*mgr->MarkOrphans("image", {}), 0);
  EXPECT_EQ(*mgr->MarkOrphans("image", {0, -1}), 0);
  EXPECT_EQ(*mgr->MarkOrphans("image", {20, 0}), 1);  // task 21; 22 is downloading
  EXPECT_EQ(*mgr->MarkOrphans("video", {20}), 1);

  // The kind limits the cleanup: the image orphan loses its row and file, while the video orphan
  // keeps both until Clear.
  EXPECT_EQ(*mgr->CleanupOrphans("image"), 1);
  EXPECT_FALSE(fs::exists(orphan.LocalPath));
  EXPECT_TRUE(fs::exists(video_orphan.LocalPath));
  EXPECT_EQ((*detail::db(*mgr)->Get(video_orphan.key()))->Status, "orphaned");

  auto n = mgr->Clear("");
  ASSERT_TRUE(n);
  // Seven rows are left at this point: one for each of the five kinds, the video orphan and the
  // downloading row. Clear takes the first six and passes over the one in progress.
  EXPECT_EQ(*n, 6);  // one row per kind and the video orphan
  for (const auto& e : made) EXPECT_FALSE(fs::exists(e.LocalPath)) << e.Kind;
  EXPECT_EQ(mgr->Stats("")->Total, 1);
  EXPECT_EQ((*detail::db(*mgr)->Get({"image", 22, 0}))->Status, "downloading");
  // Puts rows left in downloading back to remote_only, so that they can be fetched again.
  ASSERT_TRUE(mgr->Recover());
  EXPECT_EQ((*detail::db(*mgr)->Get({"image", 22, 0}))->Status, "remote_only");
}

// Clearing all kinds breaks off at a kind the database refuses to delete; the error still
// tells how many rows the kinds before it lost.
TEST_F(LocalAssetManager, ClearingThatBreaksOffTellsTheCountSoFar) {
  mgr->Shutdown();
  for (const auto& kind : Kinds()) ready(kind, 30, 0, "x");
  ready("image", 31, 0, "y");
  // ABORT makes SQLite fail the whole DELETE statement, so the video row stays and Clear gets a
  // database error partway through the kinds.
  ASSERT_TRUE(detail::db(*mgr)->SQL()->exec_script(
      "CREATE TRIGGER keep_video BEFORE DELETE ON asset_cache WHEN OLD.kind = 'video' "
      "BEGIN SELECT RAISE(ABORT, 'video rows are kept'); END;"));
  auto n = mgr->Clear("");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().what().find("video rows are kept"), std::string::npos) << n.error().what();
  // The count travels inside the error, since a failed Result has no value to carry it. Both image
  // rows are in it; as each other kind holds a row too, 2 also shows that image alone was cleared
  // before video.
  const CountSoFar* so_far = n.error().as<CountSoFar>();
  ASSERT_TRUE(so_far);
  EXPECT_EQ(so_far->Count, 2);  // the two image rows
}

TEST_F(LocalAssetManager, BackupHoldsAssetMetadataAndRule) {
  // Both image addresses point to a port without a listener, so their downloads fail quickly. The
  // 5 between them checks that elements other than text are dropped here too.
  std::string rule = R"({"prompt":"猫","ref_images":["http://127.0.0.1:9/r/a.webp?s=1",5,"http://127.0.0.1:9/r/b"]})";
  Entry e = ready("image", 812, 1, std::string(5000, 'z'), rule);
  // A date well in the past, so that the time in the archive listing cannot be mistaken for the
  // time of the export.
  run("touch -d '2021-03-04 05:06:00' '" + e.LocalPath + "'");
  std::string dest = (dir.path() / "out" / "asset_1_backup.zip").string();
  // The export does not create the destination's folder; the failure test below relies on that.
  fs::create_directories(dir.path() / "out");
  auto r = mgr->ExportAssetBackup(e.ID, dest);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_NE(run("unzip -t '" + dest + "'").find("No errors detected"), std::string::npos);
  // The reference images could not be fetched: left out, their names kept in rule.json.
  EXPECT_EQ(zip_names(dest), (std::vector<std::string>{"asset.png", "metadata.json", "rule.json"}));
  auto meta = json::parse(run("unzip -p '" + dest + "' metadata.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->get_string("kind"), "image");
  EXPECT_EQ(meta->find("task_id")->as_int(), 812);
  EXPECT_EQ(meta->find("size_bytes")->as_int(), 5000);
  EXPECT_EQ(meta->find("id")->as_int(), e.ID);
  std::string keys;
  for (const auto& m : meta->as_object()) keys += m.key + ",";
  // The metadata leaves out the local path, the status and the error text, which mean nothing
  // outside this machine's cache, and adds exported_at. The last comma comes from the loop.
  EXPECT_EQ(keys, "checksum,created_at,exported_at,id,kind,remote_url,seq,size_bytes,task_id,updated_at,");
  auto rule_out = json::parse(run("unzip -p '" + dest + "' rule.json"));
  ASSERT_TRUE(rule_out);
  EXPECT_EQ(rule_out->find("ref_images")->dump(), R"(["ref_image_1.webp","ref_image_2.jpg"])");
  EXPECT_EQ(run("unzip -p '" + dest + "' asset.png"), std::string(5000, 'z'));
  // The asset entry keeps the file's modification time and mode.
  std::string listing = run("zipinfo '" + dest + "' asset.png");
  EXPECT_NE(listing.find("-rw"), std::string::npos) << listing;
  EXPECT_NE(listing.find("21-Mar-04 05:06 asset.png"), std::string::npos) << listing;
  // Nothing but the finished archive may remain, so a temporary file left beside it would fail
  // here.
  for (const auto& f : fs::directory_iterator(dir.path() / "out")) EXPECT_EQ(f.path().filename(), "asset_1_backup.zip");

  // A rule that is not JSON is kept as it is.
  Entry plain = ready("video", 9, 0, "v", "just words", ".mp4");
  std::string dest2 = (dir.path() / "out" / "b.zip").string();
  ASSERT_TRUE(mgr->ExportAssetBackup(plain.ID, dest2));
  EXPECT_EQ(zip_names(dest2), (std::vector<std::string>{"asset.mp4", "metadata.json", "rule.json"}));
  EXPECT_EQ(run("unzip -p '" + dest2 + "' rule.json"), "just words");
}

TEST_F(LocalAssetManager, BackupFailuresLeaveNoArchive) {
  auto none = mgr->ExportAssetBackup(12345, (dir.path() / "x.zip").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "资产不存在");

  ASSERT_TRUE(detail::db(*mgr)->Upsert({Entry{{"image", 1, 0}, 0, "http://h/1", "", "", 0, "", "", "", 0, 0}}));
  mgr->Shutdown();
  int64_t remote_id = (*detail::db(*mgr)->Get({"image", 1, 0}))->ID;
  // Three different messages are told apart in this test: no such row, a row with no local copy,
  // and a ready row whose file has vanished.
  auto not_local = mgr->ExportAssetBackup(remote_id, (dir.path() / "x.zip").string());
  ASSERT_FALSE(not_local);
  EXPECT_EQ(not_local.error().what(), "资产文件尚未下载到本地");

  Entry gone = ready("image", 2, 0, "g");
  fs::remove(gone.LocalPath);
  auto missing = mgr->ExportAssetBackup(gone.ID, (dir.path() / "x.zip").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "本地资产文件不存在: " + gone.LocalPath);

  // An asset entry that cannot be read: no file at the destination, none beside it.
  Entry bad = ready("image", 3, 0, "b");
  fs::remove(bad.LocalPath);
  // A folder in place of the file passes the check for existence but cannot be read as one, which
  // makes the export fail after it has begun writing.
  fs::create_directories(bad.LocalPath);
  fs::create_directories(dir.path() / "out");
  std::string dest = (dir.path() / "out" / "bad.zip").string();
  // A failed export must leave an archive from an earlier run untouched, neither emptied nor
  // removed. The listing and the content are both checked below.
  write_file(dest, "an earlier file");
  auto failed = mgr->ExportAssetBackup(bad.ID, dest);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("添加资产文件失败: ")) << failed.error().what();
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(dir.path() / "out")) left.push_back(f.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"bad.zip"}));
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an earlier file");

  Entry ok = ready("image", 4, 0, "k");
  auto no_dir = mgr->ExportAssetBackup(ok.ID, (dir.path() / "nope" / "x.zip").string());
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().what().starts_with("创建备份文件失败: ")) << no_dir.error().what();
}

// Desktop actions run with HOME, XDG folders and PATH pointed at a temporary folder, with
// stand-in programs that record their arguments.
class LocalAssetDesktop : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(bin); }
  static std::string path_after(const fs::path& first) {
    const char* cur = std::getenv("PATH");
    return first.string() + ":" + (cur ? cur : "/usr/bin:/bin");
  }
  // A stand-in program that appends its arguments to a log and exits with `code`.
  void stand_in(const std::string& name, int code) {
    // The file is written anew on each call, so a test can call this again for the same name to
    // change the exit code. The log is appended to and keeps the earlier calls.
    fs::path p = bin / name;
    write_file(p, "#!/bin/sh\necho \"" + name + " $*\" >> '" + (dir.path() / "calls.log").string() + "'\nexit " +
                      std::to_string(code) + "\n");
    // The system runs the script only if it is executable, so the permission is set after writing.
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string calls() { return testkit::read_file(dir / "calls.log"); }
  testkit::TempDir dir{"localasset_test"};
  testkit::IsolatedHome isolated{"localasset-home"};
  const fs::path home = isolated.home();
  const fs::path bin = dir / "bin";
  // Members are initialised in the order they are declared: bin needs dir, and this needs bin.
  // Keep that order.
  testkit::ScopedEnv path_env{"PATH", path_after(bin)};
};

TEST_F(LocalAssetDesktop, OpenAndRevealCheckThePathFirst) {
  stand_in("xdg-open", 0);
  stand_in("gdbus", 0);
  EXPECT_EQ(Open("   ").error().what(), "文件路径为空");
  EXPECT_EQ(Open(dir.path().string()).error().what(), "目标路径是目录，无法用默认程序打开");
  EXPECT_TRUE(Open((dir.path() / "none.mp4").string()).error().what().starts_with("文件不存在或不可访问: "));
  EXPECT_EQ(Reveal("").error().what(), "文件路径为空");
  std::string missing = (dir.path() / "gone.mp4").string();
  EXPECT_EQ(Reveal(missing).error().what(), "文件不存在: " + missing);
  // The log is still empty: the rejected paths started neither program.
  EXPECT_EQ(calls(), "");

  // The blank and the "#" tell the two routes apart. xdg-open gets the path as it is, while the
  // file manager gets a file URI, where they must appear as %20 and %23.
  fs::path file = dir.path() / "a b#1.mp4";
  write_file(file, "v");
  ASSERT_TRUE(Open(file.string()));
  ASSERT_TRUE(Reveal(file.string()));
  // Read as soon as both calls return, so the programs must have written their lines by then.
  std::string log = calls();
  EXPECT_NE(log.find("xdg-open " + file.string()), std::string::npos) << log;
  EXPECT_NE(log.find("org.freedesktop.FileManager1.ShowItems"), std::string::npos) << log;
  EXPECT_NE(log.find("['file://" + dir.path().string() + "/a%20b%231.mp4']"), std::string::npos) << log;
}

TEST_F(LocalAssetDesktop, RevealFallsBackToOpeningTheFolder) {
  stand_in("xdg-open", 0);
  stand_in("gdbus", 1);  // no file manager answers
  fs::path file = dir.path() / "sub" / "clip.mp4";
  write_file(file, "v");
  ASSERT_TRUE(Reveal(file.string()));
  // The line break ends the match right after "sub", so the folder was opened and not the clip
  // inside it.
  EXPECT_NE(calls().find("xdg-open " + (dir.path() / "sub").string() + "\n"), std::string::npos) << calls();

  // Replaces the opener with one that fails, so that neither route is left.
  stand_in("xdg-open", 3);
  auto both = Reveal(file.string());
  ASSERT_FALSE(both);
  // One sentence for the user; what both routes answered stays in the cause.
  EXPECT_EQ(both.error().what(),
            "无法打开文件夹，系统中没有可用的文件管理器。文件所在文件夹：" + (dir.path() / "sub").string());
  ASSERT_EQ(both.error().causes().size(), 1u);
  const std::string& detail = both.error().causes()[0].what();
  // The cause puts the failure of the last route first and the failed selection after it in
  // brackets, so both answers can be read in one text.
  EXPECT_TRUE(detail.starts_with("打开文件管理器失败: ")) << detail;
  EXPECT_NE(detail.find("（Shell 调用: 选中文件失败: "), std::string::npos) << detail;
}

TEST_F(LocalAssetDesktop, OpenerOutputStaysOutOfTheMessage) {
  fs::path p = bin / "xdg-open";
  // Ten lines on standard error, so that any opener output leaking into the user's message breaks
  // the exact comparisons below.
  write_file(p,
             "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do echo \"xdg-open: no method available for opening '$1'\" "
             ">&2; done\nexit 3\n");
  fs::permissions(p, fs::perms::owner_all);
  stand_in("gdbus", 1);
  fs::path file = dir.path() / "clip.mp4";
  write_file(file, "v");
  auto opened = Open(file.string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().what(), "无法打开文件，系统中没有能打开它的程序");
  auto revealed = Reveal(file.string());
  ASSERT_FALSE(revealed);
  EXPECT_EQ(revealed.error().what(),
            "无法打开文件夹，系统中没有可用的文件管理器。文件所在文件夹：" + dir.path().string());
  // A folder itself is named as it is.
  auto folder = Reveal(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().what(),
            "无法打开文件夹，系统中没有可用的文件管理器。文件所在文件夹：" + dir.path().string());
  EXPECT_NE(revealed.error().causes()[0].what().find("no method available"), std::string::npos);
}

TEST_F(LocalAssetDesktop, CopyToDesktopPicksAFreeName) {
  std::istringstream early("x");
  auto none = CopyReaderToDesktop(early, "clip.mp4");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "未找到桌面目录 " + (home / "Desktop").string());
  // Besides the text, the error can be recognised by its kind, so a caller need not compare a
  // translated message.
  EXPECT_TRUE(none.error().is(ErrNoDesktop()));
  fs::create_directories(home / "Desktop");
  // Names that are blank, a dot entry or a bare separator of either sort leave no file name to
  // write to.
  for (std::string bad : {"", "  ", ".", "..", "\\", "/"}) {
    std::istringstream s("x");
    EXPECT_EQ(CopyReaderToDesktop(s, bad).error().what(), "目标文件名为空") << bad;
  }
  write_file(home / "Desktop" / "clip.mp4", "0");
  write_file(home / "Desktop" / "clip (1).mp4", "1");
  write_file(home / "Desktop" / "notes", "n");
  std::istringstream a("content-a");
  // Blanks and leading folders are cut away, leaving clip.mp4. That name and "clip (1).mp4" are
  // taken, so the copy becomes "clip (2).mp4", and the file already there is not overwritten.
  auto pa = CopyReaderToDesktop(a, " /some/where/clip.mp4 ");
  ASSERT_TRUE(pa) << pa.error().what();
  EXPECT_EQ(*pa, (home / "Desktop" / "clip (2).mp4").string());
  std::ifstream in(*pa);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content-a");
  std::istringstream b("b");
  // Without an extension the number goes at the very end.
  EXPECT_EQ(*CopyReaderToDesktop(b, "notes"), (home / "Desktop" / "notes (1)").string());

  // The user-dirs entry names the Desktop folder.
  fs::create_directories(home / "Schreibtisch");
  // $HOME in the entry must be expanded. The earlier copies went to Desktop in this same process,
  // so the folder is looked up anew and not remembered; clip.mp4 is free in the new one and keeps
  // its plain name.
  write_file(isolated.config_home() / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  std::istringstream c("c");
  EXPECT_EQ(*CopyReaderToDesktop(c, "clip.mp4"), (home / "Schreibtisch" / "clip.mp4").string());
}

}  // namespace
}  // namespace corvanta::localasset
