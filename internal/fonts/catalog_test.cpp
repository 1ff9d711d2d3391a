/*
 * Tests the catalogue against real folders of small generated fonts. The fixture gives each test a
 * temporary folder, points the environment variable at it and captures log lines, then undoes this
 * afterwards. Since the cache and the parse counter belong to the whole process, tests compare
 * counter differences rather than absolute values, and rely on new paths or modification times to
 * force a fresh parse.
 */
#include "internal/fonts/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/log.h"
#include "internal/fonts/testing.h"

namespace corvanta::fonts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::mutex logMu;
std::vector<std::string> logLines;
void captureLog(std::string_view line) {
  std::lock_guard lock(logMu);
  logLines.emplace_back(line);
}

// The head value of 1000 and the OS/2 pair 1000 and 200 give a line height of 1200 and an em ratio
// of 1000 / 1200. An empty family leaves the name table out, so the parser falls back to the file
// name.
std::string fontBytes(const std::string& family) {
  Builder b;
  b.add("head", head(1000)).add("OS/2", os2(1000, 200));
  if (!family.empty()) b.add("name", name({win(1, 0x0409, family)}));
  return b.build();
}

class FontCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvanta-fonts-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so tmpl holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fonts_ = root_ / "fonts";
    fs::create_directory(fonts_);
    use(fonts_.string());
    log::set_sink(captureLog);
  }
  void TearDown() override {
    log::set_sink(nullptr);
    ::unsetenv("CORVANTA_FONTS_DIR");
    // One test takes the folder's permissions away; they must return before remove_all can delete
    // what is inside.
    fs::permissions(fonts_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  void use(const std::string& dir) { ::setenv("CORVANTA_FONTS_DIR", dir.c_str(), 1); }
  // Adding a file changes the folder's stamp, so the next List call parses the whole folder again.
  void put(const std::string& file, const std::string& family = "") {
    std::ofstream((fonts_ / file).string(), std::ios::binary) << fontBytes(family);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto list = List();
    for (const auto& f : list.value()) out.push_back(f.Name);
    return out;
  }
  fs::path root_, fonts_;
};

TEST_F(FontCatalog, FolderRule) {
  fs::create_directories(root_ / "prog/assets/fonts");
  fs::create_directories(root_ / "work/assets/fonts");
  fs::create_directories(root_ / "bare");
  const std::string prog = (root_ / "prog").string(), work = (root_ / "work").string();
  EXPECT_EQ(dirFrom("", prog, work), prog + "/assets/fonts");
  // Blanks count as an unset variable, and "bare" has no assets/fonts below it, so the search
  // moves on to the working folder.
  EXPECT_EQ(dirFrom("  ", (root_ / "bare").string(), work), work + "/assets/fonts");
  EXPECT_EQ(dirFrom("", "", work), work + "/assets/fonts");
  EXPECT_EQ(dirFrom("", (root_ / "bare").string(), (root_ / "bare").string()), "");
  // The variable wins, made absolute, whether it exists or not.
  EXPECT_EQ(dirFrom(" /no/such/fonts ", prog, work), "/no/such/fonts");
  EXPECT_EQ(dirFrom("rel/fonts", prog, work), fs::current_path().string() + "/rel/fonts");

  // A configured folder that does not exist: no catalogue, no error.
  use((root_ / "missing").string());
  EXPECT_EQ(Dir(), (root_ / "missing").string());
  // The missing folder makes opendir fail with ENOENT, which becomes an empty optional inside a
  // successful result.
  auto nil = ListOrNil();
  ASSERT_TRUE(nil);
  EXPECT_FALSE(nil->has_value());
  EXPECT_TRUE(List().value().empty());
  EXPECT_FALSE(Resolve("x").has_value());
  EXPECT_FALSE(Default().has_value());
  // A folder without fonts: an empty list, not none.
  use(fonts_.string());
  nil = ListOrNil();
  ASSERT_TRUE(nil && nil->has_value());
  EXPECT_TRUE((*nil)->empty());
}

TEST_F(FontCatalog, ListsFontFilesSortedAndSkipsBrokenOnes) {
  put("a.TTF", "Alpha Sans");
  put("b.otf");
  put("Zeta.ttf", "Zeta");
  put("alpha2.ttf", "Alpha Two");
  std::ofstream((fonts_ / "c.ttc").string()) << "ttcf";
  std::ofstream((fonts_ / "d.txt").string()) << "text";
  // At 44 bytes the file is long enough for the 12-byte header read, so it is the "ttcf" tag that
  // gets it rejected.
  std::ofstream((fonts_ / "coll.ttf").string(), std::ios::binary) << "ttcf" << std::string(40, '\0');
  // A folder with a font extension is passed over before parsing and does not count as a
  // candidate.
  fs::create_directory(fonts_ / "sub.ttf");
  uint64_t before = parsedFileCount();
  auto list = List().value();
  // Five candidates parsed: a, b, Zeta, alpha2 and the collection named .ttf.
  EXPECT_EQ(parsedFileCount() - before, 5u);
  // Plain byte order would put "Zeta" first, as capitals sort before small letters. This second
  // listing comes from the cache.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "alpha2", "b", "Zeta"}));
  EXPECT_EQ(list[0].Family, "Alpha Sans");
  EXPECT_EQ(list[0].Path, (fonts_ / "a.TTF").string());
  EXPECT_NEAR(list[0].EmRatio, 1000.0 / 1200, 1e-9);
  EXPECT_EQ(list[2].Family, "b");
  // Taken after the last List call: captureLog locks the same mutex, so a warning logged while it
  // is held would block the test.
  std::lock_guard lock(logMu);
  // Two listings were made but the broken file was logged once, since the second did not parse.
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("[字体] 解析失败，已跳过: coll.ttf: 暂不支持 TTC 字体集合"), std::string::npos)
      << logLines[0];
  // The inset follows from the estimated ink top: (1000 - 840) / 1200 = 0.1333, as the font has no
  // glyph tables to measure.
  EXPECT_EQ(json::marshal(list[0]).value(),
            R"({"name":"a","family":"Alpha Sans","path":")" + list[0].Path +
                R"(","emRatio":0.8333333333333334,"textTopInset":0.13333333333333333})");
}

