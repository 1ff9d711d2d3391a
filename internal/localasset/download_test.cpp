// Downloads against the stand-in backend's result files: at most three at once, files
// named and checksummed as recorded, failures on the row, nothing half-written left.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/testing.h"
#include "internal/localasset/manager.h"
#include "internal/localasset/testing.h"
#include "platform/process/process.h"

namespace corvanta::localasset {
namespace {

namespace fs = std::filesystem;
using testing::Devcloud;

// Runs a real Manager and database in a temporary folder against a local backend whose query
// parameters set the delay, size, status and type of each answer. The fixture builds the manager,
// collects its ready notices and stops it; tests that need other options or a restart shut it down
// and make their own. Results are checked from several sides: database rows, files on disk, the
// backend's request log and shell tools. Timing matters throughout, so delays are chosen to
// outlast the waits that depend on them.
std::string run(const std::string& cmd) { return testkit::run_shell(cmd).out; }

// Counts ".part" files at any depth. The error_code overloads keep a missing folder, or one that
// changes during the walk, from throwing; the walk then stops with the count so far, which is 0
// for a missing folder.
int count_parts(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".part") ++n;
  return n;
}

// Tests reach the database through detail::db to set up and inspect rows. The ready list is filled
// from worker threads, so mu guards it.
class LocalAssetDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.ok()) << "devcloud did not start";
    auto db = store::DB::Open((dir / "local.db").string());
    ASSERT_TRUE(db) << db.error().what();
    ManagerOptions o;
    o.dirFor = [this](const std::string& kind) { return (dir / "assets" / kind).string(); };
    mgr = std::make_shared<Manager>(*db, o);
    mgr->SetReadyHandler([this](const Entry& e) {
      std::lock_guard lk(mu);
      ready.push_back(e);
    });
  }
  void TearDown() override {
    // Joins the workers before the members go away, since the ready handler writes to them through
    // this. The pointer is null if a test ended after resetting it.
    if (mgr) mgr->Shutdown();
  }
  // Waits until no row of the kind is queued or downloading any more.
  bool settle(const std::string& kind, int expect_ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // A row is finished when it is ready, or when it is back at remote_only with an error text;
    // remote_only without one is still waiting. With 12 rows, 10 ready and 2 failed, done is 12
    // and ok is 10, so settle(kind, 10) succeeds. An invalid row is listed but never counts as
    // finished, so it makes the wait time out.
    return testkit::eventually(
        [&] {
          auto rows = detail::db(*mgr)->ListByStatus(kind, {"remote_only", "downloading", "ready", "invalid"}, 0);
          int done = 0, ok = 0;
          for (const auto& e : *rows) {
            if (e.Status == "ready")
              ++ok, ++done;
            else if (e.Status == "remote_only" && !e.ErrorMsg.empty())
              ++done;
          }
          return done == static_cast<int>(rows->size()) && ok == expect_ready;
        },
        limit, std::chrono::milliseconds(20));
  }
  Devcloud cloud;
  testkit::TempDir dir{"download_test"};
  std::shared_ptr<Manager> mgr;
  std::mutex mu;
  std::vector<Entry> ready;
};

