/*
 * Checks the document parser and the manager against real folders built under the test temp
 * directory. The fixture gives each test an empty root and removes it afterwards; the tests write
 * skill folders there, load them and compare records and error texts. The process-wide manager has
 * a test of its own outside the fixture, since its state lasts for the whole process.
 */
#include "internal/skillmgr/manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.h"

namespace corvanta::skillmgr {
namespace {

namespace fs = std::filesystem;
using ::corvanta::testkit::write_file;

class SkillManager : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes that run at the same time out of each
  // other's folders.
  fs::path root = fs::path(::testing::TempDir()) / ("skillmgr-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(SkillManager, ParsesTheDocumentAsTheManagerReadsIt) {
  // One document covers several parser rules: CRLF ends, a comment line, keys in mixed case,
  // quotes kept as plain text, an empty version that leaves the default, an unknown key, and a
  // body line that looks like metadata but comes after the closing marker.
  write_file(
      root / "a" / "SKILL.md",
      "---\r\n# comment\nName: \"Quoted\"\nDESCRIPTION: 说明\nversion:\nencrypted: TRUE\nname2: x\n---\nname: body\n");
  auto s = ParseSkillFile("a", (root / "a").string());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "\"Quoted\"");
  EXPECT_EQ(s->Description, "说明");
  EXPECT_EQ(s->Version, "1.0.0");
  EXPECT_TRUE(s->Encrypted);
  EXPECT_EQ(
      *s->Content(),
      "---\n# comment\nName: \"Quoted\"\nDESCRIPTION: 说明\nversion:\nencrypted: TRUE\nname2: x\n---\nname: body\n");

  // Without an opening marker nothing is read as metadata, so the name falls back to the id; the
  // last line gains the newline it lacked.
  write_file(root / "b" / "skill.md", "no front matter\nname: x");
  s = ParseSkillFile("b", (root / "b").string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "b");
  EXPECT_EQ(*s->Content(), "no front matter\nname: x\n");

  struct Bad {
    std::string text, want;
  } bad[] = {
      {"---\nname: x\n", "技能文档前置元数据块未闭合"},
      {std::string(65536, 'x'), "读取技能文档失败: bufio.Scanner: token too long"},
  };
  for (const auto& b : bad) {
    write_file(root / "c" / "skill.md", b.text);
    auto r = ParseSkillFile("c", (root / "c").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.want);
  }
  // The line limit counts the newline: 65535 bytes plus one make exactly 65536 and pass, while the
  // 65536 bytes above are one too many.
  write_file(root / "c" / "skill.md", std::string(65535, 'x') + "\n");
  EXPECT_TRUE(ParseSkillFile("c", (root / "c").string()));
  EXPECT_TRUE(ParseSkillFile("none", (root / "none").string()).error().message().starts_with("打开技能文档失败: "));
}

TEST_F(SkillManager, LoadsVisibleFoldersAndReloads) {
  write_file(root / "one" / "skill.md", "---\nname: 一\n---\n");
  // The front matter is never closed, so this folder fails to parse and is skipped without failing
  // the load.
  write_file(root / "bad" / "skill.md", "---\nname: broken\n");
  write_file(root / ".one.bak" / "skill.md", "x");
  write_file(root / "_draft" / "skill.md", "x");
  write_file(root / "file.md", "x");
  fs::create_directory_symlink(root / "one", root / "link");
  auto made = Manager::New(root.string());
  ASSERT_FALSE(made.error);
  auto list = made.manager->List();
  // Just "one" is left: the others are a broken document, two hidden names, a plain file and a
  // link.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Name, "一");
  EXPECT_EQ(made.manager->GetContent("none").error().message(), "技能不存在: none");

  write_file(root / "one" / "skill.md", "---\nname: 改过\n---\n");
  ASSERT_TRUE(made.manager->Reload(root.string()));
  EXPECT_EQ(made.manager->Get("one")->Name, "改过");
  // A reload of a folder that cannot be opened must leave the earlier record listed.
  auto failed = made.manager->Reload((root / "missing").string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("读取技能目录失败: "));
  EXPECT_EQ(made.manager->List().size(), 1u);
}

TEST_F(SkillManager, FailedFirstLoadStillGivesAUsableManager) {
  auto made = Manager::New((root / "later").string());
  ASSERT_TRUE(made.error);
  EXPECT_TRUE(made.error->message().starts_with("加载技能失败: 读取技能目录失败: "));
  ASSERT_TRUE(made.manager);
  EXPECT_TRUE(made.manager->List().empty());
  // The folder comes into being after the failed load, and a reload is enough to fill the same
  // manager.
  write_file(root / "later" / "x" / "skill.md", "hi\n");
  ASSERT_TRUE(made.manager->Reload((root / "later").string()));
  EXPECT_EQ(made.manager->List().size(), 1u);
}

TEST_F(SkillManager, JsonFormOfARecord) {
  write_file(root / "x" / "skill.md", "---\nname: n\ndescription: d\nversion: 2\n---\n");
  auto made = Manager::New(root.string());
  auto text = json::marshal(*made.manager->Get("x"));
  ASSERT_TRUE(text);
  // Only the start of the text is compared, because the load time that follows differs on each
  // run.
  EXPECT_TRUE(text->starts_with("{\"id\":\"x\",\"name\":\"n\",\"description\":\"d\",\"version\":\"2\",\"path\":\"" +
                                (root / "x").string() + "\",\"encrypted\":false,\"loaded_at\":\""))
      << *text;
}

}  // namespace
}  // namespace corvanta::skillmgr

namespace corvanta::skillmgr {
namespace {

// Shared keeps its state in function statics, so the failing first call and the later ones have to
// be checked in one test, in this order.
TEST(SkillManagerShared, OnlyTheFirstCallerGetsTheLoadErrorAndLaterCallsKeepTheManager) {
  fs::path missing = fs::path(::testing::TempDir()) / ("skillshared-" + std::to_string(::getpid()));
  fs::remove_all(missing);
  auto first = Shared(missing.string());
  ASSERT_TRUE(first.error);
  // The folder named here is ignored, as the first call has already settled the manager.
  auto later = Shared("/elsewhere");
  EXPECT_FALSE(later.error);
  EXPECT_EQ(later.manager, first.manager);
  // The empty manager still mends itself once the folder exists.
  ::corvanta::testkit::write_file(missing / "x" / "skill.md", "hi\n");
  ASSERT_TRUE(later.manager->Reload(missing.string()));
  EXPECT_EQ(later.manager->List().size(), 1u);
  fs::remove_all(missing);
}

}  // namespace
}  // namespace corvanta::skillmgr
