/*
 * Exercises the import functions against real files in temporary folders and checks both the
 * returned values and what is left on disk. Tests that touch managed storage first create a
 * ConfigDir, whose materials folder the code under test then writes to, so that object has to
 * outlive the calls. A managed copy starts with a hidden pending note beside it; tests settle it
 * through SettleImport, RecoverInterruptedImports or by unlinking the note. Expected folder names
 * depend on the current day, so some tests read the date again and skip when it has changed.
 */
#include "internal/material/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/filepath.h"
#include "base/timefmt.h"
#include "internal/material/testing.h"

namespace corvanta::material {
namespace {

namespace fs = std::filesystem;

// The tree holds 601 eligible videos, one at the top and 300 in each of two folders, so the walk
// has to stop inside root/b and never reaches the second root.
TEST(MaterialImport, WalkStopsAtTheCapInLexicalOrderAndSkipsDotFolders) {
  testkit::TempDir tmp("walk");
  // 300 in a/, 300 in b/, videos in a hidden folder, upper-case and non-video names.
  for (int i = 0; i < 300; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "v%03d.mp4", i);
    tmp.write(fs::path("root/a") / n, "x");
    tmp.write(fs::path("root/b") / n, "x");
  }
  tmp.write("root/.cache/hidden.mp4", "x");
  // The digit sorts before the letters of the folder names, which puts this file first, and its
  // upper-case extension shows that matching ignores case.
  tmp.write("root/0.MP4", "x");
  tmp.write("root/notes.txt", "x");
  tmp.write("second/late.mp4", "x");
  auto got = collectVideos({(tmp / "root").string(), (tmp / "second").string()});
  ASSERT_TRUE(got) << got.error().what();
  ASSERT_EQ(got->size(), 500u);
  EXPECT_EQ((*got)[0], (tmp / "root/0.MP4").string());
  EXPECT_EQ((*got)[1], (tmp / "root/a/v000.mp4").string());
  EXPECT_EQ((*got)[300], (tmp / "root/a/v299.mp4").string());
  // Index 499 is the 500th entry: 1 top-level file, 300 from a/ and 199 from b/, which are v000 to
  // v198.
  EXPECT_EQ((*got)[499], (tmp / "root/b/v198.mp4").string());
  for (const auto& p : *got) EXPECT_EQ(p.find(".cache"), std::string::npos) << p;

  // A chosen folder whose own name begins with a dot is walked; a missing one is an error.
  tmp.write(".chosen/x.mov", "x");
  // The dot rule applies to folders met during the walk, not to the roots passed in.
  auto dotted = collectVideos({(tmp / ".chosen").string()});
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->size(), 1u);
  EXPECT_FALSE(collectVideos({(tmp / "missing").string()}));
}

TEST(MaterialImport, PreparationRunsAtMostFourAtOnceAndAFaultFailsOnlyItsFile) {
  std::vector<ImportItem> items;
  for (int i = 0; i < 13; ++i) items.push_back({"/v/" + std::to_string(i) + ".mp4", ""});
  std::atomic<int> now{0}, peak{0};
  auto [ok, failed] = detail::prepareWith(items, false, [&](const ImportItem& it, bool) -> Result<Prepared> {
    int n = ++now;
    // Raises the peak without a lock. A failed exchange reloads p with the current peak, so the
    // loop ends once this thread has stored n or another has stored a value at least as high.
    for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
    }
    // Keeps each call open long enough for the other workers to overlap with it; without the pause
    // the peak could stay below four.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Runs before the throw and the error return, so a failing item does not leave the running
    // count too high.
    --now;
    if (it.Path == "/v/3.mp4") throw std::runtime_error("boom");
    if (it.Path == "/v/5.mp4") return fail(Error("探测失败"));
    return Prepared{it.Path, it.Path, it.Path, false, 1, 0, 0, 0, ""};
  });
  // Equality catches both too many parallel calls and a pool that uses fewer workers than it may.
  EXPECT_EQ(peak.load(), kPrepareWorkers);
  ASSERT_EQ(ok.size(), 11u);
  // Items 3 and 5 drop out, so the successes run 0, 1, 2, 4 and the fourth is /v/4.mp4.
  EXPECT_EQ(ok[3].Source, "/v/4.mp4");  // input order kept
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].file, "/v/3.mp4");
  // A thrown exception is replaced by the fixed text, while a returned error keeps its own
  // message, as the next check shows.
  EXPECT_EQ(failed[0].reason, "处理异常");
  EXPECT_EQ(failed[1].reason, "探测失败");
}

