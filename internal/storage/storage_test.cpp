/*
 * Exercises the storage functions on real temporary folders, from the target check through
 * measuring to the two ways of clearing. The trees hold links, undated files and an undeletable
 * file, so the tests show what must stay as well as what must go. Freed figures are compared with
 * the known sizes of the files written.
 */
#include "internal/storage/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/testing.h"

namespace corvanta::storage {
namespace {

namespace fs = std::filesystem;

// Sets or clears the immutable flag, the way to make a deletion fail even for root; false
// where the file system or the process cannot.
bool set_immutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The flags are read first and one bit is changed, so the file's other flags stay as they
    // were.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(StorageCheck, RefusesEmptyRootAndProtectedTargets) {
  testkit::TempDir t("storage");
  std::string data = (t / "data").string();
  std::string db = t.write("data/corvanta.db", "db");
  fs::create_directories(t / "data/cache");
  fs::create_directory_symlink(t / "data", t / "link");
  // Blank entries are skipped and must not make every target refused. "cache2" shares its first
  // letters with the accepted target "cache".
  const std::vector<std::string> prot = {"", "  ", db, data + "/cache2"};
  struct Case {
    std::string target;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "清理目录为空"},
      {"  ", "清理目录为空"},
      {".", "清理目录为空"},
      {"/", "拒绝清理磁盘根目录: /"},
      {"/.//", "拒绝清理磁盘根目录: /"},
      {data, "目录 " + data + " 包含受保护路径 " + db + "，已拒绝清理"},
      {db, "目录 " + db + " 包含受保护路径 " + db + "，已拒绝清理"},  // a path contains itself
      // Reached through a link, the folder that holds the database is still refused.
      {(t / "link").string(), "目录 " + (t / "link").string() + " 包含受保护路径 " + db + "，已拒绝清理"},
      // A common name prefix is no containment.
      {data + "/cache", ""},
      {" " + data + "/cache/ ", ""},
  };
  for (const auto& c : cases) {
    auto r = CheckClearTarget(c.target, prot);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.target << ": " << r.error().what();
      // Both accepted spellings give the same cleaned path: outer spaces and the trailing slash
      // are gone.
      EXPECT_EQ(*r, data + "/cache");
    } else {
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error().what(), c.error) << c.target;
    }
  }
  // The path is cleaned before the comparison, so this one is /a/b/d.
  EXPECT_TRUE(detail::pathContains("/a/b", "/a/b/c/../d"));
  EXPECT_FALSE(detail::pathContains("/a/b", "/a/bc"));
  EXPECT_FALSE(detail::pathContains("/a/b", "/a"));
  EXPECT_TRUE(detail::pathContains("/", "/anything"));
}

TEST(StorageUsage, CountsRegularFilesOnly) {
  testkit::TempDir t("storage");
  t.write("d/a.bin", std::string(100, 'a'));
  t.write("d/sub/deeper/b.bin", std::string(20, 'b'));
  std::string outside = t.write("outside.bin", std::string(1000, 'o'));
  fs::create_symlink(outside, t / "d/link.bin");
  // This link leads back to a parent of "d"; a walk that followed it would meet "d" again and
  // again.
  fs::create_directory_symlink(t.path(), t / "d/loop");
  auto u = DirUsage((t / "d").string());
  EXPECT_EQ(u.Dir, (t / "d").string());
  // 100 + 20 bytes. The 1000 bytes behind link.bin are not counted.
  EXPECT_EQ(u.Bytes, 120);
  EXPECT_EQ(u.Files, 2);
  EXPECT_EQ(DirUsage("").Files, 0);
  EXPECT_EQ(DirUsage((t / "missing").string()).Bytes, 0);
  EXPECT_TRUE(DirExists((t / "d").string()));
  // It exists, but it is a regular file.
  EXPECT_FALSE(DirExists(outside));
  EXPECT_FALSE(DirExists(""));
}

