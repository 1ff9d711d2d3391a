/*
 * Feeds small documents to tryParseFrontmatter and checks the outcome together with the messages
 * it logs. One test runs a table of documents that are either accepted with a given description or
 * rejected with a single message; the other looks at a list value and the metadata map. Logged
 * gathers the messages through the callback it hands out.
 */
#include "agent/skills/fsskills/frontmatter.h"

#include <gtest/gtest.h>

namespace corvanta::skills::fsskills {
namespace {

// Levels and attributes are dropped. The callback holds a pointer to this object, so it must not
// be called once the object is gone.
struct Logged {
  std::vector<std::string> msgs;
  LogFn fn() {
    return [this](log::Level, std::string_view m, const std::vector<log::Attr>&) { msgs.emplace_back(m); };
  }
};

// These texts have to equal the messages in tryParseFrontmatter character by character.
const char* const kNoFM = "SKILL.md does not contain valid YAML frontmatter delimited by '---'";
const char* const kCase = "SKILL.md uses incorrectly cased frontmatter field";
const char* const kDup = "SKILL.md contains duplicate frontmatter field";
const char* const kInvalid = "SKILL.md has invalid frontmatter";
const char* const kDir = "SKILL.md name does not match skill directory name";

// Each document either is rejected with `err` or yields `desc` as its description.
TEST(SkillsFrontmatter, DocumentTable) {
  // An empty err marks a document that must be accepted. The row with only blank lines between the
  // delimiters has to pass the delimiter pattern and fail at validation. In "> same line" the text
  // after the sign belongs to the header and no lines follow, so the description comes out empty.
  struct Case {
    std::string doc, dir, err, desc;
  } cases[] = {
      {"\xEF\xBB\xBF---\nname: a\ndescription: d\n---\nbody", "a", "", "d"},
      {"\n---\nname: a\ndescription: d\n---\n", "a", kNoFM, ""},
      {" ---\nname: a\ndescription: d\n---\n", "a", kNoFM, ""},
      {"---   \r\nname: a\r\ndescription: d\r\n---\r\n", "a", "", "d"},
      {"---\nname: a\ndescription: d\n", "a", kNoFM, ""},
      {"---\nname: a\ndescription: d\n----\n", "a", kNoFM, ""},
      {"---\nname: a\ndescription: d\n--- x\n", "a", kNoFM, ""},
      {"---\nname: a\ndescription: d\n---   \n", "a", "", "d"},
      {"---\n\n\n---\n", "a", kInvalid, ""},
      {"---\nname: a\ndescription: d\nversion: 1\nversion: 2\nallowed_tools: x\n---\n", "a", "", "d"},
      {"---\nName: a\ndescription: d\n---\n", "a", kCase, ""},
      {"---\n\"name\": a\n'description': d\n---\n", "a", "", "d"},
      {"---\nname: a\nname: a\ndescription: d\n---\n", "a", kDup, ""},
      {"---\nname: a\ndescription: \"\"\n---\n", "a", "", "\"\""},
      {"---\nname: a\ndescription: \"in 'x' side'\n---\n", "a", "", "in 'x' side"},
      {"---\nname: a\ndescription: \"q\" # note\n---\n", "a", "", "\"q\" # note"},
      {"---\nname: a\ndescription: >\n---\n", "a", kInvalid, ""},
      {"---\nname: a\ndescription: > same line\n---\n", "a", kInvalid, ""},
      {"---\nname: a\ndescription: |\n  one\n  two\n\nlicense: x\n---\n", "a", "", "one\ntwo\n"},
      {"---\nname: a\ndescription: |\n  one\n  two\n---\n", "a", "", "one\ntwo"},
      {"---\nname: a\ndescription: |+\n  one\n---\n", "a", "", "one\n"},
      {"---\nname: a\ndescription: >\n  one\n  two\n\n  three\n---\n", "a", "", "one two\nthree"},
      {"---\nname: a\ndescription:\n  first\n    deeper\n---\n", "a", "", "first\n  deeper"},
      {"---\nname: a\ndescription:\n  'quoted'\n---\n", "a", "", "quoted"},
      {"---\nname: other\ndescription: d\n---\n", "x/a", kDir, ""},
      {"---\nname: other\ndescription: d\n---\n", ".", "", "d"},
      {"---\nname: a\ndescription: d\nmetadata: x\nmetadata: y\n---\n", "a", kDup, ""},
  };
  for (const auto& c : cases) {
    // A new recorder for each row, so the count below covers that row alone.
    Logged logged;
    auto fm = tryParseFrontmatter(c.doc, c.dir, logged.fn());
    if (c.err.empty()) {
      ASSERT_TRUE(fm) << c.doc << " logged " << (logged.msgs.empty() ? "" : logged.msgs[0]);
      EXPECT_EQ(fm->Description, c.desc) << c.doc;
    } else {
      EXPECT_FALSE(fm) << c.doc;
      // A rejection logs once and returns; a second message would mean that parsing went on.
      ASSERT_EQ(logged.msgs.size(), 1u) << c.doc;
      EXPECT_EQ(logged.msgs[0], c.err) << c.doc;
    }
  }
}

TEST(SkillsFrontmatter, ListsAndMetadata) {
  Logged logged;
  auto fm = tryParseFrontmatter(
      "---\nname: a\ndescription: d\nallowed-tools:\n  - one\n  - two\nmetadata:\n  parent:\n    child: v\n"
      "  Pipe: |\n  quoted:\n    \"\"\n  pipe: second\n---\n",
      "a", logged.fn());
  ASSERT_TRUE(fm);
  // A list is not split: its lines lose their common indentation and are joined as text.
  EXPECT_EQ(fm->AllowedTools, "- one\n- two");
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : fm->Metadata) got[k] = v.as_string();
  // A block sign has no effect inside metadata, and the empty pair of quotes stays because
  // unquoting there needs at least three characters.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"parent", "child: v"}, {"child", "v"}, {"Pipe", "|"}, {"quoted", "\"\""}}));
  EXPECT_EQ(logged.msgs, std::vector<std::string>{"SKILL.md contains duplicate metadata key; keeping the first value"});

  // Also covers an empty callback, and text on the metadata line itself, which yields no entries.
  fm = tryParseFrontmatter("---\nname: a\ndescription: d\nmetadata: inline\n---\n", "a", nullptr);
  ASSERT_TRUE(fm);
  EXPECT_TRUE(fm->Metadata.empty());
}

}  // namespace
}  // namespace corvanta::skills::fsskills