// Files the media tools would refuse are refused at import, with the reason, in both storage
// modes: imported, they would wait for a parse that never starts.
TEST(MaterialImport, NamesTheMediaToolsRefuseAreRefusedWithTheReason) {
  for (const char* storage : {"", R"("storage_mode":"managed")"}) {
    testing::ConfigDir cfg(storage);
    const auto& tmp = cfg.dir();
    const std::string dash = tmp.write("src/-i.mp4", "v");
    std::error_code ec;
    // The link's own name is harmless; it is refused for the name of its target, which is also the
    // name in the expected message.
    fs::create_symlink(dash, tmp / "src/link.mp4", ec);
    ASSERT_FALSE(ec) << ec.message();
    // The byte escapes are the UTF-8 forms of U+0085 and U+2028, which a test for ASCII control
    // characters alone would miss. The x after each escape is not a hex digit and so ends it; a
    // letter from a to f there would be read as part of the escape.
    struct Case {
      std::string path, reason;
    } cases[] = {
        {dash, "无效的文件名 \"-i.mp4\": 不能以短横线开头"},
        {(tmp / "src/link.mp4").string(), "无效的文件名 \"-i.mp4\": 不能以短横线开头"},
        {tmp.write("src/c1\xC2\x85x.mp4", "v"), "路径包含非法字符"},
        {tmp.write("src/ls\xE2\x80\xA8x.mp4", "v"), "路径包含非法字符"},
        {tmp.write("src/nl\nx.mp4", "v"), "路径包含非法字符"},
    };
    std::vector<ImportItem> items;
    for (const auto& c : cases) items.push_back({c.path, ""});
    auto [ok, failed] = Prepare(items);
    EXPECT_TRUE(ok.empty()) << storage;
    ASSERT_EQ(failed.size(), std::size(cases)) << storage;
    // Indexing both lists with i relies on failures keeping the input order and on every item
    // having failed, which the size assertion above ensures.
    for (size_t i = 0; i < failed.size(); ++i) {
      EXPECT_EQ(failed[i].file, cases[i].path);
      EXPECT_EQ(failed[i].reason, cases[i].reason) << cases[i].path;
    }
    // Nothing was copied for them.
    EXPECT_FALSE(fs::exists(cfg.materials())) << storage;
  }
}

TEST(MaterialImport, ManagedCopiesGetFreeNamesAndFilesInsideAreUsedInPlace) {
  testing::ConfigDir cfg(R"("storage_mode":"managed")");
  const auto& tmp = cfg.dir();
  std::string a1 = tmp.write("src1/a.mp4", "one"), a2 = tmp.write("src2/a.mp4", "two");
  // Taken before the copies and compared again afterwards, because a run across midnight could
  // store them in another day's folder.
  const std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  auto [ok, failed] = Prepare({{a1, "a.mp4"}, {a2, ""}});
  if (config::Get()->ManagedDayDir(std::chrono::system_clock::now()) != day)
    GTEST_SKIP() << "the date changed while the files were copied";
  ASSERT_TRUE(failed.empty()) << failed[0].reason;
  ASSERT_EQ(ok.size(), 2u);
  // Compared as a set because the two files are prepared concurrently: either may claim a.mp4
  // first, and the other then gets a-1.mp4.
  std::set<std::string> names = {ok[0].Path, ok[1].Path};
  EXPECT_EQ(names, (std::set<std::string>{day + "/a.mp4", day + "/a-1.mp4"}));
  EXPECT_TRUE(ok[0].Managed);
  EXPECT_EQ(ok[0].Title, "a");
  // An unreadable video keeps its real size and zero media facts.
  EXPECT_EQ(ok[0].FileSize, 3);
  EXPECT_EQ(ok[0].Duration, 0);

  // Lies under the materials folder but not in today's folder, so being used in place depends on
  // the root alone.
  std::string inside = tmp.write("materials/old/b.mp4", "bb");
  auto stored = StoreManaged(inside);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, inside);
}

