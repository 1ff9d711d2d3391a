/*
 * Checks the parsed motion style against two font setups. The fixture points the fonts variable at
 * an empty temporary folder, so its cases see the fallback family and no font path, while the last
 * test points it at the program's own fonts and expects a real file. Expected values cover
 * defaults, rejected colours and the overlay of parameters.
 */
#include "internal/post/motionstyle/motionstyle.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"

namespace corvanta::post::motionstyle {
namespace {

using corvanta::testkit::ParseJSON;

// An empty fonts folder: fonts resolve to the built-in default family and no file.
class MotionStyleParse : public ::testing::Test {
 protected:
  // Declared before env_, whose initialiser reads this folder's path.
  testkit::TempDir fonts_;
  testkit::ScopedEnv env_{"CORVANTA_FONTS_DIR", fonts_.str()};
};

TEST_F(MotionStyleParse, AbsentMapGivesDefaultsAndThePresetDefaults) {
  auto s = Parse(json::Value(), {{"speed", json::Value(1)}});
  EXPECT_EQ(s.PresetID, "");
  EXPECT_EQ(s.Style.HighlightColor, "#ffe066");
  EXPECT_EQ(s.Params, (std::map<std::string, json::Value>{{"speed", json::Value(1)}}));
  EXPECT_EQ(s.FontPath, "");
  // The whole serialised style is compared, so the key names, their order and the null for an
  // absent box are fixed along with the values.
  EXPECT_EQ(json::marshal(s.Style).value(),
            R"({"font":"阿里巴巴普惠体 3.0 55 Regular","fontWeight":400,"emRatio":0.7143,"size":60,"color":"#ffffff",)"
            R"("highlightColor":"#ffe066","strokeColor":"#000000","strokeWidth":4,"bgColor":null,"position":"bottom",)"
            R"("positionY":10})");
}

TEST_F(MotionStyleParse, HighlightParamsPresetAndBoldAlias) {
  EXPECT_EQ(Parse(ParseJSON(R"({"highlightColor":" #FFE066 "})"), {}).Style.HighlightColor, "#FFE066");
  // Five hex digits fail the colour check, and so does the number below; both fall back to the
  // default.
  EXPECT_EQ(Parse(ParseJSON(R"({"highlightColor":"#ffe06"})"), {}).Style.HighlightColor, "#ffe066");
  EXPECT_EQ(Parse(ParseJSON(R"({"highlightColor":12})"), {}).Style.HighlightColor, "#ffe066");
  // Only speed is given by the user, so bounce must survive from the preset.
  auto s = Parse(
      ParseJSON(R"({"params":{"speed":2},"presetId":" pop ","font":"source-bold","bgColor":"#000000","size":90})"),
      {{"speed", json::Value(1)}, {"bounce", json::Value(true)}});
  EXPECT_EQ(s.Params, (std::map<std::string, json::Value>{{"speed", json::Value(2)}, {"bounce", json::Value(true)}}));
  EXPECT_EQ(s.PresetID, "pop");
  EXPECT_EQ(s.Style.FontWeight, 700);
  EXPECT_EQ(s.Style.BgColor, "#000000");
  EXPECT_EQ(s.Style.Size, 90);
}

TEST(MotionStyleFonts, FontPathComesFromTheCatalogue) {
  testkit::ScopedEnv env("CORVANTA_FONTS_DIR", CORVANTA_PROGRAM_FONTS_DIR);
  auto s = Parse(ParseJSON(R"({"font":"LXGWWenKai-Regular"})"), {});
  EXPECT_TRUE(s.FontPath.ends_with("/LXGWWenKai-Regular.ttf")) << s.FontPath;
  EXPECT_EQ(s.Style.Font, "霞鹜文楷");
  EXPECT_GT(s.Style.EmRatio, 0);
}

}  // namespace
}  // namespace corvanta::post::motionstyle
