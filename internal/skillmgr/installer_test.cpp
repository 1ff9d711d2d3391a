/*
 * Drives the installer with real zip files in a temporary folder of its own for each fixture test,
 * from single steps such as unpacking, finding the document and checking ids up to whole installs
 * from a local HTTP server. The later tests go through Manager and check what two installs at
 * once, or a process killed during the swap, leave in the skills folder. Failures are compared by
 * their exact text, and an empty string from errOf stands for success.
 */
#include "internal/skillmgr/installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/testing/testing.h"
#include "internal/skillmgr/manager.h"
#include "internal/skillmgr/testing.h"
#include "platform/http/testing.h"

namespace corvanta::skillmgr {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::writeZip;

std::string errOf(const auto& r) { return r ? "" : r.error().message(); }

// The closing "---" matters: the broken package further down is a document without it.
std::string doc(const std::string& name, const std::string& version = "1.0.0") {
  return "---\nname: " + name + "\nversion: " + version + "\n---\n# " + name + "\n";
}

class SkillInstall : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes running side by side out of each other's
  // folders.
  fs::path root = fs::path(::testing::TempDir()) / ("skillinst-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    // Clears what an earlier run that died before TearDown may have left under the same name.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string zip(const std::string& name, const std::vector<Entry>& entries) {
    std::string p = (root / name).string();
    EXPECT_TRUE(writeZip(p, entries));
    return p;
  }
};

TEST_F(SkillInstall, HostileEntryNamesAreRefusedAndWriteNothingOutside) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"../x", "技能包含越界路径: ../x"},       {"a/../../x", "技能包含越界路径: a/../../x"},
      {"..\\x", "技能包含越界路径: ..\\x"},     {"/abs", "技能包含非法绝对路径: /abs"},
      {"\\abs", "技能包含非法绝对路径: \\abs"}, {"C:\\x", "技能包含非法绝对路径: C:\\x"},
      {"C:/x", "技能包含非法绝对路径: C:/x"},
  };
  for (const auto& c : cases) {
    fs::path stage = root / "deep" / "stage";
    // Removes the parent as well as the stage, so a file that escaped in one case cannot affect
    // the next.
    fs::remove_all(root / "deep");
    // The harmless entry comes first and is unpacked before the bad name is met, so the refusal
    // has to work in the middle of a package too.
    std::string pkg = zip("p.zip", {{"ok.txt", "fine"}, {c.name, "evil"}});
    EXPECT_EQ(errOf(unzipTo(pkg, stage.string())), c.want) << c.name;
    // From deep/stage, both "../x" and "a/../../x" would land at deep/x; the check after it covers
    // one level higher.
    EXPECT_FALSE(fs::exists(root / "deep" / "x")) << c.name;
    EXPECT_FALSE(fs::exists(root / "x")) << c.name;
    // Nothing beside the stage, and the stage holds at most the harmless entry.
    for (const auto& e : fs::directory_iterator(root / "deep")) EXPECT_EQ(e.path().filename(), "stage") << c.name;
  }
  // Inner ".." that stays inside is fine, and "." is the stage itself.
  EXPECT_EQ(*safeJoin("/s", "a/../b\\c"), "/s/b/c");
  EXPECT_EQ(*safeJoin("/s", "./"), "/s");
}

TEST_F(SkillInstall, EntryCountLimitAndLinksSkipped) {
  std::vector<Entry> many;
  // Exactly the limit, f0 to f4999, which must pass; the one entry added below makes 5001.
  for (int i = 0; i < 5000; ++i) many.push_back({"f" + std::to_string(i) + ".txt", "x"});
  EXPECT_EQ(errOf(unzipTo(zip("5000.zip", many), (root / "s1").string())), "");
  EXPECT_TRUE(fs::exists(root / "s1" / "f4999.txt"));
  many.push_back({"one-more.txt", "x"});
  EXPECT_EQ(errOf(unzipTo(zip("5001.zip", many), (root / "s2").string())), "技能包内文件数超过 5000 上限");
  // The count is refused before the stage is created, so not even an empty folder appears.
  EXPECT_FALSE(fs::exists(root / "s2"));

  std::string pkg =
      zip("link.zip", {{"skill.md", doc("a")}, {"evil", "/etc/passwd", S_IFLNK | 0777}, {"d/", "", S_IFDIR | 0755}});
  // The link entry is skipped without failing the package, and the entries around it are still
  // unpacked.
  EXPECT_EQ(errOf(unzipTo(pkg, (root / "s3").string())), "");
  // Asks about the link itself: a plain exists would follow it, and would also say no for a link
  // whose target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "s3" / "evil")));
  EXPECT_TRUE(fs::is_directory(root / "s3" / "d"));
}

