/*
 * Pins down how ParseStyle treats missing, mistyped, out-of-range and oddly written values, and
 * where Metrics gets its numbers. Most tests feed a one-key JSON object and compare the result
 * with the defaults, since a rejected value must leave its default standing. The metrics test
 * points CORVANTA_FONTS_DIR first at an empty directory and then at the program's fonts, covering
 * both branches of the lookup.
 */
#include "internal/post/subtitle/style.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "internal/fonts/catalog.h"

namespace corvanta::post::subtitle {
namespace {

using corvanta::testkit::ParseJSON;

TEST(SubtitleStyle, MissingOrEmptyMapGivesTheDefaults) {
  // A null value and an array are not objects, so they must behave like an empty map.
  for (const json::Value& m : {json::Value(), ParseJSON("{}"), ParseJSON("[1]")}) {
    Style s = ParseStyle(m);
    EXPECT_EQ(s.Font, "阿里巴巴普惠体 3.0 55 Regular");
    EXPECT_EQ(s.Size, 60);
    EXPECT_EQ(s.Color, "#ffffff");
    EXPECT_EQ(s.StrokeColor, "#000000");
    EXPECT_EQ(s.StrokeWidth, 4);
    EXPECT_EQ(s.BgColor, "");
    EXPECT_EQ(s.Position, "bottom");
    EXPECT_EQ(s.PositionY, 10);
    EXPECT_TRUE(s.Effects.empty());
    EXPECT_TRUE(s.Visible());
  }
}

// Each row sets one key, and the other two columns must stay at 60, 4 and 10. A rejected size
// therefore shows up as 60, as for "72.0" and true.
TEST(SubtitleStyle, NumbersAreConvertedAndClamped) {
  struct Case {
    const char* json;
    int64_t size, stroke;
    double y;
  } cases[] = {
      {R"({"size":5})", 10, 4, 10},
      {R"({"size":500})", 120, 4, 10},
      {R"({"size":59.5})", 60, 4, 10},
      {R"({"size":60.5})", 61, 4, 10},
      {R"({"size":" 72 "})", 72, 4, 10},
      {R"({"size":"72.0"})", 60, 4, 10},
      {R"({"size":true})", 60, 4, 10},
      {R"({"strokeWidth":-3})", 60, 0, 10},
      {R"({"strokeWidth":10.4})", 60, 10, 10},
      {R"({"positionY":-1})", 60, 4, 0},
      {R"({"positionY":"250"})", 60, 4, 100},
      {R"({"positionY":"12.5"})", 60, 4, 12.5},
      {R"({"positionY":"NaN"})", 60, 4, 10},
  };
  for (const auto& c : cases) {
    Style s = ParseStyle(ParseJSON(c.json));
    EXPECT_EQ(s.Size, c.size) << c.json;
    EXPECT_EQ(s.StrokeWidth, c.stroke) << c.json;
    EXPECT_EQ(s.PositionY, c.y) << c.json;
  }
}

TEST(SubtitleStyle, ColoursPositionsAndEffectsKeepOnlyValidValues) {
  EXPECT_EQ(ParseStyle(ParseJSON(R"({"color":"#FFcc00"})")).Color, "#FFcc00");
  EXPECT_EQ(ParseStyle(ParseJSON(R"({"color":"  #FFcc00 "})")).Color, "#FFcc00");
  // These fail in turn on length, the missing "#", non-hex digits and one digit too many.
  for (const char* bad : {"#fc0", "ffcc00", "#ggcc00", "#ffcc000"})
    EXPECT_EQ(ParseStyle(json::Value::object({{"color", bad}})).Color, "#ffffff") << bad;
  EXPECT_EQ(ParseStyle(ParseJSON(R"({"bgColor":"#112233"})")).BgColor, "#112233");
  EXPECT_EQ(ParseStyle(ParseJSON(R"({"position":"customize"})")).Position, "customize");
  EXPECT_EQ(ParseStyle(ParseJSON(R"({"position":"middle"})")).Position, "bottom");
  EXPECT_EQ(ParseStyle(ParseJSON(R"({"position":"Top"})")).Position, "bottom");
  EXPECT_FALSE(ParseStyle(ParseJSON(R"({"position":"none"})")).Visible());
  // "Glow" and " shadow " are normalised, the second "glow" is a duplicate, "blink" is unknown and
  // 3 is not text.
  EXPECT_EQ(ParseStyle(ParseJSON(R"({"effects":["Glow"," shadow ","glow","blink",3]})")).Effects,
            (std::vector<std::string>{"glow", "shadow"}));
  EXPECT_TRUE(ParseStyle(ParseJSON(R"({"effects":"glow"})")).Effects.empty());
  EXPECT_EQ(ParseStyle(ParseJSON(R"({"font":"  LXGW WenKai "})")).Font, "LXGW WenKai");
  EXPECT_EQ(ParseStyle(ParseJSON(R"({"font":"   "})")).Font, kDefaultFont);
}

TEST(SubtitleStyle, FontMetricsComeFromTheCatalogueOrTheBuiltInDefault) {
  testkit::TempDir empty;
  {
    testkit::ScopedEnv env("CORVANTA_FONTS_DIR", empty.str());
    FontMetrics m = Metrics("source-bold");
    EXPECT_EQ(m.Family, "阿里巴巴普惠体 3.0 55 Regular");
    EXPECT_TRUE(m.Bold);
    EXPECT_DOUBLE_EQ(m.EmRatio, 0.7143);
    EXPECT_DOUBLE_EQ(m.TextTopInset, 0.1671);
  }
  testkit::ScopedEnv env("CORVANTA_FONTS_DIR", CORVANTA_PROGRAM_FONTS_DIR);
  auto fallback = fonts::Resolve("");
  // Stops the test here, since the lines below dereference the result.
  ASSERT_TRUE(fallback);
  FontMetrics m = Metrics("no such font");
  EXPECT_EQ(m.Family, fallback->Family);
  EXPECT_FALSE(m.Bold);
  EXPECT_DOUBLE_EQ(m.EmRatio, fallback->EmRatio);
  EXPECT_EQ(Metrics("LXGWWenKai-Regular").Family, "霞鹜文楷");
}

}  // namespace
}  // namespace corvanta::post::subtitle
