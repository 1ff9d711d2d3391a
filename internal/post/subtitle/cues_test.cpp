#include "internal/post/subtitle/cues.h"

#include <gtest/gtest.h>

namespace corvanta::post::subtitle {
namespace {

using Pieces = std::vector<std::string>;

TEST(SubtitleCues, DisplayWidthCountsCJKTwice) {
  EXPECT_EQ(DisplayWidth("中文a"), 5);
  EXPECT_EQ(DisplayWidth("，"), 2);
  EXPECT_EQ(DisplayWidth(","), 1);
  EXPECT_EQ(DisplayWidth("。\u3000"), 4);
  EXPECT_EQ(DisplayWidth("a b"), 3);
  // Kana is neither Han nor in the two blocks; Hangzhou numerals are Han.
  EXPECT_EQ(DisplayWidth("あ"), 1);
  EXPECT_EQ(DisplayWidth("\u3038"), 2);
}

TEST(SubtitleCues, MainlyChineseNeedsMoreThanHalfHan) {
  EXPECT_TRUE(IsMainlyChinese("中文a"));
  EXPECT_FALSE(IsMainlyChinese("中a"));
  EXPECT_FALSE(IsMainlyChinese("   "));
  EXPECT_TRUE(IsMainlyChinese("中 文 a"));  // ASCII spaces are not counted
  EXPECT_FALSE(IsMainlyChinese("，，中"));  // full-width punctuation is not Han
}

TEST(SubtitleCues, CleanTextRemovesPunctuationAndSpaces) {
  EXPECT_EQ(CleanText("你好， 世界！\u201C来\u201D"), "你好世界来");
  EXPECT_EQ(CleanText("  Hello,   world's \n end!  "), "Hello worlds end");
  EXPECT_EQ(CleanText("它\u2018说\u2019"), "它说");
}

TEST(SubtitleCues, IntelligentSplitBreaksAtPunctuationAndChineseSpaces) {
  EXPECT_EQ(IntelligentSplit("今天天气很好，我们去公园。"), (Pieces{"今天天气很好", "我们去公园"}));
  EXPECT_EQ(IntelligentSplit("他说\u201C走吧\u201D"), (Pieces{"他说", "走吧"}));
  EXPECT_EQ(IntelligentSplit("中文 后面"), (Pieces{"中文", "后面"}));
  EXPECT_EQ(IntelligentSplit("hello big world, ok"), (Pieces{"hello big world", "ok"}));
  EXPECT_EQ(IntelligentSplit(" ，。"), Pieces{});
}

TEST(SubtitleCues, SplitEvenlyHalvesByWidth) {
  EXPECT_EQ(SplitEvenly("一二三四五六", 10), (Pieces{"一二三", "四五六"}));
  EXPECT_EQ(SplitEvenly("一二三四五六", 40), (Pieces{"一二三四五六"}));
  EXPECT_EQ(SplitEvenly("abcdefgh", 3), (Pieces{"ab", "cd", "ef", "gh"}));
}

TEST(SubtitleCues, MergeShortSegmentsJoinsOnlyLatinPieces) {
  EXPECT_EQ(MergeShortSegments({"hello", "world"}, 40), (Pieces{"hello world"}));
  EXPECT_EQ(MergeShortSegments({"hello", "中文", "world"}, 40), (Pieces{"hello", "中文", "world"}));
  EXPECT_EQ(MergeShortSegments({"only"}, 40), (Pieces{"only"}));
  EXPECT_EQ(MergeShortSegments({"aaaa", "bbbb"}, 8), (Pieces{"aaaa", "bbbb"}));
}

TEST(SubtitleCues, ProportionalCuesSpreadByWidth) {
  // Widths 10 and 30 over 0..8 s.
  auto cues = ProportionalCues("一二三四五，一二三四五六七八九十一二三四五", 40, 0, 8);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0], (Cue{0, 2, "一二三四五"}));
  EXPECT_DOUBLE_EQ(cues[1].Start, 2);
  EXPECT_EQ(cues[1].End, 8);
  EXPECT_TRUE(ProportionalCues("文字", 40, 3, 3).empty());
  EXPECT_TRUE(ProportionalCues("  ", 40, 0, 3).empty());
  EXPECT_TRUE(ProportionalCues("，。", 40, 0, 3).empty());
  // The last cue ends exactly at the end, whatever the rounding.
  auto three = ProportionalCues("一，二，三", 0, 0.1, 1.0);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.back().End, 1.0);
}

