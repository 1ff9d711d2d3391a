/*
 * Pins the filter text and the arithmetic behind it with exact strings and rectangles. The chain
 * tests follow labels from one filter to the next, while the detail tests try sizes at which
 * minimums, caps and frame limits take over. A change to a coefficient or to number formatting in
 * the ink expressions shows up here as a text difference.
 */
#include "internal/post/processors/mask.h"

#include <gtest/gtest.h>

namespace corvanta::post::processors {
namespace {

std::vector<json::Value> parse(std::string_view text) { return json::parse(text).value().as_array(); }

TEST(MaskBands, ParseRegionsNormalises) {
  auto got = parse(R"([{}, 3, "x", {"y":95,"height":14,"width":250,"effect":" Ink-Block "},
                       {"y":-5,"height":-3,"width":"50","effect":"sparkle"}, {"y":10.5,"height":20,"width":40,"effect":"ink-strand"}])");
  // The number and the string are skipped. Width 250 is cut to 100 and y 95 rises to 86 to fit a
  // height of 14; the quoted width "50" is no number and falls back to 90.
  EXPECT_EQ(
      ParseRegions(got),
      (std::vector<Region>{
          {0, 14, 90, "gaussian"}, {86, 14, 100, "ink-block"}, {0, 14, 90, "gaussian"}, {10.5, 20, 40, "ink-strand"}}));
  EXPECT_TRUE(ParseRegions({}).empty());
  // Small but positive sizes are raised to 1, not replaced by the defaults.
  EXPECT_EQ(NormalizeRegion({50, 0.5, 0.2, "gaussian"}), (Region{50, 1, 1, "gaussian"}));
}

TEST(MaskBands, GaussianChainOnAPortraitFrame) {
  // 90% of 1080 is 972, leaving 54 on either side; 14% of 1920 is 268.8, rounded to 269; 15% of
  // 269 rounds to a radius of 40.
  auto f = BuildMaskChain("[0:v]", "[masked]", {{80, 14, 90, "gaussian"}}, 1080, 1920);
  EXPECT_EQ(f, (std::vector<std::string>{"[0:v]split=2[maskmain0][masktmp0]",
                                         "[masktmp0]crop=972:269:54:1536,boxblur=40:2[maskfg0]",
                                         "[maskmain0][maskfg0]overlay=54:1536[masked]"}));
  EXPECT_TRUE(BuildMaskChain("", "", {}, 1080, 1920).empty());
  EXPECT_TRUE(BuildMaskChain("", "", {{}}, 0, 1920).empty());
}

TEST(MaskBands, TwoRegionsChainThroughTheirLabelAndDefaultLabels) {
  auto f = BuildMaskChain("", "", {{0, 10, 50, "gaussian"}, {50, 10, 50, "ink-block"}}, 1000, 1000);
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], "[0:v]split=2[maskmain0][masktmp0]");
  EXPECT_TRUE(f[2].ends_with("[maskv0]"));
  // The second band reads what the first one wrote, not the source video again.
  EXPECT_EQ(f[3], "[maskv0]split=2[maskmain1][masktmp1]");
  EXPECT_TRUE(f[4].starts_with("[masktmp1]crop=500:100:250:500,trim=end_frame=1,format=rgba,geq=r=0:g=0:b=0:a='"));
  EXPECT_TRUE(f[4].ends_with("'[maskmk1]"));
  EXPECT_EQ(f[5], "[maskmain1][maskmk1]overlay=250:500:eof_action=repeat[maskout]");
}

TEST(MaskBands, RectsAndBlurRadii) {
  // Both sides round to 0 and are raised to 2, which centres the box at x = 49.
  EXPECT_EQ(detail::regionRect({0, 0.01, 0.01, "gaussian"}, 100, 100), (detail::Rect{49, 0, 2, 2}));
  // The band fills the frame, so y is forced from 50 to 0.
  EXPECT_EQ(detail::regionRect({99, 100, 100, "gaussian"}, 101, 51), (detail::Rect{0, 0, 101, 51}));
  // In order: the plain 15%, the lower bound, the quarter-height cap, the upper bound, and a band
  // too thin to blur.
  std::pair<int64_t, int64_t> radii[] = {{300, 45}, {100, 20}, {40, 10}, {1000, 60}, {2, 0}};
  for (auto [h, r] : radii) EXPECT_EQ(detail::blurRadius(h), r) << h;
}

TEST(MaskBands, InkExpressionsAtACoverageOfOne) {
  const std::string N1 = "0.5+0.5*(0.5*sin(Y*0.31+X*0.87+1.1)+0.3*sin(Y*0.63-X*1.97+2.3)+0.2*sin(Y*1.29+X*3.71+0.7))";
  const std::string N2 = "0.5+0.5*(0.5*sin(Y*0.29-X*0.91+3.3)+0.3*sin(Y*0.67+X*2.11+0.9)+0.2*sin(Y*1.33-X*3.91+5.1))";
  // With h = 100 the scale is 18, giving amplitudes of 15.66, 7.2 and 3.6, printed to one decimal.
  const std::string L = "0.0000*W+15.7*sin(Y/25)+7.2*sin(Y/8.7+1.7)+3.6*sin(Y/3.3+4.1)";
  const std::string R = "1.0000*W-15.7*sin(Y/28+2)-7.2*sin(Y/9.5)-3.6*sin(Y/3.7+1)";
  EXPECT_EQ(detail::inkAlphaExpr(100, 1.0), "255*max(clip((min(X-(" + L + ")-18.0*pow(" + N1 + ",2),(" + R +
                                                ")+18.0*pow(" + N2 + ",2)-X))/2.5,0,1),0.22*clip((min(X-(" + L +
                                                ")-28.8*pow(" + N1 + ",2),(" + R + ")+28.8*pow(" + N2 +
                                                ",2)-X))/11.0,0,1))");
  const std::string strand = detail::inkStrandExpr(100, 1.0);
  EXPECT_TRUE(
      strand.starts_with("255*clip(min(X-(W/2-((0.3400*W)+(0.1600*W*pow(max(0,1-pow(2*((floor(Y/12.5000)+0.5)"
                         "*12.5000)/H-1,2)),1.15)*(0.30+0.70*(0.65*abs(sin(floor(Y/12.5000)*2.80+2.80))"))
      << strand;
  // An eighth of 40 is 5, so the minimum strand thickness of 10 applies.
  EXPECT_NE(detail::inkStrandExpr(40, 1.0).find("floor(Y/10.0000)"), std::string::npos);
  EXPECT_TRUE(strand.ends_with(",0.75))))-X)/1.5,0,1)")) << strand;
}

}  // namespace
}  // namespace corvanta::post::processors
