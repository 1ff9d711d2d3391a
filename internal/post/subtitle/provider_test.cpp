/*
 * Runs ManifestProvider::Build on small hand-made manifests and checks the exact cues and
 * warnings, then checks detail::subtractSpans by itself. Clips with source audio come from ost(),
 * spoken lines from narration(), and build() passes both through the provider. Recognised segments
 * are supplied by a callback, so each test decides what a material yields or how it fails. A clip
 * that cannot be used is expected to leave a warning while the build still succeeds.
 */
#include "internal/post/subtitle/provider.h"

#include <gtest/gtest.h>

namespace corvanta::post::subtitle {
namespace {

using clipmanifest::Clip;
using clipmanifest::Manifest;
using clipmanifest::Subtitle;

Clip ost(int64_t index, double start, double duration, int64_t material = 7, double in = 0, double out = 100) {
  Clip c;
  c.index = index;
  c.material_id = material;
  c.start_in_final = start;
  c.duration = duration;
  c.ost = true;
  c.source_in = in;
  c.source_out = out;
  return c;
}

Subtitle narration(std::string text, double start, double duration) {
  Subtitle s;
  s.text = std::move(text);
  s.start_in_final = start;
  s.duration = duration;
  return s;
}

// The provider keeps a pointer to m, so the manifest must outlive the Build call; a temporary
// passed by a test lives long enough. EXPECT_TRUE does not stop the test, hence the empty result
// on failure instead of reading a missing value.
Built build(const Manifest& m, FetchFunc fetch = nullptr, Style style = {}) {
  ManifestProvider p{&m, style, std::move(fetch)};
  auto r = p.Build(Context::background());
  EXPECT_TRUE(r.has_value());
  return r ? *r : Built{};
}

TEST(SubtitleProvider, MissingManifestFailsAndHiddenStyleGivesNothing) {
  ManifestProvider none;
  EXPECT_EQ(none.Build(Context::background()).error().message(), "后期清单为空");
  Manifest m;
  m.subtitles = {narration("你好", 0, 2)};
  // Material 0 would give a warning under a visible style, so the empty warnings below show that a
  // hidden style skips clip checks too.
  m.clips = {ost(1, 0, 1, 0)};
  Style hidden;
  hidden.Position = "none";
  auto b = build(m, nullptr, hidden);
  EXPECT_TRUE(b.Cues.empty());
  EXPECT_TRUE(b.Warnings.empty());
  EXPECT_TRUE(build(Manifest{}).Cues.empty());
}

TEST(SubtitleProvider, NarrationTakesTheLongestPieceOutsideSourceAudio) {
  struct Case {
    double ostStart, ostDur;
    std::vector<Cue> want;
  } cases[] = {
      {11, 1, {{12, 14, "一二三四"}}},
      {12, 1, {{10, 12, "一二三四"}}},
      {10, 4, {}},                            // wholly under source audio
      {13.96, 0.04, {{10, 14, "一二三四"}}},  // an overlap of 0.05 s or less is ignored
      {10.04, 4, {}},                         // a free piece of 0.05 s or less is dropped
  };
  for (const auto& c : cases) {
    Manifest m;
    m.clips = {ost(3, c.ostStart, c.ostDur, 7, 5, 5)};  // no source range: warning only
    m.subtitles = {narration("一二三四", 10, 4)};
    auto b = build(m);
    EXPECT_EQ(b.Cues, c.want) << c.ostStart;
    EXPECT_EQ(b.Warnings, (std::vector<std::string>{"第 3 段缺少原声区间，已跳过原声字幕；请重新导出净剪"}));
  }
}

TEST(SubtitleProvider, ClipProblemsAreWarningsWithoutRepeats) {
  Manifest m;
  // Both clips with index 2 lack a material and would produce the same message, which must appear
  // once.
  m.clips = {ost(2, 0, 1, 0), ost(2, 1, 1, 0), ost(4, 2, 1), ost(5, 3, 1, 9)};
  auto noFetch = build(m);
  EXPECT_EQ(noFetch.Warnings,
            (std::vector<std::string>{"第 2 段未关联素材，已跳过原声字幕", "第 4 段原声字幕不可用：素材解析服务未就绪",
                                      "第 5 段原声字幕不可用：素材解析服务未就绪"}));
  auto failing = build(m, [](const Context&, int64_t id) -> Result<std::vector<Segment>> {
    // Material 9 succeeds with no segments while material 7 fails, so the two outcomes must give
    // different warnings, in clip order.
    if (id == 9) return std::vector<Segment>{};
    return fail("识别服务不可达");
  });
  EXPECT_EQ(failing.Warnings,
            (std::vector<std::string>{"第 2 段未关联素材，已跳过原声字幕", "第 4 段原声字幕不可用：识别服务不可达",
                                      "第 5 段原声未识别到可用字幕"}));
}

TEST(SubtitleProvider, TimelineEndCutsCuesOnlyWhenKnown) {
  Manifest m;
  m.subtitles = {narration("一二", 28, 3), narration("三四", 30, 2)};
  m.duration = 30;
  EXPECT_EQ(build(m).Cues, (std::vector<Cue>{{28, 30, "一二"}}));
  // A duration of 0 means the end is unknown, so nothing is cut or dropped.
  m.duration = 0;
  EXPECT_EQ(build(m).Cues, (std::vector<Cue>{{28, 31, "一二"}, {30, 32, "三四"}}));
}

TEST(SubtitleProvider, SourceAudioCuesMixWordAndSentenceTimingAndComeFirstOnTies) {
  Manifest m;
  Clip c = ost(1, 0, 4, 7, 10, 14);
  c.speed = 1;
  m.clips = {c, ost(2, 10, 2, 7, 10, 12)};
  m.subtitles = {narration("旁白", 4, 2), narration("后面", 12, 1)};
  int calls = 0;
  auto b = build(m, [&](const Context&, int64_t) -> Result<std::vector<Segment>> {
    ++calls;
    return std::vector<Segment>{{10, 11, "早上好", {{10, 10.5, "早上", ""}, {10.5, 11, "好", "。"}}},
                                {12, 13, "晚安", {}}};
  });
  // Both clips use material 7, yet each one fetches for itself.
  EXPECT_EQ(calls, 2);
  ASSERT_GE(b.Cues.size(), 4u);
  EXPECT_EQ(b.Cues[0].Text, "早上好");
  EXPECT_DOUBLE_EQ(b.Cues[0].Start, 0);
  // The last word ends at source time 11, which is 1 on the timeline; the word cue then gets a
  // 0.08 s tail.
  EXPECT_DOUBLE_EQ(b.Cues[0].End, 1.08);
  EXPECT_EQ(b.Cues[1], (Cue{2, 3, "晚安"}));
  EXPECT_EQ(b.Cues[2], (Cue{4, 6, "旁白"}));
  EXPECT_EQ(b.Warnings,
            (std::vector<std::string>{"部分原声字幕缺少词级时间戳，已按句级时间排版；重新解析素材可获得更准确的字幕"}));
  for (size_t i = 1; i < b.Cues.size(); ++i) EXPECT_LE(b.Cues[i - 1].Start, b.Cues[i].Start);
}

TEST(SubtitleProvider, SubtractSpans) {
  using detail::Span;
  using detail::subtractSpans;
  EXPECT_EQ(subtractSpans({{11, 12}}, 10, 14, 0.05), (std::vector<Span>{{10, 11}, {12, 14}}));
  // Spans reaching past 10 to 14 are clipped to it, leaving only 11 to 13.
  EXPECT_EQ(subtractSpans({{9, 11}, {13, 20}}, 10, 14, 0.05), (std::vector<Span>{{11, 13}}));
  EXPECT_EQ(subtractSpans({}, 10, 10.04, 0.05), (std::vector<Span>{}));
}

}  // namespace
}  // namespace corvanta::post::subtitle