TEST_F(SkillInstall, LocatesTheDocumentThroughSingleFolders) {
  auto stageWith = [&](const std::string& name, const std::vector<Entry>& entries) {
    std::string stage = (root / name).string();
    EXPECT_EQ(errOf(unzipTo(zip(name + ".zip", entries), stage)), "");
    return stage;
  };
  // The stage, a, a/b and a/b/c are the four folders looked at, so this is the deepest place that
  // works; the next case lies one folder deeper and fails.
  std::string s = stageWith("three", {{"a/b/c/SKILL.md", doc("x")}});
  EXPECT_EQ(*locateSkillRoot(s), s + "/a/b/c");
  s = stageWith("four", {{"a/b/c/d/skill.md", doc("x")}});
  EXPECT_EQ(errOf(locateSkillRoot(s)), "技能包内缺少 skill.md，不是有效的技能包");
  s = stageWith("rootwins", {{"skill.md", doc("x")}, {"a/1.txt", ""}, {"b/2.txt", ""}});
  EXPECT_EQ(*locateSkillRoot(s), s);
  // Both folders hold a document, but with two to choose from the search stops rather than pick
  // one.
  s = stageWith("two", {{"a/skill.md", doc("x")}, {"b/skill.md", doc("y")}});
  EXPECT_FALSE(locateSkillRoot(s));
}

// The texts also pin the order of the checks: "c:x" begins with a drive and fails as a path, while
// "ab:c" gets as far as the character check. An empty text marks an id that is accepted.
TEST(SkillInstallID, Table) {
  struct Case {
    std::string id, want;
  } cases[] = {
      {"  ", "技能标识为空"},
      {"a/b", "技能标识含非法路径字符: a/b"},
      {"a\\b", "技能标识含非法路径字符: a\\b"},
      {"a*b", "技能标识含非法字符: a*b"},
      {"ab:c", "技能标识含非法字符: ab:c"},
      {"c:x", "技能标识含非法路径字符: c:x"},
      {".", "技能标识不可用作目录名: ."},
      {"..", "技能标识不可用作目录名: .."},
      {".hidden", "技能标识不可用作目录名: .hidden"},
      {"_x", "技能标识不可用作目录名: _x"},
      {"auto-subtitle", ""},
      {"字幕", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errOf(validateSkillID(c.id)), c.want) << c.id;
}

// A package server: each path answers with the bytes of a zip file or a status.
struct Packages {
  // Declared before the server, so it is built earlier and destroyed later than the handler that
  // reads it. The handler holds `this`, so a Packages object must stay where it was made, and the
  // tests fill the map before their first request.
  std::map<std::string, std::string> bodies;
  http::testing::TestServer server{[this](const http::testing::SeenRequest& r) {
    auto it = bodies.find(r.target);
    if (it == bodies.end()) return http::testing::Reply{404, {}, "no"};
    return http::testing::Reply{200, {}, it->second};
  }};
};

TEST_F(SkillInstall, InstallReplacesAndKeepsOldVersionOnBrokenPackage) {
  Packages pk;
  pk.bodies["/v1.zip"] = ::corvanta::testkit::read_file(
      zip("v1.zip", {{"pkg/skill.md", doc("demo", "1.0.0")}, {"pkg/run.sh", "echo hi"}}));
  // This document lies at the top of the package, so the stage itself is moved into place; in v1
  // it was the folder "pkg".
  pk.bodies["/v2.zip"] = ::corvanta::testkit::read_file(zip("v2.zip", {{"SKILL.md", doc("demo", "2.0.0")}}));
  pk.bodies["/broken.zip"] = ::corvanta::testkit::read_file(zip("b.zip", {{"skill.md", "---\nname: demo\n"}}));
  pk.bodies["/empty"] = "";
  std::string dir = (root / "skills").string();
  auto s = Install(Context::background(), dir, "demo", pk.server.url("/v1.zip"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Path, dir + "/demo");
  EXPECT_TRUE(fs::exists(root / "skills" / "demo" / "run.sh"));

  s = Install(Context::background(), dir, "demo", pk.server.url("/v2.zip"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version, "2.0.0");
  // The folder is replaced as a whole and not merged, so a file found only in version 1 is gone.
  EXPECT_FALSE(fs::exists(root / "skills" / "demo" / "run.sh"));

  EXPECT_EQ(errOf(Install(Context::background(), dir, "demo", pk.server.url("/broken.zip"))),
            "技能已解压但解析失败: 技能文档前置元数据块未闭合");
  // Parsing failed before the swap, so version 2.0.0 was never moved.
  EXPECT_EQ(ParseSkillFile("demo", dir + "/demo")->Version, "2.0.0");

  EXPECT_EQ(errOf(Install(Context::background(), dir, "demo", pk.server.url("/missing"))), "下载技能包失败: HTTP 404");
  EXPECT_EQ(errOf(Install(Context::background(), dir, "demo", pk.server.url("/empty"))), "技能包内容为空");
  EXPECT_EQ(errOf(Install(Context::background(), dir, "demo", " ")), "技能包下载地址为空");
  // Only the installed skill is left: no scratch folder, no backup.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"demo"});
}

TEST_F(SkillInstall, ConcurrentInstallsOfOneIdLeaveAnIntactFolder) {
  Packages pk;
  std::vector<Entry> files;
  // 200 files and the document make the 201 entries counted below. Their number and size give the
  // two installs time to overlap.
  for (int i = 0; i < 200; ++i) files.push_back({"f" + std::to_string(i) + ".txt", std::string(2000, 'a' + i % 26)});
  files.push_back({"skill.md", doc("same")});
  pk.bodies["/a.zip"] = ::corvanta::testkit::read_file(zip("a.zip", files));
  std::string dir = (root / "skills").string();
  fs::create_directories(dir);
  auto made = Manager::New(dir);
  ASSERT_FALSE(made.error);
  // The first round starts without an installed skill; the later ones replace an existing folder,
  // so the backup path runs as well.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::optional<Error>> errs(2);
    {
      // The inner scope ends by joining both threads, so `errs` is read only after they finish.
      // Each thread writes its own slot and needs no lock.
      std::vector<std::jthread> ts;
      for (int i = 0; i < 2; ++i)
        ts.emplace_back([&, i] {
          auto r = made.manager->Install(Context::background(), dir, "same", pk.server.url("/a.zip"));
          if (!r) errs[i] = r.error();
        });
    }
    for (const auto& e : errs) EXPECT_FALSE(e) << e->message();
    size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "skills" / "same")) ++count;
    // A lower count would mean a folder missing some of its files.
    EXPECT_EQ(count, 201u);
    EXPECT_FALSE(fs::exists(root / "skills" / ".same.bak"));
  }
  ASSERT_EQ(made.manager->List().size(), 1u);
}