TEST(MaterialImport, MergedFileLeftBehindByItsMaterialInReferenceMode) {
  testing::ConfigDir cfg(R"("storage_mode":"reference")");
  std::string merged = cfg.dir().write("materials/2026-01-02/合并.mp4", "merged");
  std::string outside = cfg.dir().write("footage/a.mp4", "a");
  // Managed is decided per file here: the storage mode is reference, yet a path already inside the
  // materials folder still comes back as managed.
  auto [ok, failed] = Prepare({{merged, ""}, {outside, ""}});
  ASSERT_TRUE(failed.empty()) << failed[0].reason;
  ASSERT_EQ(ok.size(), 2u);
  // The merge result is used in place and owned by the library; the outside file is referenced.
  EXPECT_TRUE(ok[0].Managed);
  EXPECT_EQ(ok[0].Path, merged);
  EXPECT_FALSE(ok[1].Managed);
  EXPECT_EQ(ok[1].Path, outside);
}

// Files under `dir`, hidden ones and the others apart, with their sizes.
struct DayFiles {
  std::map<std::string, uintmax_t> shown, hidden;
};
// Looks at one level only. A missing folder gives two empty maps, since the directory iterator
// would throw on it.
DayFiles dayFiles(const std::string& dir) {
  DayFiles out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    (n.starts_with(".") ? out.hidden : out.shown)[n] = e.file_size();
  }
  return out;
}

TEST(MaterialImport, PendingCopiesTheLibraryLacksGoAtTheNextStart) {
  testing::ConfigDir cfg(R"("storage_mode":"managed")");
  std::string a = cfg.dir().write("src/a.mp4", "aaa"), b = cfg.dir().write("src/b.mp4", "bbb");
  auto ca = storeManagedPending(a), cb = storeManagedPending(b);
  ASSERT_TRUE(ca && cb);
  std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  // One hidden note for each of the two copies.
  EXPECT_EQ(dayFiles(day).hidden.size(), 2u);
  // The library cannot be asked: nothing is decided.
  EXPECT_EQ(RecoverInterruptedImports([](const auto&) -> Result<std::vector<std::string>> { return fail("离线"); }), 0);
  EXPECT_EQ(dayFiles(day).hidden.size(), 2u);
  std::vector<std::string> asked;
  // Only the first copy is reported as registered, so the second is deleted. The result is 1
  // although both notes disappear as well: it counts the dropped copy, not the notes.
  EXPECT_EQ(RecoverInterruptedImports([&](const std::vector<std::string>& paths) -> Result<std::vector<std::string>> {
              asked = paths;
              return std::vector<std::string>{ca->Path};
            }),
            1);
  // Compared as sets, so the order in which recovery finds the copies is left open.
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), (std::set<std::string>{ca->Path, cb->Path}));
  auto left = dayFiles(day);
  EXPECT_EQ(left.shown, (std::map<std::string, uintmax_t>{{"a.mp4", 3}}));
  EXPECT_TRUE(left.hidden.empty());
}

TEST(MaterialImport, KillDuringAManagedCopyLeavesNoHalfCopyUnderAMaterialName) {
  testing::ConfigDir cfg(R"("storage_mode":"managed")");
  // 24 MiB, large enough that a kill within the delays used below can land in the middle of a
  // copy.
  const size_t size = 24 << 20;
  std::string src = cfg.dir().write("src/big.mp4", std::string(size, 'v'));
  std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  // A fixed seed gives the same series of delays on each run, though where a kill lands still
  // depends on the machine's speed.
  std::mt19937 rng(9);
  // Copies that survived the previous round; later rounds may add to them but must not lose any.
  size_t registered = 0;
  for (int round = 0; round < 20; ++round) {
    // Even copies are registered (their note goes), odd ones are killed before the library
    // answered.
    ASSERT_TRUE(testkit::KillWhileWriting(
        [&](int i) {
          auto c = storeManagedPending(src);
          // Removing the note is what marks a copy as registered, so recovery no longer asks about
          // it.
          if (c && i % 2 == 0) ::unlink(c->Pending.c_str());
        },
        std::chrono::microseconds(rng() % 60000)));
    // Checked before recovery runs: even straight after the kill, a visible name must stand for a
    // complete file.
    for (const auto& [name, bytes] : dayFiles(day).shown) EXPECT_EQ(bytes, size) << name << " round " << round;
    // The library claims to know nothing, so each copy that still has its note is dropped, and
    // only those whose note was unlinked remain.
    RecoverInterruptedImports(
        [](const auto&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; });
    auto left = dayFiles(day);
    EXPECT_TRUE(left.hidden.empty()) << "round " << round;
    EXPECT_GE(left.shown.size(), registered);
    registered = left.shown.size();
    for (const auto& [name, bytes] : left.shown) EXPECT_EQ(bytes, size) << name << " round " << round;
  }
}

