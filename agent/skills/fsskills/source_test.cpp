#include "agent/skills/fsskills/source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/testing.h"

namespace corvanta::skills::fsskills {
namespace {

namespace fs = std::filesystem;
using ::corvanta::testkit::write_file;

std::string doc(const std::string& name) {
  return "---\nname: " + name + "\ndescription: d of " + name + "\n---\nbody\n";
}

class SkillsFileSource : public ::testing::Test {
 protected:
  fs::path root = fs::path(::testing::TempDir()) / ("fsskills-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  std::vector<std::shared_ptr<const Skill>> skills(SourceOptions opts = {}) {
    auto src = NewSourceOptions({std::make_shared<const FS>(FS{root.string()})}, std::move(opts));
    auto r = src.Skills(Context::background(), {});
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::shared_ptr<const Skill>>{};
  }
};

TEST_F(SkillsFileSource, DiscoveryDepthsAndLinkedDocuments) {
  write_file(root / "d1" / "SKILL.md", doc("d1"));
  write_file(root / "g" / "d2" / "SKILL.md", doc("d2"));
  write_file(root / "g" / "h" / "d3" / "SKILL.md", doc("d3"));
  write_file(root / "lower" / "skill.md", doc("lower"));
  write_file(root / "elsewhere.md", doc("linked"));
  fs::create_directories(root / "linked" / "inner");
  fs::create_symlink(root / "elsewhere.md", root / "linked" / "SKILL.md");
  write_file(root / "linked" / "inner" / "SKILL.md", doc("inner"));
  // A skill folder's own sub-folders are not searched for further documents.
  write_file(root / "d1" / "nested" / "SKILL.md", doc("nested"));
  std::vector<std::string> warnings;
  SourceOptions opts;
  opts.Logger = [&](log::Level l, std::string_view m, const std::vector<log::Attr>& a) {
    if (l == log::Level::Warn) warnings.push_back(std::string(m) + " " + a[0].value);
  };
  std::vector<std::string> names;
  for (const auto& s : skills(opts)) names.push_back(s->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"d1", "d2", "inner"}));
  // Once as the folder's document, once as an entry of the folder's walk.
  const std::string w = "Skipping skill discovery path: symbolic link or inspection failure linked/SKILL.md";
  EXPECT_EQ(warnings, (std::vector<std::string>{w, w}));

  // A document in the root itself is depth 0.
  write_file(root / "SKILL.md", doc("anything"));
  ASSERT_EQ(skills().size(), 1u);
}

TEST_F(SkillsFileSource, ContentTextWithAndWithoutFiles) {
  write_file(root / "bare" / "SKILL.md", doc("bare"));
  write_file(root / "bare" / "skill.MD", "ignored");
  write_file(root / "full" / "SKILL.md", doc("full"));
  write_file(root / "full" / "ref" / "a&b.md", "resource text");
  write_file(root / "full" / "run.sh", "echo hi");
  write_file(root / "full" / "noext", "x");
  write_file(root / "full" / "a" / "b" / "deep.md", "too deep at depth 2");
  auto list = skills();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0]->GetContent({}), doc("bare") + "\n\n<available_resources />\n\n<available_scripts />");
  EXPECT_EQ(*list[1]->GetContent({}),
            doc("full") +
                "\n\n<available_resources>\n  <resource name=\"ref/a&amp;b.md\"/>\n</available_resources>\n\n"
                "<available_scripts>\n  <script name=\"run.sh\">\n    <parameters_schema>"
                "{\"type\":\"array\",\"items\":{\"type\":\"string\"}}</parameters_schema>\n  </script>\n"
                "</available_scripts>");
  EXPECT_EQ(list[1]->Resources[0]->Read({})->as_string(), "resource text");

  // Use-time checks: a file replaced by a link, then gone.
  fs::remove(root / "full" / "ref" / "a&b.md");
  fs::create_symlink("/etc/hostname", root / "full" / "ref" / "a&b.md");
  EXPECT_EQ(list[1]->Resources[0]->Read({}).error().message(),
            "resource file \"ref/a&b.md\" has a symbolic link or inspection failure in its path; symbolic links are "
            "not allowed");
  fs::remove(root / "full" / "ref" / "a&b.md");
  EXPECT_EQ(list[1]->Resources[0]->Read({}).error().message(),
            "resource file \"ref/a&b.md\" was not found in the skill directory");

  // Scripts go to the runner with their relative name; without one they cannot run.
  EXPECT_EQ(list[1]->Scripts[0]->Run({}, *list[1], "").error().message(),
            "script \"run.sh\" cannot be executed because no file script runner was provided");
  SourceOptions opts;
  opts.SearchDepth = 3;
  opts.Runner = [](const Context&, const Skill&, const Script& s, const std::string& args) -> Result<json::Value> {
    return json::Value(s.Name + "|" + args);
  };
  auto deeper = skills(opts);
  EXPECT_EQ(deeper[1]->Resources.size(), 1u);  // the link's place is now empty; deep.md at depth 3 is found
  EXPECT_EQ(deeper[1]->Resources[0]->Name, "a/b/deep.md");
  EXPECT_EQ(deeper[1]->Scripts[0]->Run({}, *deeper[1], "[1]")->as_string(), "run.sh|[1]");
  Skill copy;
  copy.Name = "copy";
  EXPECT_EQ(deeper[1]->Scripts[0]->Run({}, copy, "").error().message(),
            "file-based script \"run.sh\" requires a skill with a backing fs.FS: skill \"copy\" does not have a "
            "backing fs.FS");
}

}  // namespace
}  // namespace corvanta::skills::fsskills