// Hidden names a test expects gone: scratch folders and backups.
std::vector<std::string> hiddenNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

TEST_F(SkillInstall, SkillKilledInTheSwapComesBackAtTheNextStart) {
  fs::path dir = root / "skills";
  // The installed version was moved aside and the new one not yet moved in.
  ::corvanta::testkit::write_file(dir / ".good.bak" / "skill.md", doc("good", "1.0.0"));
  ::corvanta::testkit::write_file(dir / ".good.install-0123456789abcdef" / "stage" / "skill.md", doc("good", "2.0.0"));
  // The new version is in and the backup not yet deleted.
  ::corvanta::testkit::write_file(dir / "done" / "skill.md", doc("done", "2.0.0"));
  ::corvanta::testkit::write_file(dir / ".done.bak" / "skill.md", doc("done", "1.0.0"));
  ::corvanta::testkit::write_file(dir / ".done.install-fedcba9876543210" / "package.zip", "PK");
  // Hidden folders of the user's own stay.
  ::corvanta::testkit::write_file(dir / ".cache" / "x", "x");

  // The leftovers must be settled by the time New returns, since the skills are asked for right
  // after it.
  auto made = Manager::New(dir.string());
  ASSERT_FALSE(made.error);
  auto good = made.manager->Get("good");
  ASSERT_TRUE(good);
  // The old version comes back although 2.0.0 lay complete in the scratch folder: an interrupted
  // install is undone, not finished.
  EXPECT_EQ(good->Version, "1.0.0");
  ASSERT_TRUE(made.manager->Get("done"));
  EXPECT_EQ(made.manager->Get("done")->Version, "2.0.0");
  // ".cache" has neither the backup nor the scratch form, so recovery passes it by.
  EXPECT_EQ(hiddenNames(dir), std::vector<std::string>{".cache"});
}

TEST_F(SkillInstall, KillDuringTheSwapLeavesTheOldOrTheNewVersion) {
  fs::path dir = root / "skills";
  ::corvanta::testkit::write_file(dir / "good" / "skill.md", doc("good", "1.0.0"));
  // The fixed seed gives the same delays on each run, from 0 to 3999 microseconds, though where a
  // kill lands still depends on timing.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Each child installs version 2, 3, ... the way Install does: a scratch folder, the swap,
    // the scratch folder removed.
    ASSERT_TRUE(::corvanta::testkit::KillWhileWriting(
        [&](int i) {
          // Zeros pad the number to the 16 digits recovery looks for: 12 becomes fourteen zeros
          // and "12". With any other length the folder would not be recognised and would stay.
          fs::path scratch =
              dir / (".good.install-" + std::string(16 - std::to_string(i).size(), '0') + std::to_string(i));
          ::corvanta::testkit::write_file(scratch / "stage" / "skill.md", doc("good", std::to_string(i + 2) + ".0.0"));
          for (int f = 0; f < 20; ++f)
            ::corvanta::testkit::write_file(scratch / "stage" / ("f" + std::to_string(f)), std::string(4096, 'x'));
          (void)swapIn((scratch / "stage").string(), (dir / "good").string());
          std::error_code ec;
          fs::remove_all(scratch, ec);
        },
        std::chrono::microseconds(rng() % 4000)));
    // Loading settles what the killed child left, so each round starts from a clean folder. Which
    // version survived is left open; the skill only has to be there, with no hidden folders beside
    // it.
    auto made = Manager::New(dir.string());
    ASSERT_TRUE(made.manager->Get("good")) << "round " << round;
    EXPECT_TRUE(hiddenNames(dir).empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace corvanta::skillmgr
