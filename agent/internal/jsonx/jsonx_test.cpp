/*
 * Compares the hand-written syntax check with the full parser, and the splitting with exact member
 * texts.
 */
#include "agent/internal/jsonx/jsonx.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace agent::internal::jsonx {
namespace {

TEST(AgentJSONX, ValidAgreesWithTheParser) {
  const char* cases[] = {
      "{}",
      "[]",
      " null ",
      "true",
      "-0",
      "-0.5e-3",
      "1E+2",
      "\"\\u00e9\\n\\/\"",
      R"({"a":[1,{"b":null}]})",
      "",
      "+1",
      "-",
      "1e",
      "01",
      ".5",
      "\"\\u12\"",
      "\"\x01\"",
      "\"\\x\"",
      "[1,]",
      "{\"a\":1,}",
      "{a:1}",
      "[1] [2]",
      "nul",
      "\"open",
      "[\"x\":1]",
      "{\"a\"}",
  };
  // Both verdicts must agree, so the list needs no expected values; it runs from accepted forms to
  // broken ones.
  for (const char* c : cases) EXPECT_EQ(Valid(c), corvanta::json::valid(c)) << c;
  // Go's decoder allows 10000 levels of nesting.
  EXPECT_TRUE(Valid(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(Valid(std::string(10001, '[') + std::string(10001, ']')));
}

TEST(AgentJSONX, SplitsKeepTheMembersText) {
  // The bracket and the comma inside strings must not split an element, and the spaces within it
  // survive.
  auto items = ArrayElements(R"( [ {"a" : [1, "]"]} , "x,y" , 2 ] )");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], R"({"a" : [1, "]"]})");
  EXPECT_EQ((*items)[1], R"("x,y")");
  // The escaped key comes back decoded as kA, whereas the value keeps its text.
  auto members = ObjectMembers(R"({"k\u0041":{"n":"}"},"t":null})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "kA");
  EXPECT_EQ((*members)[0].value, R"({"n":"}"})");
  const std::string_view names[] = {"Text", "Type"};
  EXPECT_EQ(MatchField("TYPE", names, 2), 1);
  EXPECT_EQ(MatchField("Other", names, 2), -1);
}

}  // namespace
}  // namespace agent::internal::jsonx
