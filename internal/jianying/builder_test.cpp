/*
 * Builds drafts from small clip projects and checks the segments, materials and errors that come
 * out, then the helpers for text styles, colours, frame rates, ids and file names. The build tests
 * start from projectWith, whose main track has one clip, and change single fields through track().
 * Draft tracks are read by position: the main video is built last, so it is track 0 when alone and
 * track 1 once a subtitle, voice or music track comes before it. Times are in microseconds.
 */
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "internal/jianying/model.h"
#include "internal/jianying/testing.h"

namespace corvanta::jianying {
namespace {

using namespace testing;

// The at calls throw on a wrong index, which fails the test instead of reading past the end. The
// reference dies when the draft is assigned anew.
const Segment& seg(const Draft& d, size_t track, size_t i) { return d.Tracks.at(track).Segments.at(i); }

// The 5 s clip loses 2 s to the pad, so 3 s move and only the first 3 s of the source are used.
// The held frame takes the last 0.1 s of those, not of the whole source, and 0.1 s over 2 s gives
// the speed of 0.05.
TEST(JianyingBuilder, AFreezePadHoldsTheLastTenthOfASecondSlowedDown) {
  auto p = projectWith("/v.mp4");
  auto& c = track(p, "main").clips[0];
  c.timelineStart = 1000000;
  c.sourceIn = 500000;
  c.sourceOut = 5500000;  // 5 s of source
  c.freezePad = 2000000;
  auto d = BuildDraft(&p).value();
  ASSERT_EQ(d.Tracks.size(), 1u);
  ASSERT_EQ(d.Tracks[0].Segments.size(), 2u);
  const Segment& moving = seg(d, 0, 0);
  EXPECT_EQ(moving.SourceTimerange, (Timerange{500000, 3000000}));
  EXPECT_EQ(moving.TargetTimerange, (Timerange{1000000, 3000000}));
  EXPECT_EQ(moving.Speed, 1);
  const Segment& freeze = seg(d, 0, 1);
  EXPECT_EQ(freeze.ID, "shot_1_freeze");
  EXPECT_EQ(freeze.SourceTimerange, (Timerange{500000 + 2900000, 100000}));
  EXPECT_EQ(freeze.TargetTimerange, (Timerange{4000000, 2000000}));
  EXPECT_DOUBLE_EQ(freeze.Speed, 0.05);
  // The moving part starts at 1 s and lasts 3 s, and the 2 s pad follows it: 1 + 3 + 2 = 6 s.
  EXPECT_EQ(d.Duration, 6000000);
  // Each segment has its own speed material.
  ASSERT_EQ(d.Materials.Speeds.size(), 2u);
  EXPECT_EQ(freeze.ExtraMaterialRefs, std::vector<std::string>{"s_shot_1_freeze"});
}

// The moving part is 1.04 - 1 = 0.04 s, less than the usual 0.1 s. Taking a full 0.1 s from its
// end would start the frame at -0.06 s; limited to what was used, it starts at 0.
TEST(JianyingBuilder, AFreezeOfAShortSourceReplaysThatSourceAndNeverStartsBeforeIt) {
  auto p = projectWith("/v.mp4");
  auto& c = track(p, "main").clips[0];
  c.sourceIn = 0;
  c.sourceOut = 40000;  // 0.04 s used
  c.timelineDuration = 1040000;
  c.freezePad = 1000000;
  auto d = BuildDraft(&p).value();
  const Segment& freeze = seg(d, 0, 1);
  EXPECT_EQ(freeze.SourceTimerange, (Timerange{0, 40000}));
  EXPECT_DOUBLE_EQ(freeze.Speed, 0.04);
}

// The first two rows compare source and timeline length; the other three give pads outside the
// range from 0 up to the clip's length, which count as 0.
TEST(JianyingBuilder, SpeedsFollowSourceAgainstMovingPartAndPadsOutOfRangeCountAsNone) {
  struct Case {
    int64_t sourceLen, duration, pad, wantUsed, wantTarget;
    double wantSpeed;
    size_t segments;
  } cases[] = {
      {1000000, 2000000, 0, 1000000, 2000000, 0.5, 1},      // slowed to fill
      {3000000, 2000000, 0, 2000000, 2000000, 1, 1},        // cut to the moving part
      {3000000, 2000000, 2000000, 2000000, 2000000, 1, 1},  // pad equal to the length
      {3000000, 2000000, 5000000, 2000000, 2000000, 1, 1},  // pad beyond it
      {3000000, 2000000, -5, 2000000, 2000000, 1, 1},       // negative pad
  };
  for (const auto& tc : cases) {
    auto p = projectWith("/v.mp4");
    auto& c = track(p, "main").clips[0];
    c.sourceOut = tc.sourceLen;
    c.timelineDuration = tc.duration;
    c.freezePad = tc.pad;
    auto d = BuildDraft(&p).value();
    // A single segment shows that no held frame was added for a pad out of range.
    ASSERT_EQ(d.Tracks[0].Segments.size(), tc.segments) << tc.pad;
    EXPECT_EQ(seg(d, 0, 0).SourceTimerange->Duration, tc.wantUsed);
    EXPECT_EQ(seg(d, 0, 0).TargetTimerange.Duration, tc.wantTarget);
    EXPECT_DOUBLE_EQ(seg(d, 0, 0).Speed, tc.wantSpeed);
  }
}

// The project is made anew before each further case, so that an earlier defect does not hide the
// error being checked.
TEST(JianyingBuilder, MainTrackErrorsEndTheBuild) {
  EXPECT_EQ(BuildDraft(nullptr).error().message(), "工程为空");
  auto p = projectWith("/v.mp4");
  // A disabled track is passed over in the search, so the error is the same as for a missing one.
  track(p, "main").enabled = false;
  EXPECT_EQ(BuildDraft(&p).error().message(), "工程缺少主视频轨");
  p = projectWith("/v.mp4");
  track(p, "main").clips.clear();
  EXPECT_EQ(BuildDraft(&p).error().message(), "工程缺少可导出的视频片段");
  p = projectWith("/v.mp4");
  track(p, "main").clips[0].assetId = "gone";
  EXPECT_EQ(BuildDraft(&p).error().message(), "片段 shot_1 引用的素材不存在");
  p = projectWith("/v.mp4");
  // With its end at 0 the clip has no source left, yet its timeline length is still positive, so
  // it fails instead of being skipped.
  track(p, "main").clips[0].sourceOut = 0;
  EXPECT_EQ(BuildDraft(&p).error().message(), "片段 shot_1 的源区间为空");
}

// 150 s over a 60 s file needs three pieces, at 0, 60 and 120 s, each playing the file from its
// start.
TEST(JianyingBuilder, BackgroundMusicRepeatsFromItsStartToFillTheProject) {
  auto p = projectWith("/v.mp4");
  p.duration = 150000000;
  p.assets.push_back(assetOf("bgm_1", "/m.mp3", 60000000));
  auto bgm = trackOf("track_bgm", "audio", "bgm");
  bgm.clips.push_back(clipOf("bgm_1", "bgm_1", 7, 8, 9, 10));  // its own times are ignored
  p.tracks.push_back(bgm);
  auto d = BuildDraft(&p).value();
  ASSERT_EQ(d.Tracks.size(), 2u);
  ASSERT_EQ(d.Tracks[0].Type, "audio");
  ASSERT_EQ(d.Tracks[0].Segments.size(), 3u);
  const int64_t s60 = 60000000;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seg(d, 0, i).ID, "bgm_1_" + std::to_string(i + 1));
    EXPECT_EQ(seg(d, 0, i).TargetTimerange.Start, i * s60);
    EXPECT_EQ(seg(d, 0, i).SourceTimerange->Start, 0);
    // 0.3 is the 30 percent that bgmTrack takes for a clip without audio settings.
    EXPECT_DOUBLE_EQ(seg(d, 0, i).Volume, 0.3);
  }
  // The last piece is cut to what is left: 150 - 120 = 30 s.
  EXPECT_EQ(seg(d, 0, 2).TargetTimerange.Duration, 30000000);

