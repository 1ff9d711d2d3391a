/*
 * Checks the path helpers, the two file writers and the errno texts against the results Go's
 * library gives for the same input. The lexical cases are pure string work, while the others run
 * in a testkit::TempDir and look at the real file system with stat, lstat and a directory listing.
 * ASSERT is used where later lines depend on the result, EXPECT elsewhere. Error texts are
 * compared word for word, so a change of wording in syserr or check_path_text shows up here.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/testing/testing.h"

namespace corvanta {
namespace {

TEST(FilePath, LexicalFunctionsLikeGo) {
  struct Case {
    std::string in, clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a/b/../c", "a/c", "a/b/..", "c"},  // Dir cleans only what comes before the last "/"
      {"/../../etc//x/", "/etc/x", "/etc/x", "x"},
      {"../a/..", "..", "../a", ".."},
      {"./a/./b/", "a/b", "a/b", "b"},
      {"//a", "/a", "/", "a"},
      {"a", "a", ".", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filepath::clean(c.in), c.clean) << c.in;
    // The dir column holds the raw text before the last slash, and cleaning it gives the expected
    // value: for "a/b/../c" that is "a/b/..", which cleans to "a".
    EXPECT_EQ(filepath::dir(c.in), filepath::clean(c.dir)) << c.in;
    EXPECT_EQ(filepath::base(c.in), c.base) << c.in;
  }
  // Empty elements are skipped and the joined text is cleaned, so a/../b/c/ collapses to b/c.
  EXPECT_EQ(filepath::join({"a", "", "../b", "c/"}), "b/c");
  // With nothing to join the result stays empty, unlike clean(""), which gives ".".
  EXPECT_EQ(filepath::join({"", ""}), "");
  EXPECT_EQ(filepath::join({"/x", "y"}), "/x/y");

  char wd[PATH_MAX];
  ASSERT_NE(::getcwd(wd, sizeof wd), nullptr);
  // A relative path is put after the working directory and then cleaned, so the "a/.." part
  // disappears.
  EXPECT_EQ(*filepath::abs("a/../b"), std::string(wd) + "/b");
  EXPECT_EQ(*filepath::abs("/x/./y"), "/x/y");
}

TEST(FilePath, ControlCharactersInAPathAreSpotted) {
  EXPECT_FALSE(filepath::has_control_char("/home/a b/音频 1.mp3"));
  // The explicit length of 8 keeps the NUL and the b after it; a plain literal would end at the
  // NUL.
  EXPECT_TRUE(filepath::has_control_char(std::string("/tmp/a\0b", 8)));
  EXPECT_TRUE(filepath::has_control_char("/tmp/a\nb"));
  EXPECT_TRUE(filepath::has_control_char("/tmp/a\x7f"));
}

TEST(FilePath, MkdirAllMakesParentsAndNamesWhatIsInTheWay) {
  testkit::TempDir dir("filepath-test");
  const std::string deep = dir.str() + "/a/b/c/";
  ASSERT_TRUE(filepath::mkdir_all(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  struct stat st {};
  // Looks at a parent rather than the last folder, since the mode has to reach the intermediate
  // folders too.
  ASSERT_EQ(::stat((dir.str() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(filepath::mkdir_all(deep, 0700));  // already there
  // "x/../y" with x missing: the parent "x/.." is made through x, as Go's MkdirAll does.
  EXPECT_TRUE(filepath::mkdir_all(dir.str() + "/x/../y", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "y"));

  testkit::write_file(dir / "file", "f");
  auto under_file = filepath::mkdir_all(dir.str() + "/file/sub", 0755);
  ASSERT_FALSE(under_file);
  // The message names the component that is in the way, not the longer path that was asked for.
  EXPECT_EQ(under_file.error().what(), "mkdir " + dir.str() + "/file: not a directory");
  EXPECT_EQ(syserr::error_errno(under_file.error()), ENOTDIR);
}

TEST(FilePath, WriteFileReplacesContentKeepsModeAndNamesFailures) {
  testkit::TempDir dir("filepath-test");
  const std::string file = dir.str() + "/f";
  ASSERT_TRUE(filepath::write_file(file, "first, longer", 0600));
  ::chmod(file.c_str(), 0640);
  // The 0600 here must not apply, because the file exists with 0640. The new text is also shorter
  // than the old one, so a missing truncation would leave old bytes at the end.
  ASSERT_TRUE(filepath::write_file(file, "second", 0600));
  EXPECT_EQ(testkit::read_file(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto missing = filepath::write_file(dir.str() + "/none/f", "x", 0644);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "open " + dir.str() + "/none/f: no such file or directory");
}

TEST(SysErr, GoTexts) {
  EXPECT_EQ(syserr::errno_text(ENOENT), "no such file or directory");
  EXPECT_EQ(syserr::errno_text(EACCES), "permission denied");
  EXPECT_EQ(syserr::errno_text(EIO), "input/output error");
  EXPECT_EQ(syserr::errno_text(EDOTDOT), "RFS specific error");  // an acronym keeps its capitals
  // A number the system has no text for still gives a usable message.
  EXPECT_EQ(syserr::errno_text(9999), "errno 9999");

  Error open = syserr::path_error("open", "/a b/c", ENOENT);
  EXPECT_EQ(open.what(), "open /a b/c: no such file or directory");
  EXPECT_EQ(syserr::link_error("rename", "/a", "/b", EXDEV).what(), "rename /a /b: invalid cross-device link");
  EXPECT_EQ(syserr::syscall_error("getwd", ENOENT).what(), "getwd: no such file or directory");
  // The errno stays reachable through wrapping.
  EXPECT_EQ(syserr::error_errno(errorf("打开失败: %w", open)), ENOENT);
  // An error that carries no errno reports 0, so callers can test for a specific code without
  // checking first.
  EXPECT_EQ(syserr::error_errno(Error("plain")), 0);
}

}  // namespace
TEST(FilePath, WriteFileAtomicReplacesWholeWithTheFinalModeAndFollowsLinks) {
  testkit::TempDir dir("filepath-atomic");
  const std::string file = dir.str() + "/credential";
  ASSERT_TRUE(filepath::write_file_atomic(file, "first, longer", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The requested mode is masked with the old one: 0644 & 0600 is 0600, so a rewrite can't open a
  // private file to others.
  ASSERT_TRUE(filepath::write_file_atomic(file, "second", 0644));
  EXPECT_EQ(testkit::read_file(file), "second");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "never looser than the file it replaces";

  // A link stays a link; its target gets the new text.
  const std::string target = dir.str() + "/real.json";
  ASSERT_TRUE(filepath::write_file_atomic(target, "a", 0644));
  // The link text is relative, so it has to be resolved against the link's own folder and not the
  // working directory.
  ASSERT_EQ(::symlink("real.json", (dir.str() + "/link.json").c_str()), 0);
  ASSERT_TRUE(filepath::write_file_atomic(dir.str() + "/link.json", "b", 0644));
  EXPECT_EQ(testkit::read_file(target), "b");
  struct stat lst {};
  // lstat looks at the link itself; stat would follow it and hide that a rename had replaced it.
  ASSERT_EQ(::lstat((dir.str() + "/link.json").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));

  auto missing = filepath::write_file_atomic(dir.str() + "/none/f", "x", 0644);
  ASSERT_FALSE(missing);
  // The temporary name has a random part, so the test compares just the beginning, up to the dot
  // after "f".
  EXPECT_EQ(std::string(missing.error().what()).rfind("open " + dir.str() + "/none/f.", 0), 0u)
      << missing.error().what();

  // Only temporaries of this file are leftovers; nothing else in the folder is touched.
  for (const char* name :
       {"credential.0123456789ab.tmp", "credential.tmp", "other.0123456789ab.tmp", "credential.0123456789AB.tmp"})
    testkit::write_file(dir / name, "x");
  // Of the four names just one matches the name, a dot, 12 lower-case hex digits and ".tmp". The
  // others differ in length, in file name or by upper-case digits.
  filepath::remove_atomic_leftovers(file);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"credential", "credential.0123456789AB.tmp", "credential.tmp", "link.json",
                                            "other.0123456789ab.tmp", "real.json"}));
}

TEST(FilePath, ControlCharactersInPaths) {
  for (std::string_view bad : {std::string_view("a\0b", 3), std::string_view("a\nb"), std::string_view("\x1b[2J"),
                               std::string_view("a\x7f"), std::string_view("tab\there")}) {
    EXPECT_TRUE(filepath::has_control_char(bad)) << bad;
    EXPECT_FALSE(filepath::check_path_text(bad));
  }
  // The C1 controls (U+0080–U+009F) and the line and paragraph separators (U+2028, U+2029)
  // break a name as a line break does.
  for (std::string_view bad : {"a\u0080b", "a\u0085b.png", "\u009f", "x\u2028y", "x\u2029"}) {
    EXPECT_TRUE(filepath::has_control_char(bad)) << bad;
    EXPECT_FALSE(filepath::check_path_text(bad));
  }
  // Their neighbours are ordinary characters, and a byte that is no UTF-8 (a name from an
  // older system) is no control character.
  for (std::string_view ok :
       {"", "/home/u/视频 素材/a%00b.mp4", "C:\\x\\y.png", "a\u00a0b", "a\u2027b", "caf\xe9", "a\x85z", "\xe2\x80"}) {
    // A lone byte 0x85 is not U+0085, which UTF-8 writes as C2 85, and E2 80 is merely the cut-off
    // start of U+2028. "%00" is plain text here because nothing decodes it.
    EXPECT_FALSE(filepath::has_control_char(ok)) << ok;
    EXPECT_TRUE(filepath::check_path_text(ok));
  }
  // The message shows the offending character as an escape, so the error text itself contains no
  // control character.
  EXPECT_EQ(filepath::check_path_text(std::string_view("a\0b", 3)).error().what(), "路径包含非法控制字符: \"a\\x00b\"");
  EXPECT_EQ(filepath::check_path_text("a\u0085b").error().what(), "路径包含非法控制字符: \"a\\u0085b\"");
  EXPECT_EQ(filepath::check_path_text("a\u2028b").error().what(), "路径包含非法控制字符: \"a\\u2028b\"");
}

}  // namespace corvanta