TEST_F(FontCatalog, ParsesOnlyWhenTheFolderChanges) {
  put("one.ttf", "One");
  put("two.ttf", "Two");
  uint64_t start = parsedFileCount();
  auto first = List().value();
  auto second = List().value();
  // The first call parses both files and the second none.
  EXPECT_EQ(parsedFileCount() - start, 2u);
  EXPECT_EQ(first.size(), second.size());
  // Callers get copies.
  first[0].Family = "changed";
  EXPECT_EQ(List().value()[0].Family, "One");
  EXPECT_EQ(parsedFileCount() - start, 2u);

  // A new modification time of one file reparses the folder.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  // UTIME_OMIT leaves the access time alone; just the modification time moves, which is what the
  // stamp records.
  ASSERT_EQ(::utimensat(AT_FDCWD, (fonts_ / "one.ttf").c_str(), times, 0), 0);
  List().value();
  // One changed file costs a parse of both, so the count goes from 2 to 4.
  EXPECT_EQ(parsedFileCount() - start, 4u);
  // A removed file is gone from the next list.
  fs::remove(fonts_ / "two.ttf");
  EXPECT_EQ(names(), std::vector<std::string>{"one"});
}

TEST_F(FontCatalog, UnreadableFolderIsAnError) {
  put("one.ttf", "One");
  // A regular file used as the folder fails with ENOTDIR rather than ENOENT, so it is reported
  // instead of being taken for "no folder".
  use((fonts_ / "one.ttf").string());
  auto file = List();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "open " + (fonts_ / "one.ttf").string() + ": not a directory");
  EXPECT_FALSE(Resolve("One").has_value());
  use(fonts_.string());
  // Permission bits do not stop root, so the rest of the test could not see the failure it
  // expects.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::permissions(fonts_, fs::perms::owner_all, fs::perm_options::remove);
  auto r = List();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + fonts_.string() + ": permission denied");
  EXPECT_FALSE(Lookup("One").has_value());
  EXPECT_FALSE(Default().has_value());
}

TEST_F(FontCatalog, LookupResolveAndDefault) {
  put("SourceHanSans.otf", "思源黑体");
  put("Arial.ttf", "Arial");
  // This family equals another file's name except for case, which sets up the precedence checks
  // below.
  put("Other.ttf", "sourcehansans");
  EXPECT_EQ(Lookup("思源黑体")->Name, "SourceHanSans");
  EXPECT_EQ(Lookup(" Arial ")->Name, "Arial");
  // Exact matches first (here the family of Other), then without regard to case.
  EXPECT_EQ(Lookup("sourcehansans")->Name, "Other");
  // Nothing matches exactly, so the second pass takes the first hit in list order: Arial, Other,
  // SourceHanSans.
  EXPECT_EQ(Lookup("SOURCEHANSANS")->Name, "Other");
  EXPECT_EQ(Lookup("ARIAL")->Name, "Arial");
  EXPECT_FALSE(Lookup("").has_value());
  EXPECT_FALSE(Lookup("Nope").has_value());
  // No default name present: the first font of the list.
  EXPECT_EQ(Default()->Name, "Arial");
  EXPECT_EQ(Resolve("")->Name, "Arial");
  EXPECT_EQ(Resolve("Nope")->Name, "Arial");

  put("AlibabaPuHuiTi-3-85-Bold.ttf", "Bold Family");
  // The name matches by prefix, which beats the first font in the list.
  EXPECT_EQ(Default()->Name, "AlibabaPuHuiTi-3-85-Bold");
  put("Zen.ttf", "阿里巴巴普惠体 3.0 55 Regular");
  // The exact family wins over the prefix match, although "Zen" sorts last.
  EXPECT_EQ(Default()->Name, "Zen");
  EXPECT_EQ(Resolve("none")->Name, "Zen");

  EXPECT_TRUE(BoldAlias(" Source-Bold \t"));
  EXPECT_FALSE(BoldAlias("source bold"));
}

// The fonts the build places beside the program, with their Chinese family names.
TEST_F(FontCatalog, InstalledFonts) {
  use(CORVANTA_PROGRAM_FONTS_DIR);
  auto list = List().value();
  std::map<std::string, std::string> families;
  for (const auto& f : list) families[f.Name] = f.Family;
  EXPECT_EQ(families["LXGWWenKai-Regular"], "霞鹜文楷");
  EXPECT_EQ(families["LXGWWenKai-Bold"], "霞鹜文楷");
  EXPECT_EQ(families["DroidSansFallbackFull"], "Droid Sans Fallback");
  EXPECT_EQ(families["DejaVuSans"], "DejaVu Sans");
  // Both weights share one family, so the one that sorts first is returned: "Bold" comes before
  // "Regular".
  EXPECT_EQ(Lookup("霞鹜文楷")->Name, "LXGWWenKai-Bold");
  uint64_t before = parsedFileCount();
  EXPECT_EQ(List().value().size(), list.size());
  EXPECT_EQ(parsedFileCount(), before);
}

}  // namespace
}  // namespace corvanta::fonts
