// The pure rules of the clip road: plan values, layout, project builder, file names and
// cache keys.
#include "internal/clip/road.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/testing.h"
#include "internal/clip/errors.h"

namespace corvanta::clip {
namespace {

// Feeds hand-made segments, voice lengths and probe results to the planning, layout and
// project-building rules and compares the results with worked numbers. The functions form a chain:
// config and script become a plan, plan segments and voice lengths become scheduled source spans,
// and kept spans become timeline clips. Layout depends on segment order, since a span taken from a
// material moves the start of later ones from that material. Times are seconds until the builder
// turns them into whole microseconds. Voice lengths, voice files and schedules must agree on
// segment index and position.
PlanSegment seg(int64_t index, const std::string& text, double start, double end, bool ost = false, int64_t mat = 1) {
  PlanSegment s;
  s.Index = index, s.Text = text, s.MaterialID = mat, s.Start = start, s.End = end, s.Dur = end - start, s.OST = ost;
  return s;
}

TEST(ClipLayout, WorkedExampleAndTailModes) {
  std::vector<PlanSegment> segs{seg(1, "a", 2, 8), seg(2, "b", 5, 10), seg(3, "", 10, 14, true), seg(4, "d", 17, 20)};
  std::map<int64_t, double> mat{{1, 20}};
  // Segment 3 keeps its original sound, so it has no entry here and takes its length from its own
  // 10 to 14 span.
  std::map<int64_t, double> voice{{1, 6}, {2, 5}, {4, 8}};
  auto l = layoutWithTail(segs, mat, &voice, "freeze");
  struct Want {
    double start, end, speed, pad, total, shift;
  } want[] = {{2, 8, 1, 0, 6, 0}, {8, 13, 1, 0, 5, 3}, {13, 17, 1, 0, 4, 3}, {17, 20, 0.5, 2, 8, 0}};
  ASSERT_EQ(l.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(l[i].Keep);
    EXPECT_DOUBLE_EQ(l[i].SourceStart, want[i].start);
    EXPECT_DOUBLE_EQ(l[i].SourceEnd, want[i].end);
    EXPECT_DOUBLE_EQ(l[i].Speed, want[i].speed);
    EXPECT_DOUBLE_EQ(l[i].PadSec, want[i].pad);
    EXPECT_DOUBLE_EQ(l[i].TotalSec, want[i].total);
    EXPECT_DOUBLE_EQ(l[i].ShiftSec, want[i].shift);
  }
  // The mode is trimmed and case-folded before it is compared. Segment 4 is last and needs a 2 s
  // pad, so drop mode removes it and three remain.
  auto dropped = layoutWithTail(segs, mat, &voice, " DROP ");
  EXPECT_FALSE(dropped[3].Keep);
  EXPECT_EQ(dropped[3].Reason, "tailDropped");
  EXPECT_EQ(countKept(dropped), 3u);

  // A fifth segment jumping back starts at its own request, and the tail rule looks at it.
  segs.push_back(seg(5, "e", 3, 9));
  voice[5] = 4;
  // Segment 4 still has its 2 s pad but is no longer last, so it stays. Segment 5 has 4 s of voice
  // and ample footage from 3, so it needs no pad.
  auto back = layoutWithTail(segs, mat, &voice, "drop");
  EXPECT_TRUE(back[3].Keep);
  EXPECT_DOUBLE_EQ(back[4].SourceStart, 3);
  EXPECT_TRUE(back[4].Keep);
}

// For narration the voice length decides the total and the segment's own end is ignored; for
// original sound the requested span decides it. Footage shorter than the voice is slowed first,
// down to 0.5, and only the rest is padded.
TEST(ClipLayout, EdgeCases) {
  struct Case {
    const char* name;
    PlanSegment s;
    double material, voice;
    const char* reason;  // empty: kept
    double speed, pad, total;
  } cases[] = {
      {"no duration: whole voice", seg(1, "t", 3, 4), 0, 9, "", 1, 0, 9},
      {"3 s left of 4", seg(1, "t", 7, 8), 10, 4, "", 0.75, 0, 4},
      {"1 s left of 4", seg(1, "t", 9, 10), 10, 4, "", 0.5, 2, 4},
      {"0.2 s left", seg(1, "t", 9.8, 10), 10, 4, "noFrame", 0, 0, 0},
      {"voice of 0.2 s", seg(1, "t", 1, 2), 10, 0.2, "noFrame", 0, 0, 0},
      {"voice of 0", seg(1, "t", 1, 2), 10, 0, "invalid", 0, 0, 0},
      {"ost too short", seg(1, "", 5, 5.8, true), 10, 0, "tooShort", 0, 0, 0},
      {"ost reversed", seg(1, "", 5, 4, true), 10, 0, "invalid", 0, 0, 0},
      {"ost past the end", seg(1, "", 10, 12, true), 10, 0, "invalid", 0, 0, 0},
      {"ost cut at the end", seg(1, "x", 8, 12, true), 10, 0, "", 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int64_t, double> mat;
    // Zero means the material has no map entry, which is how an unknown duration reaches the
    // layout; the span is then not cut to any material end.
    if (c.material > 0) mat[1] = c.material;
    std::map<int64_t, double> voice{{1, c.voice}};
    auto l = planLayout({c.s}, mat, &voice);
    EXPECT_EQ(l[0].Keep, std::string(c.reason).empty());
    EXPECT_EQ(l[0].Reason, c.reason);
    EXPECT_DOUBLE_EQ(l[0].Speed, c.speed);
    EXPECT_DOUBLE_EQ(l[0].PadSec, c.pad);
    EXPECT_DOUBLE_EQ(l[0].TotalSec, c.total);
  }
  // Original sound after a cursor left at 12.5 s; a start 0.5 s back is no jump; other
  // materials never push.
  std::map<int64_t, double> mat{{1, 15}, {2, 30}};
  // The voice runs from 8 to 12.5, which leaves the cursor there. The next segment wants 4 s but
  // the material ends at 15, so it gets 2.5.
  std::map<int64_t, double> voice{{1, 4.5}};
  auto l =
      planLayout({seg(1, "v", 8, 9), seg(2, "", 10, 14, true), seg(3, "", 9.5, 11, true, 1), seg(4, "", 2, 4, true, 2)},
                 mat, &voice);
  EXPECT_DOUBLE_EQ(l[1].SourceStart, 12.5);
  EXPECT_DOUBLE_EQ(l[1].SourceEnd, 15);
  EXPECT_FALSE(l[2].Keep);  // 9.5 is not a jump back from 10: the cursor at 15 leaves nothing
  EXPECT_DOUBLE_EQ(l[3].SourceStart, 2);
  // Drop mode: a single kept entry with a pad stays; a pad of exactly 0.1 s stays.
  std::map<int64_t, double> one{{1, 10}};
  std::map<int64_t, double> v1{{1, 4}};
  EXPECT_TRUE(layoutWithTail({seg(1, "t", 9, 10)}, one, &v1, "drop")[0].Keep);
  // The second voice is 4.1 s over 2 s of footage: 2/4.1 falls just under 0.5, so the speed is
  // held at 0.5, giving 4 s and a pad of 0.1. Floating-point subtraction makes that pad inexact,
  // hence the tolerance.
  std::map<int64_t, double> v2{{1, 2}, {2, 4.1}};
  auto pad = layoutWithTail({seg(1, "a", 0, 2), seg(2, "b", 8, 10)}, one, &v2, "drop");
  EXPECT_NEAR(pad[1].PadSec, 0.1, 1e-9);
  EXPECT_TRUE(pad[1].Keep);
}

TEST(ClipPlan, SnapshotRules) {
  auto plan = [](std::map<std::string, json::Value> cfg) {
    testkit::TempDir dir{"clip-plan"};
    std::string f = (dir.path() / "m.mp4").string();
    // The material must exist on disk for the plan to be built; its content doesn't matter because
    // the probe is faked.
    std::ofstream(f) << "x";
    RunData rd;
    rd.Config = std::move(cfg);
    rd.Script.Materials = {{1, f}};
    rd.Script.Segments = {seg(1, "t", 0, 1)};
    // Odd dimensions show the rounding down to even ones, 641x361 to 640x360. The zero sample rate
    // and empty channel layout make the plan fall back to 48000 and stereo.
    auto probe = [](const std::string&) -> Result<mediaInfo> { return mediaInfo{20, 641, 361, "30000/1001", 0, ""}; };
    auto p = buildPlan(&rd, probe);
    // A failed plan is reported here, because the default Plan returned below would still satisfy
    // several of the default-value checks.
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p.value_or(Plan{});
  };
  Plan empty = plan({});
  EXPECT_EQ(empty.VoiceType, 1);
  EXPECT_EQ(empty.Speed, 1);
  EXPECT_EQ(empty.VoiceVolume, 100);
  EXPECT_EQ(empty.BGMVolume, 30);
  EXPECT_EQ(empty.TailMode, "freeze");
  EXPECT_EQ(empty.Video.Width, 640);
  EXPECT_EQ(empty.Video.Height, 360);
  EXPECT_EQ(empty.Video.FPS, "30000/1001");
  EXPECT_EQ(empty.Video.SampleRate, 48000);
  EXPECT_EQ(empty.Video.ChannelLayout, "stereo");

  // An out-of-range speed returns to 1 instead of being clamped to a limit, while a music volume
  // of 101 is clamped to 100, not reset to 30. A fractional frame rate loses its fraction: 29.97
  // becomes 29/1.
  Plan p = plan({{"voiceMode", " Clone "},
                 {"speed", 2.01},
                 {"volume", 150},
                 {"bgmVolume", 101},
                 {"aspect", "9:16"},
                 {"resolution", "1080p"},
                 {"fps", 29.97},
                 {"bgm", "/nonexistent.mp3"}});
  EXPECT_EQ(p.VoiceType, 2);
  EXPECT_EQ(p.Speed, 1);
  EXPECT_EQ(p.VoiceVolume, 100);
  EXPECT_EQ(p.BGMVolume, 100);
  EXPECT_EQ(p.Video.Width, 1080);
  EXPECT_EQ(p.Video.Height, 1920);
  EXPECT_EQ(p.Video.FPS, "29/1");
  EXPECT_EQ(p.BGMPath, "");
  // A speed given as text is ignored, although a frame rate given as text is accepted.
  EXPECT_EQ(plan({{"speed", "1.5"}, {"bgmVolume", -5}, {"fps", "24"}}).Speed, 1);
  EXPECT_EQ(plan({{"fps", "24"}}).Video.FPS, "24/1");
  EXPECT_EQ(plan({{"fps", "abc"}}).Video.FPS, "30000/1001");
  // Resolution keys are case-sensitive: an unknown key falls back to the source size.
  EXPECT_EQ(plan({{"resolution", "1080P"}, {"aspect", "16:9"}}).Video.Width, 640);

  struct Size {
    const char *res, *aspect;
    int64_t w, h;
  } sizes[] = {{"720p", "4:3", 960, 720},
               {"2k", "9:16", 1440, 2560},
               {"4k", "1:1", 2160, 2160},
               {"4k", "16:9", 3840, 2160},
               {"1080p", "4:3", 1440, 1080}};
  for (const auto& s : sizes) {
    auto [w, h, ok] = resolveFrameSize(s.aspect, s.res);
    EXPECT_TRUE(ok);
    EXPECT_EQ(w, s.w) << s.res << " " << s.aspect;
    EXPECT_EQ(h, s.h) << s.res << " " << s.aspect;
  }
}

TEST(ClipPlan, Failures) {
  testkit::TempDir dir{"clip-plan"};
  std::string f = (dir.path() / "m.mp4").string();
  std::ofstream(f) << "x";
  auto badProbe = [](const std::string&) -> Result<mediaInfo> { return fail("unreadable"); };
  RunData rd;
  EXPECT_TRUE(buildPlan(&rd, badProbe).error().is(ErrNoSegments()));
  rd.Script.Segments = {seg(1, "t", 0, 1, false, 7)};
  // The missing material file is reported before the segment's reference to the unknown material
  // 7.
  rd.Script.Materials = {{12, "  "}};
  auto r = buildPlan(&rd, badProbe);
  EXPECT_EQ(r.error().message(), "素材文件不存在: 素材 12");
  rd.Script.Materials = {{1, f}};
  r = buildPlan(&rd, badProbe);  // follows the source: an unreadable material is an error
  EXPECT_TRUE(r.error().is(errConfigInvalid()));
  // With frame rate and size both fixed, nothing has to come from the source, so the failing probe
  // is tolerated and the segment check is reached.
  rd.Config = {{"fps", 30}, {"aspect", "16:9"}, {"resolution", "720p"}};
  r = buildPlan(&rd, badProbe);
  EXPECT_EQ(r.error().message(), "剪辑配置无效: 片段 1 引用了未提供的素材 7");
  rd.Script.Segments[0].MaterialID = 1;
  r = buildPlan(&rd, badProbe);
  ASSERT_TRUE(r);
  // The unprobed material gets no duration entry, which the layout reads as an unknown length.
  EXPECT_TRUE(r->MaterialDuration.empty());
}

TEST(ClipBuilder, TimelineAndAssets) {
  RunData rd;
  rd.TaskID = 9, rd.Title = "t", rd.Script.Materials = {{1, "/m1.mp4"}, {2, "/m2.mp4"}};
  Plan plan;
  plan.VoiceVolume = 80, plan.BGMVolume = 40, plan.BGMPath = "/bgm.mp3",
  plan.Video = {1280, 720, "30/1", 48000, "stereo"};
  plan.MaterialInfo[1] = mediaInfo{20, 640, 360, "30/1", 44100, "stereo"};
  plan.Segments = {seg(1, "旁白", 0, 3), seg(2, "原声", 3, 6, true), seg(3, "丢弃", 6, 9)};
  // The third entry keeps its default of not kept, so segment 3 must leave no clip, subtitle or
  // voice asset although it has a voice file.
  std::vector<scheduled> layout(3);
  layout[0] = {true, "", 0, 2.5, 2.5, 0, 0, 0};
  layout[1] = {true, "", 3, 6.0004, 3.0004, 1, 0, 0};
  std::map<int64_t, double> durs{{1, 2.5}, {3, 3}};
  std::map<int64_t, std::string> files{{1, "/cache/a.mp3"}, {3, "/cache/c.mp3"}};
  Project p = buildProject(rd, plan, layout, &durs, &files);
  // 2.5 s plus 3.0004 s is 5.5004 s, or 5500400 microseconds.
  EXPECT_EQ(p.duration, 5500400);
  const ProjectTrack* main = mainTrack(p);
  ASSERT_EQ(main->clips.size(), 2u);
  EXPECT_EQ(main->clips[0].speed, 1);  // a layout speed of 0 is written as 1
  EXPECT_EQ(main->clips[1].timelineStart, 2500000);
  EXPECT_EQ(main->clips[1].timelineDuration, 3000400);
  EXPECT_TRUE(main->clips[1].audio->enabled);
  EXPECT_EQ(main->clips[1].audio->volume, 100);
  const ProjectTrack* voice = trackByRole(p, "voice");
  ASSERT_EQ(voice->clips.size(), 1u);  // the original-sound segment has no voice
  EXPECT_EQ(voice->clips[0].audio->volume, 80);
  // Original-sound segments with text still get a subtitle, though no voice clip.
  EXPECT_EQ(trackByRole(p, "subtitle")->clips.size(), 2u);
  ASSERT_EQ(p.assets.size(), 4u);  // two materials, one voice of a kept segment, the music
  // Material 2 has no probe info, so its duration is written as 0 and its channels as 2.
  EXPECT_EQ(p.assets[1].duration, 0);
  EXPECT_EQ(p.assets[1].channels, 2);
  EXPECT_EQ(p.assets[2].id, "tts_1");
  EXPECT_EQ(p.assets[3].id, "bgm_1");
  EXPECT_EQ(trackByRole(p, "bgm")->clips[0].audio->volume, 40);
  // Half a microsecond rounds up; anything less rounds to zero.
  EXPECT_EQ(secToUs(0.0000004), 0);
  EXPECT_EQ(secToUs(0.0000005), 1);
  auto json = MarshalProject(p);
  ASSERT_TRUE(json);
  // No layout entry has a pad, so the field is left out of the JSON altogether.
  EXPECT_EQ(json->find("freezePad"), std::string::npos);
  EXPECT_TRUE(parseProject(*json));
}

TEST(ClipFiles, SafeFileNameAndCacheKey) {
  EXPECT_EQ(safeFileName("  我的 视频!!  "), "我的_视频");
  EXPECT_EQ(safeFileName("!!!"), "");
  // Each unusable character becomes its own underscore; runs aren't collapsed.
  EXPECT_EQ(safeFileName("a/../b"), "a____b");
  // Leading hyphens are stripped, so the name can't read as a command-line option; a trailing one
  // stays.
  EXPECT_EQ(safeFileName("-rm -rf 片尾-"), "rm_-rf_片尾-");
  EXPECT_EQ(safeFileName("_-_-"), "");
  std::string longName = safeFileName(std::string(100, 'x'));
  EXPECT_EQ(longName.size(), 80u);
  // The limit counts bytes, but a character isn't split: after 40 single bytes, 13 three-byte
  // characters end at 79 and the 14th at 82.
  std::string cjk = safeFileName(std::string(40, 'x') + "中中中中中中中中中中中中中中中");
  EXPECT_GE(cjk.size(), 80u);
  EXPECT_LE(cjk.size(), 82u);

  ttsRequest a{"你好", 5, 1, 1, 1};
  // Voice type 3 counts as 1, a speed of 1.001 counts as 1, and the last field isn't part of the
  // key, so both requests share one cached file.
  ttsRequest b{"你好", 5, 3, 1.001, 2};
  EXPECT_EQ(cacheKey(a), cacheKey(b));
  EXPECT_EQ(cacheKey(a).size(), 32u);
  b.voiceType = 2;
  EXPECT_NE(cacheKey(a), cacheKey(b));
}

}  // namespace
}  // namespace corvanta::clip