  // The file's own 60 s still give a valid loop length, so bgmTrack does not return early; its
  // loop just has nothing to lay.
  p.duration = 0;  // nothing to fill: the track stays, empty
  d = BuildDraft(&p).value();
  ASSERT_EQ(d.Tracks.size(), 2u);
  EXPECT_TRUE(d.Tracks[0].Segments.empty());
}

// One microsecond of music in an hour would need 3.6 billion pieces without the cap. Stopping
// early does not shorten the draft, whose length starts from the project's.
TEST(JianyingBuilder, ATinyMusicFileLaysAtMostTenThousandSegments) {
  auto p = projectWith("/v.mp4");
  p.duration = 3600000000;                            // an hour
  p.assets.push_back(assetOf("bgm_1", "/m.mp3", 1));  // one microsecond
  auto bgm = trackOf("track_bgm", "audio", "bgm");
  bgm.clips.push_back(clipOf("bgm_1", "bgm_1", 0, 0, 0, 0));
  p.tracks.push_back(bgm);
  auto d = BuildDraft(&p).value();
  EXPECT_EQ(d.Tracks[0].Segments.size(), static_cast<size_t>(kMaxMusicSegments));
  EXPECT_EQ(d.Duration, 3600000000);
}

// Shot and narration share script index 1, so the shot's sound, set to 80, is dropped in favour of
// the voice.
TEST(JianyingBuilder, VoiceClipsMuteTheirShotsUnlessTheTimelineWasEditedByHand) {
  auto p = projectWith("/v.mp4");
  auto& shot = track(p, "main").clips[0];
  shot.scriptIndex = 1;
  shot.audio = clip::ProjectAudio{true, 80};
  p.assets.push_back(assetOf("tts_1", "/voice.mp3", 4000000));
  auto voice = trackOf("track_voice", "audio", "voice");
  // Source start and end are both 3 s, so the whole 4 s file is used; in a 2 s slot that makes a
  // speed of 2.
  auto vc = clipOf("voice_1", "tts_1", 0, 2000000, 3000000, 3000000);  // empty window
  vc.scriptIndex = 1;
  voice.clips.push_back(vc);
  // A missing asset only drops a voice clip, whereas on the main track it ends the build.
  voice.clips.push_back(clipOf("voice_2", "missing", 0, 1, 0, 1));  // skipped
  p.tracks.push_back(voice);

  auto d = BuildDraft(&p).value();
  ASSERT_EQ(d.Tracks.size(), 2u);
  ASSERT_EQ(d.Tracks[0].Segments.size(), 1u);
  EXPECT_EQ(seg(d, 0, 0).SourceTimerange, (Timerange{0, 4000000}));
  EXPECT_DOUBLE_EQ(seg(d, 0, 0).Speed, 2);
  EXPECT_EQ(seg(d, 1, 0).Volume, 0);

  // On a manually edited project the shot's own volume counts again, voice or not: 80 percent is
  // 0.8.
  p.manualEdited = true;
  d = BuildDraft(&p).value();
  EXPECT_DOUBLE_EQ(seg(d, 1, 0).Volume, 0.8);
}