TEST(SubtitleCues, MaxCharsForSize) {
  std::pair<int, int> cases[] = {{60, 40}, {61, 36}, {70, 36}, {71, 33}, {96, 25}, {120, 20}, {200, 20}, {10, 40}};
  for (auto [size, limit] : cases) EXPECT_EQ(MaxCharsForSize(size), limit) << size;
}

TEST(SubtitleCues, ASRCuesMapSourceTimeOntoTheTimeline) {
  std::vector<Segment> segs{{12, 13, "好", {{12, 13, "好", ""}}}};
  auto cues = ASRCues(segs, 40, 10, 20, 5, 2);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_DOUBLE_EQ(cues[0].Start, 6);
  EXPECT_DOUBLE_EQ(cues[0].End, 6.5 + kCueTailSeconds);
  EXPECT_TRUE(ASRCues(segs, 40, 20, 10, 5, 2).empty());
  // A sentence without words is spread over its clipped span; speed 0 counts as 1.
  auto sentence = ASRCues({{8, 12, "你好", {}}}, 40, 10, 20, 0, 0);
  ASSERT_EQ(sentence.size(), 1u);
  EXPECT_EQ(sentence[0], (Cue{0, 2, "你好"}));
}

TEST(SubtitleCues, WordCuesGroupWords) {
  using detail::wordCues;
  // A pause longer than a second starts a new cue.
  auto gap = wordCues({{0, 0.5, "一", ""}, {1.7, 2, "二", ""}}, 40, 0, 10, 0, 1);
  ASSERT_EQ(gap.size(), 2u);
  EXPECT_EQ(gap[0].Text, "一");
  EXPECT_DOUBLE_EQ(gap[0].End, 0.58);
  // A full-width comma after a word closes its cue; the cue does not run into the next one.
  auto comma = wordCues({{0, 0.5, "一", "，"}, {0.55, 1, "二", ""}}, 40, 0, 10, 0, 1);
  ASSERT_EQ(comma.size(), 2u);
  EXPECT_DOUBLE_EQ(comma[0].End, 0.55);
  EXPECT_DOUBLE_EQ(comma[1].End, 1.08);
  // The tail stops at the clip's end.
  auto tail = wordCues({{0, 1, "a", ""}}, 40, 0, 1.03, 0, 1);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_DOUBLE_EQ(tail[0].End, 1.03);
  // Latin words get one space, Chinese characters none; a full cue starts the next without a space.
  auto latin = wordCues({{0, .1, "hello", ""}, {.1, .2, "big", ""}, {.2, .3, "world", ""}}, 9, 0, 10, 0, 1);
  ASSERT_EQ(latin.size(), 2u);
  EXPECT_EQ(latin[0].Text, "hello big");
  EXPECT_EQ(latin[1].Text, "world");
  auto han = wordCues({{0, .1, "你", ""}, {.1, .2, "好", ""}}, 40, 0, 10, 0, 1);
  ASSERT_EQ(han.size(), 1u);
  EXPECT_EQ(han[0].Text, "你好");
  // A word that ends with split punctuation closes its cue too.
  EXPECT_EQ(wordCues({{0, .1, "yes.", ""}, {.1, .2, "no", ""}}, 40, 0, 10, 0, 1).size(), 2u);
}

TEST(SubtitleCues, MotionCuesSplitIntoUnitsTimedByWidth) {
  auto mc = BuildMotionCues({{0, 1, "hi 你好"}});
  ASSERT_EQ(mc.size(), 1u);
  ASSERT_EQ(mc[0].Units.size(), 3u);
  EXPECT_EQ(mc[0].Units[0].Text, "hi ");
  EXPECT_EQ(mc[0].Units[1].Text, "你");
  EXPECT_EQ(mc[0].Units[2].Text, "好");
  EXPECT_DOUBLE_EQ(mc[0].Units[0].End, 3.0 / 7);
  EXPECT_DOUBLE_EQ(mc[0].Units[1].End, 5.0 / 7);
  EXPECT_EQ(mc[0].Units[2].End, 1.0);
  EXPECT_TRUE(BuildMotionCues({{1, 1, "x"}, {0, 1, "  "}}).empty());
  EXPECT_EQ(detail::displayUnits("  go, now 好"), (Pieces{"go, ", "now ", "好"}));
  EXPECT_EQ(detail::displayUnits("好  a"), (Pieces{"好  ", "a"}));
  EXPECT_EQ(json::marshal(BuildMotionCues({{0, 2, "a b"}})).value(),
            R"([{"start":0,"end":2,"text":"a b","units":[{"text":"a ","start":0,"end":1.3333333333333333},)"
            R"({"text":"b","start":1.3333333333333333,"end":2}]}])");
}

}  // namespace
}  // namespace corvanta::post::subtitle