TEST(MaterialImport, AFullDiskLeavesNoCopyUnderAMaterialName) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  testing::ConfigDir cfg(R"("storage_mode":"managed")");
  std::filesystem::create_directories(cfg.materials());
  // The 256 KiB file system cannot hold the 1 MiB source, so the write itself runs out of space.
  auto mounted = testkit::run_shell("mount -t tmpfs -o size=256k tmpfs '" + cfg.materials() + "'");
  if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.out;
  // Unmounts on every way out, including a failed assertion. It is declared after cfg and
  // therefore destroyed first, while the folder is still there.
  struct Unmount {
    std::string dir;
    ~Unmount() { testkit::run_shell("umount '" + dir + "'"); }
  } unmount{cfg.materials()};
  const std::string big(1 << 20, 'v');
  std::string src = cfg.dir().write("src/big.mp4", big);
  auto r = StoreManaged(src);
  ASSERT_FALSE(r);
  std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  EXPECT_EQ(r.error().message(), "磁盘空间不足，无法写入 " + day + "，请清理磁盘后重试") << r.error().what();
  // Nor the dated folders the refused copy made: the materials folder is as it was.
  EXPECT_TRUE(fs::is_directory(cfg.materials()));
  // The streamed text is evaluated only when the check fails, so the iterator is never
  // dereferenced for an empty folder.
  EXPECT_TRUE(fs::is_empty(cfg.materials())) << fs::directory_iterator(cfg.materials())->path();

  // Several copies at once into the folders the first of them made: the last one refused
  // takes them back.
  std::vector<ImportItem> items;
  // Six files exceed the four workers, so some copies start while others are already failing and
  // cleaning up.
  for (int i = 0; i < 6; ++i) items.push_back({cfg.dir().write("src/big" + std::to_string(i) + ".mp4", big), ""});
  auto [ok, failed] = Prepare(items);
  EXPECT_TRUE(ok.empty());
  EXPECT_EQ(failed.size(), items.size());
  EXPECT_TRUE(fs::is_empty(cfg.materials())) << fs::directory_iterator(cfg.materials())->path();
}

