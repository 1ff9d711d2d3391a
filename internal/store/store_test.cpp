/*
 * Exercises the asset cache on real SQLite files in temporary folders. The StoreOpen tests open,
 * migrate, close and reopen a file, preparing it with the raw engine or looking at it from outside
 * with the sqlite3 tool. The Store tests share a fixture that opens a new database for each of
 * them; they push rows through upsert, claim, mark, list and delete calls and read the outcome
 * back with Get, Stats and status. A lookup of one row has two levels: the outer one tells whether
 * the query worked, the inner one whether the row exists.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "base/testing/testing.h"
#include "internal/store/db.h"

namespace corvanta::store {
namespace {

namespace fs = std::filesystem;

// What the sqlite3 command-line tool prints, without the final line breaks.
std::string run_cli(const std::string& db, const std::string& sql) {
  // Path and statement each travel inside single quotes of a shell command, so neither may contain
  // a single quote. SQL strings passed here use double quotes instead.
  std::string out = testkit::run_shell("sqlite3 '" + db + "' '" + sql + "'").out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Writes a database with the raw engine, as an older program would have left it.
void write_raw(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves only this helper; the calling test runs on and fails at its own checks.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_close(db);
}

// The members not set here keep their defaults, which the JSON test at the end shows as empty
// strings and zeros.
Entry entry(std::string kind, int64_t task, int seq, std::string url, std::string rule = "") {
  Entry e;
  e.Kind = std::move(kind);
  e.TaskID = task;
  e.Seq = seq;
  e.RemoteURL = std::move(url);
  e.Rule = std::move(rule);
  return e;
}

// Asks through the store's own session, because settings such as busy_timeout and synchronous
// belong to a connection and a second one would not show them. The first column comes back as
// text, so numbers are compared as strings.
std::string pragma(DB& db, const char* sql) {
  auto s = db.SQL()->session();
  auto st = s->query(sql);
  EXPECT_TRUE(st && *st->step());
  return st->text(0);
}

TEST(StoreOpen, UsesWriteAheadLogAndPragmasOnTheVeryFileNamed) {
  testkit::TempDir d{"store_test"};
  // "?", "#" and "%" are ordinary characters of the file name.
  std::string path = (d.path() / "cache?mode=memory#x%41.db").string();
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error().what();
  EXPECT_EQ((*db)->Path(), path);
  EXPECT_EQ(pragma(**db, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(pragma(**db, "PRAGMA synchronous"), "1");  // NORMAL
  ASSERT_TRUE(fs::exists(path));
  // Read as a URI, the name would end at the "?" and the file would be called "cache".
  EXPECT_FALSE(fs::exists(d.path() / "cache"));
  // The journal mode is recorded in the database file, so a separate process sees it too.
  EXPECT_EQ(run_cli(path, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(run_cli(path, "SELECT name FROM sqlite_master WHERE name LIKE \"idx_asset_cache_%\" ORDER BY name;"),
            "idx_asset_cache_created\nidx_asset_cache_status");
  ASSERT_TRUE((*db)->Close());
  ASSERT_TRUE((*db)->Close());  // a second close is harmless
  auto after = (*db)->Get({"image", 1, 0});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().what(), "查询缓存记录失败: sql: database is closed");
}

TEST(StoreOpen, MissingFolderFailsWithoutCreatingIt) {
  testkit::TempDir d{"store_test"};
  auto db = DB::Open((d.path() / "no-such-dir" / "x.db").string());
  ASSERT_FALSE(db);
  // The missing folder may be noticed while opening or at the first statement, so either prefix is
  // accepted.
  EXPECT_TRUE(db.error().what().starts_with("打开本地数据库失败: ") ||
              db.error().what().starts_with("初始化数据库表失败: "))
      << db.error().what();
  EXPECT_FALSE(fs::exists(d.path() / "no-such-dir"));
}

TEST(StoreOpen, MigrationsAddRuleKeepRowsAndRebuildTablesWithoutId) {
  testkit::TempDir d{"store_test"};
  std::string old = (d.path() / "old.db").string();
  // This table has the id column but no rule column, so adding that column is enough and the rows
  // can stay.
  write_raw(old,
            "CREATE TABLE asset_cache (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, task_id INTEGER "
            "NOT NULL, seq INTEGER NOT NULL DEFAULT 0, remote_url TEXT NOT NULL DEFAULT '', local_path TEXT NOT NULL "
            "DEFAULT '', checksum TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL DEFAULT 0, status TEXT NOT "
            "NULL DEFAULT 'remote_only', error_msg TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at "
            "INTEGER NOT NULL, UNIQUE(kind, task_id, seq));"
            "INSERT INTO asset_cache (kind, task_id, seq, remote_url, status, created_at, updated_at) VALUES "
            "('image', 5, 0, 'http://h/a.png', 'ready', 10, 11), ('video', 6, 1, 'http://h/b.mp4', 'remote_only', 12, "
            "13);");
  {
    auto db = DB::Open(old);
    ASSERT_TRUE(db) << db.error().what();
    auto e = (*db)->Get({"image", 5, 0});
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->RemoteURL, "http://h/a.png");
    // Rows older than the rule column read as having an empty rule.
    EXPECT_EQ((*e)->Rule, "");
    EXPECT_EQ((*e)->CreatedAt, 10);
    // An empty kind counts across kinds: one image and one video make 2.
    auto st = (*db)->Stats("");
    EXPECT_EQ(st->Total, 2);
    // Upserts with a rule work on the migrated table.
    ASSERT_TRUE((*db)->Upsert({entry("video", 6, 1, "http://h/c.mp4", "{\"prompt\":\"p\"}")}));
    EXPECT_EQ((*(*db)->Get({"video", 6, 1}))->Rule, "{\"prompt\":\"p\"}");
  }
  // A table from before the id column is dropped and made again, empty.
  std::string noid = (d.path() / "noid.db").string();
  write_raw(noid,
            "CREATE TABLE asset_cache (kind TEXT, task_id INTEGER, seq INTEGER, remote_url TEXT, status TEXT, "
            "created_at INTEGER, updated_at INTEGER);"
            "INSERT INTO asset_cache VALUES ('image', 1, 0, 'u', 'ready', 1, 1);");
  {
    // The scope drops this handle before the same file is opened again below.
    auto db = DB::Open(noid);
    ASSERT_TRUE(db) << db.error().what();
    EXPECT_EQ((*db)->Stats("")->Total, 0);
    ASSERT_TRUE((*db)->Upsert({entry("image", 1, 0, "u")}));
    EXPECT_EQ((*db)->Stats("")->Total, 1);
  }
  // A current table passes both rules unchanged.
  auto again = DB::Open(noid);
  ASSERT_TRUE(again);
  // The row upserted before the reopening is still there; a second rebuild would have brought the
  // count back to 0.
  EXPECT_EQ((*again)->Stats("")->Total, 1);
}

TEST(StoreOpen, NewFilesGetLargePagesWhileOlderFilesKeepTheirsAndWork) {
  testkit::TempDir d{"store_test"};
  auto fresh = DB::Open((d.path() / "new.db").string());
  ASSERT_TRUE(fresh) << fresh.error().what();
  EXPECT_EQ(pragma(**fresh, "PRAGMA page_size"), std::to_string(kNewPageSize));
  // A file with the engine's default pages, as earlier versions of the program made it.
  const std::string old = (d.path() / "old.db").string();
  write_raw(old, "PRAGMA page_size=4096; CREATE TABLE keep (v TEXT); INSERT INTO keep VALUES ('kept');");
  // The first round opens the file as the raw engine left it, the second as the store left it. The
  // round number is also the task id, so each round adds a new row and the total goes from 1 to 2.
  for (int round = 0; round < 2; ++round) {
    auto db = DB::Open(old);
    ASSERT_TRUE(db) << db.error().what();
    EXPECT_EQ(pragma(**db, "PRAGMA page_size"), "4096");
    EXPECT_EQ(pragma(**db, "SELECT v FROM keep"), "kept");
    // The log's checkpoint interval is the same in bytes whatever the page size.
    EXPECT_EQ(pragma(**db, "PRAGMA wal_autocheckpoint"), std::to_string(kLogCheckpointBytes / 4096));
    ASSERT_TRUE((*db)->Upsert({entry("image", round, 0, "http://h/a.png")}));
    EXPECT_EQ((*db)->Stats("")->Total, round + 1);
    ASSERT_TRUE((*db)->Close());
  }
  EXPECT_EQ(run_cli(old, "PRAGMA integrity_check;"), "ok");
}

TEST(StoreOpen, ClosingCopiesTheLogIntoTheFileAndRemovesIt) {
  testkit::TempDir d{"store_test"};
  // SQLite names the log after the database file with "-wal" appended.
  const fs::path path = d.path() / "app.db", wal = d.path() / "app.db-wal";
  auto db = DB::Open(path.string());
  ASSERT_TRUE(db) << db.error().what();
  std::vector<Entry> rows;
  for (int i = 0; i < 50; ++i) rows.push_back(entry("image", i, 0, "http://h/" + std::to_string(i)));
  ASSERT_TRUE((*db)->Upsert(rows));
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);  // the rows are still in the log only
  ASSERT_TRUE((*db)->Close());
  // When the last connection closes, SQLite checkpoints the log and deletes it.
  EXPECT_FALSE(fs::exists(wal));
  // The database file alone holds every row.
  fs::create_directory(d.path() / "alone");
  // Only the main file is copied, so a row left behind in the log would be missing from the count.
  fs::copy_file(path, d.path() / "alone" / "app.db");
  EXPECT_EQ(run_cli((d.path() / "alone" / "app.db").string(), "SELECT COUNT(*) FROM asset_cache;"), "50");
}

TEST(StoreOpen, TheLogIsCheckpointedAndReusedInsteadOfGrowing) {
  testkit::TempDir d{"store_test"};
  const fs::path wal = d.path() / "app.db-wal";
  auto db = DB::Open((d.path() / "app.db").string());
  ASSERT_TRUE(db) << db.error().what();
  auto conn = (*db)->SQL();
  ASSERT_TRUE(conn->exec_script("CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT)"));
  // A row of megabytes rewritten until twice the checkpoint interval has gone through the log.
  const std::string row(4 << 20, 'x');
  uintmax_t largest = 0;
  for (int64_t written = 0; written < 2 * kLogCheckpointBytes; written += static_cast<int64_t>(row.size())) {
    // The fixed id keeps the table at one row while every replacement sends over 4 MiB of new
    // pages through the log. The appended number makes each version differ from the one before.
    ASSERT_TRUE(conn->exec("INSERT OR REPLACE INTO big VALUES (1, ?)", row + std::to_string(written)));
    // The size is sampled after each write and the peak kept, since the last size alone could hide
    // earlier growth.
    largest = std::max(largest, fs::file_size(wal));
  }
  // At most one transaction beyond the interval (with room for the frames' headers).
  EXPECT_LE(largest, static_cast<uintmax_t>(kLogCheckpointBytes) + 2 * row.size());
  // The lower bound shows that the log really fills up between checkpoints instead of being
  // emptied after each write.
  EXPECT_GT(largest, static_cast<uintmax_t>(kLogCheckpointBytes) / 2);
}

// Gives each test its own folder and an open, empty database. A failed ASSERT in SetUp skips the
// test body, so the tests use db without checking it.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = DB::Open((dir.path() / "local.db").string());
    ASSERT_TRUE(r) << r.error().what();
    db = *r;
  }
  // A failed query and a missing row both give "(none)", which equals none of the statuses
  // expected in these tests.
  std::string status(const Key& k) {
    auto e = db->Get(k);
    return e && *e ? (*e)->Status : "(none)";
  }
  // Declared before db: members are destroyed in reverse order, so the fixture lets go of the
  // database before the folder object.
  testkit::TempDir dir{"store_test"};
  std::shared_ptr<DB> db;
};

TEST_F(Store, SixteenThreadsClaimingOneRowGetOneSuccess) {
  ASSERT_TRUE(db->Upsert({entry("image", 42, 0, "http://h/x.png")}));
  std::atomic<int> won{0}, failed{0};
  {
    // A jthread joins when destroyed, so the end of this block waits for all sixteen before the
    // counters are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        // Losing the race is a false value, not an error: one thread gets true, the other fifteen
        // false, and failed stays 0.
        auto r = db->ClaimDownload({"image", 42, 0});
        if (!r)
          ++failed;
        else if (*r)
          ++won;
      });
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(status({"image", 42, 0}), "downloading");
}

TEST_F(Store, ClaimOnlyFromRemoteOnlyOrInvalid) {
  ASSERT_TRUE(db->Upsert({entry("image", 1, 0, "u1"), entry("image", 2, 0, "u2"), entry("image", 3, 0, "u3"),
                          entry("image", 4, 0, "u4")}));
  ASSERT_TRUE(db->MarkReady({"image", 1, 0}, "/p/1_0.png", std::string(64, 'a'), 10));
  ASSERT_TRUE(db->SetStatus({"image", 2, 0}, "downloading"));
  ASSERT_TRUE(db->SetStatus({"image", 3, 0}, "orphaned"));
  ASSERT_TRUE(db->MarkInvalid({"image", 4, 0}, "本地文件已丢失"));
  // Tasks 1, 2 and 3 are ready, downloading and orphaned. Task 5 was never inserted, and claiming
  // it is refused in the same way.
  for (int64_t t : {1, 2, 3, 5}) EXPECT_FALSE(*db->ClaimDownload({"image", t, 0})) << t;
  EXPECT_EQ(status({"image", 1, 0}), "ready");
  EXPECT_EQ(status({"image", 3, 0}), "orphaned");
  EXPECT_TRUE(*db->ClaimDownload({"image", 4, 0}));
  auto e = *db->Get({"image", 4, 0});
  // The message given to MarkInvalid does not outlive a successful claim.
  EXPECT_EQ(e->ErrorMsg, "");
  EXPECT_EQ(e->LocalPath, "");
}

TEST_F(Store, UpsertKeepsLocalCopyRuleAndCreationAndRevivesOrphans) {
  ASSERT_TRUE(db->Upsert({entry("image", 7, 0, "http://old", "{\"prompt\":\"a\"}"), entry("image", 7, 1, "http://b")}));
  ASSERT_TRUE(db->MarkReady({"image", 7, 0}, "/x/7_0.png", "c0", 100));
  auto before = **db->Get({"image", 7, 0});
  // This entry has a new URL but no rule. The URL is replaced, while an empty rule leaves the
  // stored one alone, and what MarkReady recorded stays.
  ASSERT_TRUE(db->Upsert({entry("image", 7, 0, "http://new")}));
  auto after = **db->Get({"image", 7, 0});
  EXPECT_EQ(after.Status, "ready");
  EXPECT_EQ(after.RemoteURL, "http://new");
  EXPECT_EQ(after.LocalPath, "/x/7_0.png");
  EXPECT_EQ(after.Checksum, "c0");
  EXPECT_EQ(after.Rule, "{\"prompt\":\"a\"}");
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);

  // One key twice in a batch: the later URL wins, and its rule when not empty.
  ASSERT_TRUE(db->Upsert({entry("image", 8, 0, "http://1", "r1"), entry("image", 8, 0, "http://2", "")}));
  auto dup = **db->Get({"image", 8, 0});
  EXPECT_EQ(dup.RemoteURL, "http://2");
  EXPECT_EQ(dup.Rule, "r1");

  // Orphans come back: ready with a local path, else remote_only.
  ASSERT_TRUE(db->SetStatus({"image", 7, 0}, "orphaned"));
  ASSERT_TRUE(db->SetStatus({"image", 7, 1}, "orphaned"));
  // One batch revives the two rows differently: sequence 0 got a local path from MarkReady above,
  // sequence 1 never had one.
  ASSERT_TRUE(db->Upsert({entry("image", 7, 0, "http://n0", "r2"), entry("image", 7, 1, "http://n1")}));
  EXPECT_EQ(status({"image", 7, 0}), "ready");
  EXPECT_EQ(status({"image", 7, 1}), "remote_only");
  EXPECT_EQ((*db->Get({"image", 7, 0}))->Rule, "r2");
}

TEST_F(Store, FailedBatchLeavesNoEntryBehind) {
  // The trigger refuses the second row of the batch, after the first has been accepted, so there
  // is something to roll back. Its text reappears at the end of the error message.
  ASSERT_TRUE(
      db->SQL()->exec_script("CREATE TRIGGER refuse BEFORE INSERT ON asset_cache WHEN NEW.remote_url = 'bad' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r = db->Upsert({entry("image", 1, 0, "good"), entry("image", 2, 0, "bad")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "写入缓存记录失败: refused");
  EXPECT_EQ(db->Stats("image")->Total, 0);
  // The connection is usable again after the rollback.
  ASSERT_TRUE(db->Upsert({entry("image", 1, 0, "good")}));
  EXPECT_EQ(db->Stats("image")->Total, 1);
}

TEST_F(Store, MarkOrphansSparesOlderListedAndDownloadingTasks) {
  std::vector<Entry> es;
  for (int64_t t = 11; t <= 17; ++t) es.push_back(entry("video", t, 0, "u"));
  es.push_back(entry("image", 13, 0, "u"));
  ASSERT_TRUE(db->Upsert(es));
  ASSERT_TRUE(db->SetStatus({"video", 17, 0}, "downloading"));
  // An empty list does not mean that every task is an orphan, and a lower bound of 0 marks nothing
  // either.
  EXPECT_EQ(*db->MarkOrphans("video", {}, 12), 0);
  EXPECT_EQ(*db->MarkOrphans("video", {12, 15}, 0), 0);
  auto n = db->MarkOrphans("video", {12, 15}, 12);
  ASSERT_TRUE(n);
  // Task 11 lies below the bound 12, tasks 12 and 15 are listed and 17 is downloading, which
  // leaves 13, 14 and 16.
  EXPECT_EQ(*n, 3);
  std::vector<std::string> want = {"remote_only", "remote_only", "orphaned",   "orphaned",
                                   "remote_only", "orphaned",    "downloading"};
  for (int64_t t = 11; t <= 17; ++t) EXPECT_EQ(status({"video", t, 0}), want[t - 11]) << t;
  // It has the same task id as an orphaned video, but marking stays within one kind.
  EXPECT_EQ(status({"image", 13, 0}), "remote_only");
  EXPECT_EQ(*db->ResetDownloading("video"), 1);
  EXPECT_EQ(status({"video", 17, 0}), "remote_only");
}

TEST_F(Store, KeywordIsMatchedLiterallyAndBadRulesAreSkipped) {
  struct Row {
    int64_t task;
    std::string rule;
    bool match;
  };
  // Rows 2, 3 and 8 would match if "%" and "_" acted as wildcards. Rows 5 and 7 contain the
  // keyword, but not inside a JSON object. Row 4 matches through the model name instead of the
  // prompt.
  std::vector<Row> rows = {
      {1, R"({"prompt":"save 50%_ today"})", true},
      {2, R"({"prompt":"save 50 percent"})", false},
      {3, R"({"prompt":"5000"})", false},
      {4, R"({"model_name":"X50%_Y"})", true},
      {5, "not json at all 50%_", false},
      {6, "", false},
      {7, R"(["50%_"])", false},
      {8, R"({"prompt":"50%X"})", false},
  };
  std::vector<Entry> es;
  for (const auto& r : rows) es.push_back(entry("image", r.task, 0, "u", r.rule));
  // Its prompt contains the keyword, but it is not marked ready below and so stays out of the
  // results.
  es.push_back(entry("image", 9, 0, "u", R"({"prompt":"50%_ but not ready"})"));
  ASSERT_TRUE(db->Upsert(es));
  for (const auto& r : rows) ASSERT_TRUE(db->MarkReady({"image", r.task, 0}, "/p", "c", 1));

  // The blanks around the keyword are trimmed before matching.
  auto res = db->ListLocalAssets("image", "  50%_ ", 0, 0);
  ASSERT_TRUE(res) << res.error().what();
  EXPECT_EQ(res->Total, 2);
  std::set<int64_t> got;
  for (const auto& e : res->Entries) got.insert(e.TaskID);
  EXPECT_EQ(got, (std::set<int64_t>{1, 4}));

  // Letters match without regard to case; a backslash is literal too.
  EXPECT_EQ(db->ListLocalAssets("image", "x50", 0, 0)->Total, 1);
  EXPECT_EQ(db->ListLocalAssets("image", "\\", 0, 0)->Total, 0);
  // A blank keyword lists every ready row of the kind.
  EXPECT_EQ(db->ListLocalAssets("image", "   ", 0, 0)->Total, 8);
  EXPECT_EQ(db->ListLocalAssets("video", "", 0, 0)->Total, 0);
}

TEST_F(Store, ListPagingCountsAndStats) {
  std::vector<Entry> es;
  for (int64_t t = 1; t <= 30; ++t) es.push_back(entry("audio", t, 0, "u"));
  ASSERT_TRUE(db->Upsert(es));
  for (int64_t t = 1; t <= 30; ++t) ASSERT_TRUE(db->MarkReady({"audio", t, 0}, "/a", "c", 10));
  // The values -5 and 0 are no usable page; they give the first 24 rows, while Total still counts
  // all 30.
  auto page = db->ListLocalAssets("audio", "", -5, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 30);
  ASSERT_EQ(page->Entries.size(), 24u);
  auto rest = db->ListLocalAssets("audio", "", 24, 24);
  ASSERT_EQ(rest->Entries.size(), 6u);
  // All rows share one second: the pages still hold every row once.
  std::set<int64_t> seen;
  for (const auto& e : page->Entries) seen.insert(e.TaskID);
  for (const auto& e : rest->Entries) seen.insert(e.TaskID);
  // With equal times, an order that is not fixed by a further column could repeat one row on the
  // second page and lose another.
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_EQ(*db->CountLocalAssets("audio"), 30);

  // A kind without rows gives zeros, not an error.
  auto empty = db->Stats("music");
  ASSERT_TRUE(empty);
  EXPECT_EQ(
      json::marshal(*empty).value(),
      R"({"kind":"music","total":0,"ready":0,"pending":0,"invalid":0,"orphaned":0,"ready_bytes":0,"orphan_bytes":0})");

  ASSERT_TRUE(db->SetStatus({"audio", 1, 0}, "orphaned"));
  ASSERT_TRUE(db->MarkInvalid({"audio", 2, 0}, "x"));
  ASSERT_TRUE(db->MarkFailed({"audio", 3, 0}, "下载失败: HTTP 404"));
  ASSERT_TRUE(db->SetStatus({"audio", 4, 0}, "downloading"));
  auto st = *db->Stats("audio");
  EXPECT_EQ(st.Total, 30);
  // Four of the 30 rows have left the ready state. The failed task 3 and the downloading task 4
  // are the two pending ones.
  EXPECT_EQ(st.Ready, 26);
  EXPECT_EQ(st.Pending, 2);
  EXPECT_EQ(st.Invalid, 1);
  EXPECT_EQ(st.Orphaned, 1);
  // 26 ready rows of 10 bytes each; the 10 bytes of the invalid row count in neither sum.
  EXPECT_EQ(st.ReadyBytes, 260);
  EXPECT_EQ(st.OrphanBytes, 10);
  EXPECT_EQ((*db->Get({"audio", 3, 0}))->ErrorMsg, "下载失败: HTTP 404");

  // A limit of 0 does not cut the list, whereas the 5 below does.
  auto by_status = db->ListByStatus("audio", {"orphaned", "invalid"}, 0);
  ASSERT_EQ(by_status->size(), 2u);
  EXPECT_EQ((*by_status)[0].TaskID, 2);  // task id descending
  EXPECT_EQ(db->ListByStatus("audio", {"ready"}, 5)->size(), 5u);
  EXPECT_EQ(db->ListByTasks("audio", {1, 2, 99})->size(), 2u);
  // Task 1 is orphaned by now, so only 5 and 6 count as local assets, although ListByTasks still
  // returns it.
  EXPECT_EQ(db->GetLocalAssetsByTaskIDs("audio", {1, 5, 6})->size(), 2u);

  ASSERT_TRUE(db->Delete({{"audio", 5, 0}, {"audio", 6, 0}}));
  ASSERT_TRUE(db->DeleteByTaskID("audio", 7));
  // Row ids are given out by the database, so they are looked up by key first.
  int64_t id8 = (*db->Get({"audio", 8, 0}))->ID;
  ASSERT_TRUE(db->DeleteByID(id8));
  EXPECT_FALSE(*db->GetByID(id8));
  int64_t id9 = (*db->Get({"audio", 9, 0}))->ID, id10 = (*db->Get({"audio", 10, 0}))->ID;
  ASSERT_TRUE(db->DeleteByIDs({id9, id10}));
  // Two rows went by key, one by task, one by id and two by a list of ids: 30 - 6 = 24.
  EXPECT_EQ(db->Stats("audio")->Total, 24);
}

// Comparing the whole text pins the member names, their order and the presence of empty members.
TEST(StoreEntry, JsonHasKeyMembersAtTopLevel) {
  Entry e = entry("image", 812, 1, "http://h/a.png");
  e.ID = 3;
  e.Status = "ready";
  EXPECT_EQ(json::marshal(e).value(),
            R"({"id":3,"kind":"image","task_id":812,"seq":1,"remote_url":"http://h/a.png","local_path":"",)"
            R"("checksum":"","size_bytes":0,"status":"ready","error_msg":"","rule":"","created_at":0,"updated_at":0})");
}

}  // namespace
}  // namespace corvanta::store