TEST(StorageClear, EmptiesTheFolderWithoutFollowingLinks) {
  testkit::TempDir t("storage");
  t.write("cache/a.bin", std::string(10, 'a'));
  t.write("cache/sub/b.bin", std::string(5, 'b'));
  std::string keep = t.write("keep/k.bin", "kept");
  fs::create_directory_symlink(t / "keep", t / "cache/to-keep");
  fs::create_symlink(keep, t / "cache/k-link");

  auto r = ClearDir((t / "cache").string(), {});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Dir, (t / "cache").string());
  // 10 + 5 bytes; the two links are removed but add nothing to the figures.
  EXPECT_EQ(r->Bytes, 15);
  EXPECT_EQ(r->Files, 2);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_TRUE(fs::is_directory(t / "cache"));
  EXPECT_TRUE(fs::is_empty(t / "cache"));
  // The link to the folder went, the file behind it did not.
  EXPECT_EQ(testkit::read_file(keep), "kept");

  auto missing = ClearDir((t / "none").string(), {});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Dir, (t / "none").string());
  EXPECT_EQ(missing->Files, 0);

  std::string file = t.write("plain.txt", "x");
  // Only a missing target counts as cleared. A regular file cannot be opened as a folder, so it
  // gives an error.
  EXPECT_TRUE(ClearDir(file, {}).error().what().starts_with("读取待清理目录失败: open " + file + ": "));
}

TEST(StorageClear, AnUndeletableEntryIsCountedAndLeftOutOfTheFigures) {
  testkit::TempDir t("storage");
  t.write("cache/a.bin", std::string(10, 'a'));
  std::string locked = t.write("cache/held/locked.bin", std::string(7, 'l'));
  if (!set_immutable(locked, true)) GTEST_SKIP() << "no immutable flag here";
  auto r = ClearDir((t / "cache").string(), {});
  // Unlocked before the first assertion, since a failed one leaves the test at once and the
  // temporary folder could then not be removed.
  set_immutable(locked, false);
  ASSERT_TRUE(r) << r.error().what();
  // Failures are counted by direct entries of the target: "held" counts once for the locked file
  // inside it.
  EXPECT_EQ(r->Failed, 1);
  EXPECT_EQ(r->Files, 1);
  // 17 bytes before less 7 after; the locked file is still there in the second measurement.
  EXPECT_EQ(r->Bytes, 10);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_FALSE(fs::exists(t / "cache/a.bin"));
}

TEST(StorageClearOutputs, DeletesOnlyDatedVideosAndManifests) {
  testkit::TempDir t("storage");
  auto out = t / "videos";
  t.write("videos/2025/03/07/a-1.mp4", std::string(100, 'v'));
  t.write("videos/2025/03/07/a-1.timeline.json", std::string(10, 't'));
  t.write("videos/2025/03/07/notes.txt", "mine");
  t.write("videos/2025/03/08/b-2.mp4", std::string(50, 'v'));
  t.write("videos/2024/12/31/c.timeline.json", "{}");
  t.write("videos/holiday.mp4", "not dated");
  t.write("videos/misc/2025/01/01/x.mp4", "under a folder of the user's");
  t.write("videos/2025/readme.md", "kept");
  // Dated folders that never held a file are removed as well.
  fs::create_directories(out / "2023/01/02");

  auto r = ClearOutputFiles(out.string(), {});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Files, 4);
  // 100 + 10 + 50 bytes, and 2 for the "{}" manifest of 2024.
  EXPECT_EQ(r->Bytes, 162);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_EQ(testkit::read_file(out / "2025/03/07/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(out / "2025/03/07/a-1.mp4"));
  EXPECT_FALSE(fs::exists(out / "2025/03/08"));  // left empty: removed
  EXPECT_FALSE(fs::exists(out / "2024"));
  EXPECT_FALSE(fs::exists(out / "2023"));
  // This file keeps the 2025 folder in place, as a folder that is not empty cannot be removed.
  EXPECT_TRUE(fs::exists(out / "2025/readme.md"));
  EXPECT_TRUE(fs::exists(out / "holiday.mp4"));
  EXPECT_TRUE(fs::exists(out / "misc/2025/01/01/x.mp4"));

  // The outputs variant goes through the same target check before it deletes anything.
  EXPECT_EQ(ClearOutputFiles("/", {}).error().what(), "拒绝清理磁盘根目录: /");
}

}  // namespace
}  // namespace corvanta::storage