// A refused copy takes back the dated folders it made, and only those: a folder that was
// there before, or that another copy has put its file in, stays.
TEST(MaterialImport, ARefusedCopyTakesBackTheFoldersItMade) {
  testing::ConfigDir cfg(R"("storage_mode":"managed")");
  const std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  // Never created, so the copy fails while reading its source, after the target folders may have
  // been made.
  const std::string gone = (cfg.dir() / "src/gone.mp4").string();
  auto r = StoreManaged(gone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("读取源文件失败: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(cfg.materials()));

  // The same refusal with the day folder already present: even empty, it must stay, because this
  // copy did not make it.
  fs::create_directories(day);
  ASSERT_FALSE(StoreManaged(gone));
  EXPECT_TRUE(fs::is_directory(day));
  // Clears the day folder so that the batch below has to create it.
  fs::remove_all(cfg.materials());

  // A mixed batch into a day folder not made yet: every readable file is stored, however the
  // refusals of the others fall between its folder and its copy.
  std::vector<ImportItem> items;
  // Odd items have no source and even ones do, which gives four failures and four stored files per
  // round.
  for (int i = 0; i < 8; ++i)
    items.push_back({i % 2 ? (cfg.dir() / ("src/gone" + std::to_string(i) + ".mp4")).string()
                           : cfg.dir().write("src/v" + std::to_string(i) + ".mp4", "v"),
                     ""});
  // Repeated to vary how the threads interleave. The risk is a refused copy removing the shared
  // day folder just before another copy writes into it.
  for (int round = 0; round < 40; ++round) {
    auto [ok, failed] = Prepare(items);
    if (config::Get()->ManagedDayDir(std::chrono::system_clock::now()) != day)
      GTEST_SKIP() << "the date changed while the files were copied";
    EXPECT_EQ(ok.size(), 4u) << "round " << round << ": " << (failed.empty() ? "" : failed[0].reason);
    EXPECT_EQ(failed.size(), 4u) << "round " << round;
    for (const auto& f : failed) EXPECT_TRUE(f.reason.starts_with("读取源文件失败: ")) << f.reason;
    // Drops the stored copies and their notes; removing the whole tree afterwards makes the next
    // round start without any dated folder.
    SettleImport(ok, false);
    fs::remove_all(cfg.materials());
  }
}

TEST(MaterialImport, OnlyPathsInsideTheMaterialsFolderCountAsManaged) {
  testing::ConfigDir cfg;
  const auto& tmp = cfg.dir();
  std::string root = cfg.materials();
  fs::create_directories(root + "/2026");
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", root + "/2026/link");
  // The "-evil" case shares the root's text as a prefix, so a comparison that ignores the path
  // separator would accept it. The ".." case climbs from 2026 past the root to its sibling folder.
  // The NUL is appended as a single char because a string literal would end at it.
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {root, true},
      {root + "/2026/a.mp4", true},
      {root + "/2026/../../outside/a.mp4", false},
      {root + "-evil/a.mp4", false},
      {(tmp / "outside/a.mp4").string(), false},
      {root + "/2026/link/a.mp4", false},  // a linked folder that leads out
      {root + "/2026/a\n.mp4", false},
      {std::string(root + "/2026/a") + '\0' + ".mp4", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(insideManagedRoot(c.path), c.inside) << c.path;
}

TEST(MaterialImport, RemoveManagedKeepsFoldersAndIgnoresMissingFiles) {
  testkit::TempDir tmp("remove");
  fs::create_directories(tmp / "dir");
  auto r = RemoveManaged((tmp / "dir").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "素材路径是目录，已跳过删除: " + (tmp / "dir").string());
  EXPECT_TRUE(RemoveManaged((tmp / "gone.mp4").string()));
  // A path of blanks counts as nothing to delete and succeeds.
  EXPECT_TRUE(RemoveManaged("  "));
  std::string f = tmp.write("x.mp4", "x");
  EXPECT_TRUE(RemoveManaged(f));
  EXPECT_FALSE(fs::exists(f));
}

TEST(MaterialImport, DefaultTitlesAndDuplicateRules) {
  // Only the last extension goes, so a.b.mp4 gives a.b, and a given name wins over the path. For
  // .mp4 nothing would be left, so the whole name is kept.
  struct Case {
    std::string name, path, want;
  } cases[] = {
      {"clip.mp4", "/x/y.mov", "clip"}, {"", "/x/第一集.mkv", "第一集"}, {"", "/x/.mp4", ".mp4"},
      {"  a.b.mp4 ", "", "a.b"},        {"noext", "", "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultTitle(c.name, c.path), c.want) << c.name << c.path;

  std::vector<std::string> asked;
  auto known = DuplicateRules({{" /a.mp4 ", ""}, {"", ""}, {"/b.mp4", ""}}, [&](const std::vector<std::string>& p) {
    asked = p;
    return Result<std::vector<std::string>>(std::vector<std::string>{"/a.mp4"});
  });
  // Three items lead to two paths: the first is trimmed, the empty one is left out and the input
  // order stays.
  EXPECT_EQ(asked, (std::vector<std::string>{"/a.mp4", "/b.mp4"}));
  EXPECT_EQ(known, (std::set<std::string>{"/a.mp4"}));
  auto none = DuplicateRules({{"/a.mp4", ""}}, [](const std::vector<std::string>&) {
    return Result<std::vector<std::string>>(fail(Error("网络错误")));
  });
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace corvanta::material