// Of three clips one survives: the blank one falls to the trimming check, the hidden one to its
// merged position of none. Neither may leave a text material behind.
TEST(JianyingBuilder, SubtitlesBecomeTextSegmentsPlacedByTheirStyle) {
  auto p = projectWith("/v.mp4");
  auto sub = trackOf("track_sub", "subtitle", "subtitle");
  auto c1 = clipOf("sub_1", "", 0, 1000000, 0, 0);
  c1.text = "A&B <b>";
  auto blank = clipOf("sub_2", "", 0, 1000000, 0, 0);
  blank.text = "  \t";
  auto hidden = clipOf("sub_3", "", 0, 1000000, 0, 0);
  hidden.text = "hidden";
  hidden.style = clip::SubtitleStyle{};
  hidden.style->position = "none";
  sub.clips = {c1, blank, hidden};
  // The place in the project's list does not matter here; text comes first in the draft because
  // BuildDraft handles subtitles first.
  p.tracks.insert(p.tracks.begin(), sub);

  auto d = BuildDraft(&p).value();
  ASSERT_EQ(d.Tracks.size(), 2u);
  EXPECT_EQ(d.Tracks[0].Type, "text");
  ASSERT_EQ(d.Tracks[0].Segments.size(), 1u);
  ASSERT_EQ(d.Materials.Texts.size(), 1u);
  const TextMaterial& t = d.Materials.Texts[0];
  EXPECT_EQ(t.ID, "t_sub_1");
  EXPECT_EQ(t.CheckFlag, 15);
  EXPECT_EQ(t.Content,
            R"({"styles":[{"fill":{"alpha":1,"content":{"render_type":"solid","solid":{"alpha":1,"color":[1,1,1]}}},)"
            R"("range":[0,7],"size":3.33,"bold":false,"italic":false,"underline":false,)"
            R"("strokes":[{"content":{"solid":{"alpha":1,"color":[0,0,0]}},"width":0.04}]}],)"
            R"("text":"A\u0026B \u003cb\u003e"})");
  // Default style: bottom, 10 % up: h + 0.2 - 1 with h = 36 * 1080 / 1080 / 1080.
  EXPECT_DOUBLE_EQ(seg(d, 0, 0).ClipSettings->TransformY, 36.0 / 1080 + 0.2 - 1);
  EXPECT_FALSE(seg(d, 0, 0).SourceTimerange);

  // With all texts blank the whole track is dropped, which leaves only the main video.
  for (auto& c : track(p, "subtitle").clips) c.text = " ";
  d = BuildDraft(&p).value();
  EXPECT_EQ(d.Tracks.size(), 1u);  // no empty text track
}

