/*
 * Compares graph text, labels, error messages, escaped paths and argument order as plain strings,
 * so ffmpeg is not needed to run these tests. The last test covers tempOutputPath, which is
 * declared outside the filter graph code.
 */
#include "internal/post/filtergraph.h"

#include <gtest/gtest.h>

#include "internal/post/prepared.h"

namespace corvanta::post {
namespace {

TEST(PostFilterGraph, MasksSubtitlesOrBoth) {
  // On 1080 × 1920 the band starts at 80% of the height (1536), is 14% high (268.8, rounded to
  // 269) and 90% wide (972), and is centred, which leaves 54 on the left.
  std::vector<processors::Region> one{{80, 14, 90, "gaussian"}};
  auto masks = buildVideoGraph(1080, 1920, one, false, "");
  ASSERT_TRUE(masks);
  EXPECT_EQ(masks->Graph,
            "[0:v]split=2[maskmain0][masktmp0];[masktmp0]crop=972:269:54:1536,boxblur=40:2[maskfg0];"
            "[maskmain0][maskfg0]overlay=54:1536[masked]");
  EXPECT_EQ(masks->Label, "[masked]");
  auto burn = buildVideoGraph(1080, 1920, {}, true, "");
  ASSERT_TRUE(burn);
  EXPECT_EQ(burn->Graph, "[0:v]ass=filename=subtitle.ass[vout]");
  EXPECT_EQ(burn->Label, "[vout]");
  auto both = buildVideoGraph(1080, 1920, one, true, "/f");
  ASSERT_TRUE(both);
  // The subtitle filter must read "[masked]" here rather than "[0:v]", or the masks would be lost
  // from the picture.
  EXPECT_TRUE(both->Graph.ends_with("overlay=54:1536[masked];[masked]ass='filename=subtitle.ass:fontsdir=/f'[vout]"));
  EXPECT_EQ(both->Label, "[vout]");
}

TEST(PostFilterGraph, Errors) {
  EXPECT_EQ(buildVideoGraph(0, 1920, {{}}, true, "").error().message(), "画布尺寸无效");
  EXPECT_EQ(buildVideoGraph(1080, -1, {{}}, true, "").error().message(), "画布尺寸无效");
  // A valid canvas with neither masks nor subtitles is an error, not an empty graph.
  EXPECT_EQ(buildVideoGraph(1080, 1920, {}, false, "").error().message(), "没有可执行的后期处理");
}

TEST(PostFilterGraph, FontsFolderIsEscapedForBothReadings) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/opt/Program Files/fonts", "/opt/Program\\ Files/fonts"},
      {"D:/fonts", "D\\:/fonts"},
      {"/a\\b", "/a\\\\b"},
      {"/o'b: c", "/o\\'\\''b\\:\\ c"},
      // A backslash is a name character here, kept for the option reader.
      {"D:\\Program Files\\fonts", "D\\:\\\\Program\\ Files\\\\fonts"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeFilterPath(c.path), c.want) << c.path;
  EXPECT_EQ(buildASSFilter(""), "ass=filename=subtitle.ass");
}

TEST(PostFilterGraph, CommandLine) {
  VideoGraph g{"[0:v]ass=filename=subtitle.ass[vout]", "[vout]"};
  EXPECT_EQ(graphCommand("/in.mp4", g, {"-c:v", "libx264"}, "/out.mp4"),
            (std::vector<std::string>{"-hide_banner", "-y", "-i", "/in.mp4", "-filter_complex", g.Graph, "-map",
                                      "[vout]", "-map", "0:a?", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                      "copy", "-movflags", "+faststart", "/out.mp4"}));
}

TEST(PostFilterGraph, TempOutputPath) {
  std::string t = tempOutputPath("/cache/prepared/ab12.mp4");
  EXPECT_TRUE(t.starts_with("/cache/prepared/ab12.tmp-")) << t;
  EXPECT_TRUE(t.ends_with(".mp4")) << t;
  EXPECT_GT(t.size(), std::string("/cache/prepared/ab12.tmp-.mp4").size() + 15);
  // The dot in the folder name "/cache.d" must not be taken for the start of an extension: the
  // suffix goes at the very end, and what follows "tmp-" holds nothing but digits.
  std::string bare = tempOutputPath("/cache.d/prepared/ab12");
  EXPECT_TRUE(bare.starts_with("/cache.d/prepared/ab12.tmp-")) << bare;
  EXPECT_EQ(bare.find_first_not_of("0123456789", std::string("/cache.d/prepared/ab12.tmp-").size()), std::string::npos);
}

}  // namespace
}  // namespace corvanta::post