// Covers the whole path of a sync: the limit on parallel downloads, names and digests, two kinds
// of failure, and a repeat that needs no download.
TEST_F(LocalAssetDownload, TenSlowResultsThreeAtATime) {
  cloud.reset_results();
  std::vector<Ref> refs;
  std::vector<std::string> exts;
  for (int i = 0; i < 10; ++i) {
    // Half carry their extension in the path, half only in the content type.
    std::string url = i % 2 == 0 ? cloud.url("/results/pic" + std::to_string(i) + ".PNG?delay_ms=500&size=300000")
                                 : cloud.url("/results/pic" + std::to_string(i) +
                                             "?delay_ms=500&size=200000&type=image/jpeg%3B%20charset%3Dbinary");
    refs.push_back({100 + i, 0, url, ""});
    // pic0.PNG is lower-cased to ".png". pic1 has no dot in its path, so its type "image/jpeg;
    // charset=binary" loses the parameter and gives ".jpg".
    exts.push_back(i % 2 == 0 ? ".png" : ".jpg");
  }
  // Two rows that must fail, one by status and one by an empty body, which makes 12 rows with 10
  // ready.
  refs.push_back({200, 0, cloud.url("/results/missing.png?status=404"), ""});
  refs.push_back({201, 0, cloud.url("/results/empty.png?size=0"), ""});

  std::atomic<bool> watching{true};
  std::atomic<int> most_parts{0};
  std::jthread watcher([&] {
    while (watching) {
      // Only this thread writes most_parts, so the separate load and store can't lose an update.
      // It samples every 5 ms and may miss a short peak, so the backend's own figure is checked as
      // well.
      most_parts = std::max(most_parts.load(), count_parts(dir / "assets"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  auto res = mgr->Sync("image", refs);
  ASSERT_TRUE(res) << res.error().what();
  EXPECT_EQ(res->size(), 12u);
  // Sync answers without waiting for the downloads, so no row is local yet.
  for (const auto& r : *res) EXPECT_FALSE(r.IsLocal);
  ASSERT_TRUE(settle("image", 10));
  watching = false;
  watcher.join();

  auto figures = cloud.results();
  // The fallbacks make a missing figure fail: 99 breaks the upper bound here and 0 breaks the
  // lower bound below.
  EXPECT_LE(figures.find("max_active")->as_int().value_or(99), 3);
  EXPECT_GE(figures.find("max_active")->as_int().value_or(0), 2);  // they did overlap
  EXPECT_LE(most_parts.load(), 3);
  // A row gets its final status only after its temporary was renamed or removed, so none can
  // remain once settle has returned.
  EXPECT_EQ(count_parts(dir.path()), 0);

  for (int i = 0; i < 10; ++i) {
    auto e = **detail::db(*mgr)->Get({"image", 100 + i, 0});
    EXPECT_EQ(e.Status, "ready");
    fs::path want = dir / "assets" / "image" / (std::to_string(100 + i) + "_0" + exts[i]);
    EXPECT_EQ(e.LocalPath, want.string());
    ASSERT_TRUE(fs::exists(want));
    EXPECT_EQ(e.SizeBytes, static_cast<int64_t>(fs::file_size(want)));
    // sha256sum prints the digest, two spaces, the path and a newline, so the whole line is
    // compared.
    EXPECT_EQ(e.Checksum + "  " + want.string() + "\n", run("sha256sum '" + want.string() + "'"));
    EXPECT_EQ(e.ErrorMsg, "");
  }
  auto missing = **detail::db(*mgr)->Get({"image", 200, 0});
  EXPECT_EQ(missing.Status, "remote_only");
  EXPECT_EQ(missing.ErrorMsg, "下载失败: HTTP 404");
  auto empty = **detail::db(*mgr)->Get({"image", 201, 0});
  EXPECT_EQ(empty.Status, "remote_only");
  // The temporary was already created when the body proved empty, so this row also covers its
  // removal.
  EXPECT_EQ(empty.ErrorMsg, "下载内容为空");
  std::set<std::string> files;
  for (const auto& f : fs::directory_iterator(dir / "assets" / "image")) files.insert(f.path().filename());
  EXPECT_EQ(files.size(), 10u);  // nothing for the failures, no temporary names

  {
    std::lock_guard lk(mu);
    ASSERT_EQ(ready.size(), 10u);
    for (const auto& e : ready) {
      EXPECT_EQ(e.Status, "ready");
      EXPECT_EQ(e.Checksum.size(), 64u);
    }
  }

  // A second sync answers with local paths and downloads nothing.
  cloud.clear_requests();
  // The two failed rows are left out because they have no local file.
  auto again = mgr->Sync("image", std::vector<Ref>(refs.begin(), refs.begin() + 10));
  ASSERT_TRUE(again);
  for (const auto& r : *again) EXPECT_TRUE(r.IsLocal) << r.TaskID;
  // Gives a download queued by mistake time to reach the backend before its requests are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cloud.requests("/results/pic" + std::to_string(i)).size(), 0u);
}

TEST_F(LocalAssetDownload, FetchDownloadsNowAndRevivesOrphans) {
  mgr->Shutdown();  // no background downloads: every download below is a direct fetch
  ManagerOptions o;
  o.dirFor = [this](const std::string& kind) { return (dir / "assets" / kind).string(); };
  auto m = std::make_shared<Manager>(detail::db(*mgr), o);
  // The row goes straight into the table, so no sync queues it and the fetch below is what
  // downloads it.
  ASSERT_TRUE(detail::db(*m)->Upsert(
      {Entry{{"video", 7, 0}, 0, cloud.url("/results/clip?type=video/mp4&size=5000"), "", "", 0, "", "", "", 0, 0}}));
  auto r = m->Fetch("video", 7, 0);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_TRUE(r->IsLocal);
  // "clip" has no extension, so ".mp4" comes from the content type and "7_0" from the task and
  // sequence numbers.
  EXPECT_EQ(r->Path, (dir / "assets" / "video" / "7_0.mp4").string());
  EXPECT_EQ(fs::file_size(r->Path), 5000u);

  // Already ready: nothing is downloaded.
  cloud.clear_requests();
  ASSERT_TRUE(m->Fetch("video", 7, 0));
  EXPECT_EQ(cloud.requests("/results/clip").size(), 0u);

  // An orphan comes back through a fetch; the new copy replaces the file of that name.
  ASSERT_TRUE(detail::db(*m)->SetStatus({"video", 7, 0}, "orphaned"));
  // With the old file gone, the existence check below can pass only through a new download.
  fs::remove(r->Path);
  auto again = m->Fetch("video", 7, 0);
  ASSERT_TRUE(again) << again.error().what();
  EXPECT_EQ(again->Status, "ready");
  EXPECT_TRUE(fs::exists(again->Path));
  EXPECT_EQ(cloud.requests("/results/clip").size(), 1u);

  // A failure is returned to the caller and kept on the row.
  ASSERT_TRUE(detail::db(*m)->Upsert(
      {Entry{{"audio", 8, 0}, 0, cloud.url("/results/a.mp3?status=500"), "", "", 0, "", "", "", 0, 0}}));
  auto bad = m->Fetch("audio", 8, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "下载失败: HTTP 500");
  EXPECT_EQ((*detail::db(*m)->Get({"audio", 8, 0}))->ErrorMsg, "下载失败: HTTP 500");

  // Retried at a working address: the ready notice carries the row as it was read before
  // the download (its earlier error text too); the row itself is clean.
  std::vector<Entry> notices;
  m->SetReadyHandler([&](const Entry& e) { notices.push_back(e); });
  ASSERT_TRUE(detail::db(*m)->Upsert(
      {Entry{{"audio", 8, 0}, 0, cloud.url("/results/a.mp3?size=100"), "", "", 0, "", "", "", 0, 0}}));
  // Read after the upsert, so the test doesn't depend on whether an upsert keeps the earlier error
  // text.
  const std::string before = (*detail::db(*m)->Get({"audio", 8, 0}))->ErrorMsg;
  ASSERT_TRUE(m->Fetch("audio", 8, 0));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Status, "ready");
  EXPECT_EQ(notices[0].ErrorMsg, before);
  EXPECT_EQ((*detail::db(*m)->Get({"audio", 8, 0}))->ErrorMsg, "");
}

// Shutdown must interrupt a running transfer, remove its temporary and leave the row ready for
// another try.
TEST_F(LocalAssetDownload, ShutdownCancelsRunningDownloads) {
  ASSERT_TRUE(mgr->Sync("music", {{9, 0, cloud.url("/results/long.mp3?delay_ms=20000&size=100000"), ""}}));
  // A ".part" file appears only once the answer's head has arrived, so the download is now in its
  // body. The 20-second delay outlasts this wait.
  testkit::eventually([&] { return count_parts(dir.path()) != 0; }, std::chrono::seconds(10));
  ASSERT_EQ(count_parts(dir.path()), 1);
  auto t0 = std::chrono::steady_clock::now();
  mgr->Shutdown();
  // Far less than the delay, so the transfer was cancelled and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Shutdown joins the worker, so the temporary's destructor has run by now.
  EXPECT_EQ(count_parts(dir.path()), 0);
  auto e = **detail::db(*mgr)->Get({"music", 9, 0});
  EXPECT_EQ(e.Status, "remote_only");
  EXPECT_NE(e.ErrorMsg.find("context canceled"), std::string::npos) << e.ErrorMsg;
}

// Started by the next test as a program of its own, which it then kills: three slow
// downloads, one per kind, into the folders the test names.
TEST(LocalAssetDownloadHelper, DISABLED_ThreeSlowDownloads) {
  const char* dir = std::getenv("LOCALASSET_HELPER_DIR");
  const char* base = std::getenv("LOCALASSET_HELPER_BASE");
  // Without both variables the helper skips itself, so running the disabled tests by hand does
  // nothing.
  if (!dir || !base) GTEST_SKIP();
  auto db = store::DB::Open(std::string(dir) + "/local.db");
  ASSERT_TRUE(db);
  ManagerOptions o;
  o.dirFor = [dir = std::string(dir)](const std::string& kind) { return dir + "/assets/" + kind; };
  Manager m(*db, o);
  int task = 40;
  for (const char* kind : {"image", "video", "audio"})
    ASSERT_TRUE(m.Sync(kind, {{task++, 0, std::string(base) + "/results/slow.bin?delay_ms=60000&size=100000", ""}}));
  // Keeps the process alive until the parent kills it, and ends it if the parent never does.
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

// A killed process can't clean up after itself, so its temporaries must go at the next self-check,
// which has to spare running downloads and files of other origin.
TEST_F(LocalAssetDownload, KilledDuringThreeDownloadsLeavesNoPartOnceTheSelfCheckRan) {
  mgr->Shutdown();
  mgr.reset();
  process::Options o;
  // The helper lives in this same binary, so the test starts itself again with a filter that
  // selects only the helper.
  o.program = fs::read_symlink("/proc/self/exe").string();
  o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=LocalAssetDownloadHelper.DISABLED_ThreeSlowDownloads"};
  o.env["LOCALASSET_HELPER_DIR"] = dir.str();
  o.env["LOCALASSET_HELPER_BASE"] = cloud.base();
  auto child = process::Child::start(o);
  ASSERT_TRUE(child) << child.error().what();
  ASSERT_TRUE(testkit::eventually([&] { return count_parts(dir / "assets") == 3; }, std::chrono::seconds(20)));
  ::kill((*child)->pid(), SIGKILL);
  (void)(*child)->wait();
  // SIGKILL runs no destructors, so all three temporaries remain.
  ASSERT_EQ(count_parts(dir / "assets"), 3);

  // Temporaries that are not the downloader's: a browser's, other shapes of name.
  const fs::path image = dir / "assets" / "image";
  // The downloader's own names look like "7_0.AbCdEf.part": task, sequence, six random characters.
  // Each of these breaks that shape in one place: no such stem, too few characters, a word for the
  // task, a letter for the sequence, or another ending.
  const std::vector<std::string> foreign = {"clip.mp4.part", "7_0.abc.part", "notes.AbCdEf.part", "7_x.AbCdEf.part",
                                            "7_0.AbCdEf.part.txt"};
  for (const auto& f : foreign) testkit::write_file(image / f, "x");

  // The restart: rows back to remote, one download running again, then the self-check.
  auto db = store::DB::Open((dir / "local.db").string());
  ASSERT_TRUE(db);
  ManagerOptions mo;
  mo.dirFor = [this](const std::string& kind) { return (dir / "assets" / kind).string(); };
  mgr = std::make_shared<Manager>(*db, mo);
  ASSERT_TRUE(mgr->Recover());
  // The 20-second delay keeps this download running through the self-checks below.
  ASSERT_TRUE(mgr->Sync("image", {{60, 0, cloud.url("/results/again.bin?delay_ms=20000&size=100000"), ""}}));
  auto running = [&] {
    int n = 0;
    for (const auto& f : fs::directory_iterator(image)) n += f.path().filename().string().starts_with("60_0.");
    return n;
  };
  ASSERT_TRUE(testkit::eventually([&] { return running() == 1; }, std::chrono::seconds(10)));
  // asr and music had no downloads here, so their folders don't exist and the check must still
  // succeed.
  for (const char* kind : {"image", "video", "audio", "asr", "music"}) ASSERT_TRUE(mgr->SelfCheck(kind));

  EXPECT_EQ(running(), 1) << "a running download keeps its temporary";
  std::set<std::string> left;
  for (const auto& f : fs::recursive_directory_iterator(dir / "assets"))
    if (f.is_regular_file()) left.insert(f.path().filename().string());
  for (const auto& f : foreign) EXPECT_TRUE(left.contains(f)) << f;
  // Of the five foreign files only four count, because "7_0.AbCdEf.part.txt" has the extension
  // ".txt".
  EXPECT_EQ(count_parts(dir / "assets"), 1 + 4) << "only the running download's and the foreign ones";
  mgr->Shutdown();
}

TEST_F(LocalAssetDownload, BackupFetchesReferenceImagesItCan) {
  mgr->Shutdown();
  ManagerOptions o;
  o.dirFor = [this](const std::string& kind) { return (dir / "assets" / kind).string(); };
  // Lies between the sizes used below: 3000 bytes pass and 20000 are refused.
  o.refImageLimit = 10000;
  auto m = std::make_shared<Manager>(detail::db(*mgr), o);
  fs::create_directories(dir / "assets");
  std::ofstream(dir / "assets" / "1_0.png") << "png-bytes";
  // Four references in order: one that works, one answered with 404, one over the limit and one
  // without an extension.
  std::string rule = R"({"prompt":"p","ref_images":[")" + cloud.url("/results/ref.webp?type=image/webp&size=3000") +
                     R"(",")" + cloud.url("/results/gone.png?status=404") + R"(",")" +
                     cloud.url("/results/big.png?size=20000") + R"(",")" + cloud.url("/results/noext?size=100") +
                     R"("]})";
  ASSERT_TRUE(detail::db(*m)->Upsert({Entry{{"image", 1, 0}, 0, "http://h/1", "", "", 0, "", "", rule, 0, 0}}));
  // The export copies the checksum into the metadata without comparing it to the file, so "c" will
  // do. The 9 is the length of "png-bytes".
  ASSERT_TRUE(detail::db(*m)->MarkReady({"image", 1, 0}, (dir / "assets" / "1_0.png").string(), "c", 9));
  int64_t id = (*detail::db(*m)->Get({"image", 1, 0}))->ID;
  fs::create_directories(dir / "tmp");
  // temp_directory_path reads TMPDIR, so the reference images land in a folder of this test's own,
  // which can be checked for leftovers.
  testkit::ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
  std::string dest = (dir / "backup.zip").string();
  auto r = m->ExportAssetBackup(id, dest);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_NE(run("unzip -t '" + dest + "'").find("No errors detected"), std::string::npos);
  std::string names = run("zipinfo -1 '" + dest + "'");
  // Numbers 2 and 3 are missing because those downloads failed, and the fourth image keeps its
  // number. Entries are listed in the order they were added.
  EXPECT_EQ(names, "asset.png\nmetadata.json\nref_image_1.webp\nref_image_4.jpg\nrule.json\n");
  EXPECT_EQ(run("unzip -p '" + dest + "' ref_image_1.webp").size(), 3000u);
  auto rule_json = json::parse(run("unzip -p '" + dest + "' rule.json"));
  ASSERT_TRUE(rule_json);
  EXPECT_EQ(rule_json->find("ref_images")->dump(),
            R"(["ref_image_1.webp","ref_image_2.png","ref_image_3.png","ref_image_4.jpg"])");
  // The temporary files of the reference images are gone.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
}  // namespace corvanta::localasset
