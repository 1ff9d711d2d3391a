/*
 * Feeds JSON literals to Normalize, Enabled and ParseProjectSubtitleStyle and compares the
 * returned fields, fixing how old and new key layouts, wrong types and out-of-range values are
 * read. The tests share no state, so they can run in any order. Style and parameter objects are
 * compared through dump(), so the expected texts depend on the serializer's exact formatting.
 */
#include "internal/postconfig/postconfig.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"

namespace corvanta::postconfig {
namespace {

using corvanta::testkit::ParseJSON;

// An array is treated like null and an empty object, so no caller has to check the type of the
// configuration first.
TEST(PostConfig, AbsentOrEmptyConfigurationIsAllOff) {
  for (const json::Value& cfg : {json::Value(), ParseJSON("{}"), ParseJSON("[]")}) {
    PostConfig c = Normalize(cfg);
    EXPECT_EQ(c.Subtitle.Mode, "none");
    EXPECT_FALSE(c.Subtitle.Style);
    EXPECT_FALSE(c.Mask.Enabled);
    EXPECT_TRUE(c.Mask.Regions.empty());
    EXPECT_EQ(c.Mask.ReferenceTime, 0);
    EXPECT_FALSE(c.Template.Enabled);
    EXPECT_TRUE(c.Stickers.empty());
    EXPECT_FALSE(Enabled(cfg));
  }
}

// A mode that is given decides alone: "fancy" yields "none" although both older flags are on.
// Without a mode, motion.enabled beats subtitle.enabled. Case and outer blanks do not matter, so
// "AnImAtEd" becomes "motion" and " Normal " becomes "burn".
TEST(PostConfig, SubtitleModeWinsOverOlderFlags) {
  struct Case {
    const char* cfg;
    const char* mode;
  } cases[] = {
      {R"({"post":{"subtitle":{"mode":"AnImAtEd"}}})", "motion"},
      {R"({"post":{"subtitle":{"mode":" Normal "}}})", "burn"},
      {R"({"subtitle":{"mode":"subtitle"}})", "burn"},
      {R"({"post":{"subtitle":{"mode":"fancy","enabled":true},"motion":{"enabled":true}}})", "none"},
      {R"({"post":{"subtitle":{"enabled":true},"motion":{"enabled":true}}})", "motion"},
      {R"({"post":{"subtitle":{"enabled":true}}})", "burn"},
      {R"({"post":{"subtitle":{"mode":""},"motion":{"enabled":false}}})", "none"},
      // A "post" that is not an object: the top-level keys are read.
      {R"({"post":"x","subtitle":{"mode":"burn"}})", "burn"},
      {R"({"post":null,"motion":{"enabled":true}})", "motion"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(ParseJSON(c.cfg)).Subtitle.Mode, c.mode) << c.cfg;
}

// With a mode, the style is the "style" member alone. With the older flags it is the whole object
// of the winning module, its own "enabled" key included.
TEST(PostConfig, StyleComesFromTheModeOrTheWholeFlaggedObject) {
  auto byMode = Normalize(ParseJSON(R"({"subtitle":{"mode":"burn","style":{"font":"A"},"enabled":true}})"));
  EXPECT_EQ(byMode.Subtitle.Style->dump(), R"({"font":"A"})");
  // Both flags are on here, so the style must be the motion object and not the subtitle one.
  auto byFlags = Normalize(ParseJSON(R"({"motion":{"enabled":true,"preset":"pop"},"subtitle":{"enabled":true}})"));
  EXPECT_EQ(byFlags.Subtitle.Mode, "motion");
  EXPECT_EQ(byFlags.Subtitle.Style->dump(), R"({"enabled":true,"preset":"pop"})");
}

// Mask regions and stickers treat stray elements differently: the text "x" stays among the
// regions, while 3 and "s" are dropped from the stickers, which leaves the one object.
TEST(PostConfig, MaskTemplateAndStickers) {
  auto c = Normalize(ParseJSON(R"({"mask":{"enabled":true,"regions":[{"y":1},"x"],"referenceTime":"3"},
                           "template":{"mode":"template","id":"t1","params":{"a":1}},
                           "stickers":[3,{},"s"]})"));
  EXPECT_TRUE(c.Mask.Enabled);
  EXPECT_EQ(c.Mask.Regions.size(), 2u);
  EXPECT_EQ(c.Mask.ReferenceTime, 0);  // a text is no number
  EXPECT_TRUE(c.Template.Enabled);
  EXPECT_EQ(c.Template.ID, "t1");
  EXPECT_EQ(c.Template.Params->dump(), R"({"a":1})");
  ASSERT_EQ(c.Stickers.size(), 1u);
  EXPECT_TRUE(Enabled(ParseJSON(R"({"stickers":[3,{},"s"]})")));

  // An "id" without the template mode does not switch the template on, and an explicit
  // "enabled":false wins over a "templateId".
  EXPECT_FALSE(Normalize(ParseJSON(R"({"template":{"id":"t1"}})")).Template.Enabled);
  EXPECT_FALSE(Normalize(ParseJSON(R"({"template":{"templateId":"t1","enabled":false}})")).Template.Enabled);
  // For a blank id the two functions differ: Normalize marks the template enabled and keeps the
  // blanks, while Enabled answers false. One cannot stand in for the other.
  auto blanks = Normalize(ParseJSON(R"({"template":{"templateId":"   "}})"));
  EXPECT_TRUE(blanks.Template.Enabled);
  EXPECT_EQ(blanks.Template.ID, "   ");
  EXPECT_FALSE(Enabled(ParseJSON(R"({"template":{"templateId":"   "}})")));
  EXPECT_TRUE(Enabled(ParseJSON(R"({"post":{"mask":{"enabled":true}}})")));
}

// Sizes 9 and 121 are refused while 10 passes. Numeric text may have outer blanks or a plus sign,
// 35.5 rounds to 36, and a boolean or "3x" leaves the value empty.
TEST(PostConfig, SubtitleStyleValuesAreCheckedOneByOne) {
  struct Case {
    const char* style;
    std::optional<int64_t> size;
  } sizes[] = {{R"({"size":9})", {}},    {R"({"size":121})", {}},  {R"({"size":" 36 "})", 36}, {R"({"size":35.5})", 36},
               {R"({"size":"3x"})", {}}, {R"({"size":true})", {}}, {R"({"size":"+40"})", 40},  {R"({"size":10})", 10}};
  for (const auto& c : sizes) EXPECT_EQ(ParseProjectSubtitleStyle(ParseJSON(c.style)).Size, c.size) << c.style;

  // Good and bad values share one object to show that a refused value empties its own field and
  // leaves the others alone.
  auto s = ParseProjectSubtitleStyle(ParseJSON(R"({"font":"  黑体 ","strokeWidth":-1,"color":" #aBcDeF ",
      "strokeColor":"#abc","bgColor":"red","position":"Top","positionY":150,"effects":["Shadow"," glow","shadow","blur"]})"));
  EXPECT_EQ(s.Font, "黑体");
  EXPECT_FALSE(s.StrokeWidth);
  EXPECT_EQ(s.Color, "#aBcDeF");
  EXPECT_FALSE(s.StrokeColor);
  EXPECT_FALSE(s.BgColor);
  EXPECT_FALSE(s.Position);
  // Unlike size, a position out of range is clamped and not refused: 150 becomes 100 and -3
  // becomes 0.
  EXPECT_EQ(s.PositionY, 100);
  // "Shadow" is lower-cased, " glow" trimmed, the second "shadow" dropped as a duplicate and
  // "blur" left out; the order of first appearance stays.
  EXPECT_EQ(s.Effects, (std::vector<std::string>{"shadow", "glow"}));

  EXPECT_EQ(ParseProjectSubtitleStyle(ParseJSON(R"({"positionY":-3})")).PositionY, 0);
  EXPECT_EQ(ParseProjectSubtitleStyle(ParseJSON(R"({"positionY":"-3"})")).PositionY, 0);
  EXPECT_EQ(ParseProjectSubtitleStyle(ParseJSON(R"({"position":" lower "})")).Position, "lower");
  // A present key of the wrong type gives an empty list, an absent key no value, so a reader can
  // tell the two apart.
  EXPECT_EQ(ParseProjectSubtitleStyle(ParseJSON(R"({"effects":"glow"})")).Effects, std::vector<std::string>{});
  EXPECT_FALSE(ParseProjectSubtitleStyle(ParseJSON(R"({})")).Effects);
}

}  // namespace
}  // namespace corvanta::postconfig
