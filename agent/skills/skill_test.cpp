/*
 * Pins the limits, messages and order of the front matter checks. A table drives ValidateName
 * through accepted and rejected names, and the other tests call the remaining validators directly
 * and through Frontmatter::Validate. errText turns a result into a string, empty on success, so
 * both outcomes are compared the same way.
 */
#include "agent/skills/skill.h"

#include <gtest/gtest.h>

namespace corvanta::skills {
namespace {

std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string errText(const Result<void>& r) { return r ? "" : r.error().message(); }

const char* kBadName =
    "skill name must not contain path separators, control characters, or leading/trailing whitespace";

// The third case is 65 characters long and also holds a slash; expecting the length message fixes
// that the length is checked before the single characters.
TEST(SkillsValidate, NameTable) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {rep("a", 64), ""},
      {rep("技", 64), ""},
      {rep("a", 63) + "/a", "skill name must be 64 characters or fewer"},
      {"   ", "skill name is required"},
      {" abc", kBadName},
      {"a/b", kBadName},
      {"a\\b", kBadName},
      {"a\tb", kBadName},
      {"abc\x7f", kBadName},
      {"a.b-c d", ""},
      {"字幕助手", ""},
      {"a\xC2\x85", kBadName},  // U+0085 is white space at the end
      {"a\xC2\x80z", ""},       // U+0080 inside is allowed
      {"a\xFFz", ""},           // an invalid byte counts as one code point and is allowed
  };
  for (const auto& c : cases) EXPECT_EQ(errText(ValidateName(c.name)), c.want) << c.name;
}

TEST(SkillsValidate, DescriptionAndCompatibility) {
  EXPECT_EQ(errText(ValidateDescription(rep("d", 1024))), "");
  EXPECT_EQ(errText(ValidateDescription(rep("d", 1025))), "skill description must be 1024 characters or fewer");
  // Ten spaces and 1020 letters make 1030 characters: padding counts toward the limit, since only
  // the blank test trims.
  EXPECT_EQ(errText(ValidateDescription(rep(" ", 10) + rep("d", 1020))),
            "skill description must be 1024 characters or fewer");
  EXPECT_EQ(errText(ValidateDescription(" \t")), "skill description is required");
  EXPECT_EQ(errText(ValidateCompatibility("")), "");
  EXPECT_EQ(errText(ValidateCompatibility(rep("c", 500))), "");
  EXPECT_EQ(errText(ValidateCompatibility(rep("c", 501))), "skill compatibility must be 500 characters or fewer");
}

TEST(SkillsValidate, FrontmatterReportsFirstFailureOnly) {
  Frontmatter f;
  EXPECT_EQ(errText(f.Validate()), "skill name is required");
  f.Name = "ok";
  f.Description = "d";
  // License, AllowedTools and Metadata are not looked at by Validate, so 5000 characters in each
  // still pass.
  f.License = rep("x", 5000);
  f.AllowedTools = rep("y", 5000);
  f.Metadata["k"] = rep("z", 5000);
  EXPECT_EQ(errText(f.Validate()), "");
  f.Compatibility = rep("c", 501);
  EXPECT_EQ(errText(f.Validate()), "skill compatibility must be 500 characters or fewer");
}

}  // namespace
}  // namespace corvanta::skills