TEST(JianyingBuilder, TextStylesAndColours) {
  clip::SubtitleStyle s = clip::defaultSubtitleStyle();
  struct {
    int64_t font;
    double size;
  } sizes[] = {{36, 3.33}, {5, 1}, {300, 15}};
  // 36 comes out as 3.33, while 5 and 300 are held at 1 and 15.
  for (auto [font, size] : sizes) {
    s.fontSize = font;
    auto m = detail::buildTextMaterial("x", "t", s);
    EXPECT_NE(m.Content.find(sprintf("\"size\":%v,", size)), std::string::npos) << font;
  }
  EXPECT_EQ(detail::hexToRGB("#FFF"), (std::vector<double>{1, 1, 1}));
  // Text that is no colour code falls back to white instead of failing.
  EXPECT_EQ(detail::hexToRGB("red"), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(detail::hexToRGB("#FF0000"), (std::vector<double>{1, 0, 0}));
  s = clip::defaultSubtitleStyle();
  // Only five digits follow the hash, so no background is written; with the stroke width at 0 as
  // well, the check flag is 7 instead of the 15 seen with the default style.
  s.bgColor = "#12345";
  s.strokeWidth = 0;
  auto m = detail::buildTextMaterial("x", "t", s);
  EXPECT_EQ(m.Content.find("background"), std::string::npos);
  EXPECT_NE(m.Content.find(R"("strokes":null)"), std::string::npos);
  EXPECT_EQ(m.CheckFlag, 7);
  // Spaces around a colour code are ignored.
  s.bgColor = " #000000 ";
  s.align = "right";
  m = detail::buildTextMaterial("x", "t", s);
  EXPECT_NE(m.Content.find(R"("background":{"color":[0,0,0],"style":1})"), std::string::npos);
  EXPECT_EQ(m.Alignment, 2);
}

// In UTF-8 the first name has six bytes after the hash and the second eighteen, so a check for six
// bytes would reverse both results.
TEST(JianyingBuilder, BackgroundColourLengthCountsCharactersNotBytes) {
  auto s = clip::defaultSubtitleStyle();
  s.bgColor = "#红色";  // six bytes, two characters: no background
  EXPECT_EQ(detail::buildTextMaterial("x", "t", s).Content.find("background"), std::string::npos);
  s.bgColor = "深红色的背景";  // six characters that are no code: a white background
  EXPECT_NE(detail::buildTextMaterial("x", "t", s).Content.find(R"("background":{"color":[1,1,1],"style":1})"),
            std::string::npos);
}

// Whatever gives no finite, positive rate becomes 30, including a zero divisor. In 1e308/1e-308
// both parts are finite but the quotient overflows, so the result has to be checked as well as the
// parts.
TEST(JianyingBuilder, FrameRatesParseOnlyFiniteDecimalNumbers) {
  struct {
    const char* text;
    double fps;
  } cases[] = {{"30/1", 30},  {"30000/1001", 29.97002997002997},
               {"25", 25},    {" 24 ", 24},
               {"", 30},      {"0", 30},
               {"abc", 30},   {"/30", 30},
               {"30/0", 30},  {"inf", 30},
               {"nan", 30},   {"0x1e", 30},
               {"1e400", 30}, {"1e308/1e-308", 30},
               {"-25", 30},   {"29.97", 29.97}};
  for (auto [text, fps] : cases) EXPECT_DOUBLE_EQ(detail::parseFPS(text), fps) << text;
}

// Replacement works by character, not by byte: two Chinese characters and a space give three
// underscores, and a stray invalid byte gives one. An empty id becomes x, so a prefixed id is
// never just its prefix.
TEST(JianyingBuilder, IdsAndFileNames) {
  EXPECT_EQ(detail::sanitizeID("中文 1"), "___1");
  EXPECT_EQ(detail::sanitizeID(""), "x");
  EXPECT_EQ(detail::sanitizeID("a\xff-b_"), "a_-b_");
  // Backslashes separate path parts too, and trailing slashes are dropped before the last part is
  // taken.
  EXPECT_EQ(detail::fileName(R"(C:\media\a.mp4)"), "a.mp4");
  EXPECT_EQ(detail::fileName("/x/y/"), "y");
  EXPECT_EQ(detail::fileName("//"), "/");
  EXPECT_EQ(detail::fileName(""), "");
}

// Both clips name asset mat_1, so the second finds the material already made. Speeds are not
// shared: each segment gets its own.
TEST(JianyingBuilder, ClipsOfOneAssetShareOneVideoMaterial) {
  auto p = projectWith("/v.mp4");
  track(p, "main").clips.push_back(clipOf("shot_2", "mat_1", 5000000, 1000000, 0, 1000000));
  auto d = BuildDraft(&p).value();
  EXPECT_EQ(d.Materials.Videos.size(), 1u);
  EXPECT_EQ(d.Materials.Videos[0].ID, "v_mat_1");
  EXPECT_EQ(d.Materials.Videos[0].Width, 640);
  EXPECT_EQ(d.Materials.Speeds.size(), 2u);
}

}  // namespace
}  // namespace corvanta::jianying
