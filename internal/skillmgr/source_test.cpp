/*
 * Runs managerSource over a real folder tree to check which installed skills reach the framework,
 * under which names, and in which folder a script runs.
 */
#include "internal/skillmgr/source.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.h"

namespace corvanta::skillmgr {
namespace {

namespace fs = std::filesystem;
using ::corvanta::testkit::write_file;

TEST(SkillManagerSource, InstalledSkillsRunTheirScriptsInTheDocumentsFolder) {
  fs::path root = fs::path(::testing::TempDir()) / ("skillsrc-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(root);
  // The manager's document is at the root, the framework's one folder below.
  write_file(root / "wrapped" / "skill.md", "---\nname: wrapped\n---\n");
  write_file(root / "wrapped" / "inner" / "SKILL.md", "---\nname: inner\ndescription: 包在里面\n---\n");
  write_file(root / "wrapped" / "inner" / "where.sh", "pwd");
  write_file(root / "plain" / "SKILL.md", "---\nname: 显示名\ndescription: d\n---\n");
  write_file(root / "lower" / "skill.md", "---\nname: lower\ndescription: d\n---\n");
  auto made = Manager::New(root.string());
  ASSERT_FALSE(made.error);
  // The manager takes all three folders, "wrapped" through the document at its root.
  ASSERT_EQ(made.manager->List().size(), 3u);

  managerSource src{made.manager};
  auto list = src.Skills(Context::background(), {});
  ASSERT_TRUE(list);
  std::map<std::string, std::shared_ptr<const skills::Skill>> byName;
  // The key is the skill id, since convertSkill puts it in place of the document's name.
  for (const auto& s : *list) byName[s->Name] = s;
  // "skill.md" in lower case is the manager's, not the framework's, document.
  ASSERT_EQ(byName.size(), 2u);
  // The id comes from the folder, while the name in the document survives as a property.
  EXPECT_EQ(*byName["plain"]->property_text("tarnbridge.displayName"), "显示名");
  auto wrapped = byName["wrapped"];
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->Scripts.size(), 1u);
  auto out = wrapped->Scripts[0]->Run(Context::background(), *wrapped, "");
  ASSERT_TRUE(out) << out.error().message();
  // The script printed its working folder: "inner", not the skill's root.
  EXPECT_EQ(out->as_string(), (root / "wrapped" / "inner").string());
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvanta::skillmgr
