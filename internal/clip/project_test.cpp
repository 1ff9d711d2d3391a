/*
 * Checks the project document's JSON form, its parse errors, the lookups, the time conversion and
 * the overlay of post-production settings. Most cases take a fresh copy from fullProject(), change
 * one thing and look at the effect, so no state passes between them. The two encoding cases
 * compare against golden files, which tie down key order and the choice of omitted keys.
 */
#include "internal/clip/project.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/testing.h"

namespace corvanta::clip {
namespace {

using corvanta::testkit::ParseJSON;

// The golden file's text; with CLIP_UPDATE_GOLDEN set, `got` is written as the new golden first.
std::string golden(const std::string& name, const std::string& got) {
  std::string path = std::string(CLIP_TESTDATA) + "/" + name;
  // A run with the variable set compares the text with what it has just written, so only a run
  // without it checks the encoding.
  if (std::getenv("CLIP_UPDATE_GOLDEN")) testkit::write_file(path, got);
  return testkit::read_file(path);
}

// Every optional key set.
Project fullProject() {
  Project p;
  p.schema = kProjectSchema;
  p.version = 1;
  p.timebase = kTimebase;
  p.id = "proj_42";
  // The brace lists here and below fill members by position, so reordering members in the header
  // changes what these values mean.
  p.task = {42, "标题", "commentary", "A", "auto"};
  p.createdAt = "2026-01-02T03:04:05+08:00";
  p.updatedAt = "2026-01-02T03:04:06Z";
  p.duration = 5500000;
  p.canvas = {1080, 1920, "30/1", 48000, "stereo", "#000000"};
  p.assets.push_back({"mat_7", "video", "material", 7, "/m/a.mp4", 60000000, 1920, 1080, "25/1", true, 44100, 2, {}});
  p.assets.push_back(
      {"tts_1", "audio", "tts", 0, "/c/t.mp3", 5500000, 0, 0, "", false, 0, 0, ProjectTTS{"你好", 9, 2, 1.25}});
  ProjectTrack sub{"track_subtitle", "subtitle", "subtitle", "字幕", true, false, defaultSubtitleStyle(), {}};
  sub.style->bgColor = "#112233";
  sub.style->effects = {"glow"};
  ProjectClip subClip;
  subClip.id = "sub_1";
  subClip.scriptIndex = 1;
  subClip.timelineDuration = 5500000;
  subClip.speed = 1;
  subClip.text = "你好";
  // This font differs from the track's, which lets the overlay test show that a clip's own style
  // is left alone.
  subClip.style = SubtitleStyle{"A", 40, "#FFFFFF", "#000000", 1, "top", "left", 0, "", {}};
  sub.clips.push_back(subClip);
  ProjectTrack main{"track_video_main", "video", "main", "主视频", true, true, std::nullopt, {}};
  ProjectClip shot;
  shot.id = "shot_1";
  shot.assetId = "mat_7";
  shot.materialId = 7;
  shot.scriptIndex = 1;
  shot.label = "镜头 1";
  shot.timelineStart = 0;
  shot.timelineDuration = 5500000;
  shot.sourceIn = 1000000;
  shot.sourceOut = 5000000;
  shot.speed = 0.8;
  // The times fit together: 4000000 of source at speed 0.8 lasts 5000000, and this pad of 500000
  // brings it to the timeline duration of 5500000.
  shot.freezePad = 500000;
  shot.video = ProjectVideo{"cover", {0, 0, 1, 0, 1}, {}};
  shot.audio = ProjectAudio{true, 100, 10, 20, true};
  // The angle brackets and the ampersand bring the encoder's treatment of such characters into the
  // golden text.
  shot.text = "旁白<&>";
  main.clips.push_back(shot);
  // The order matters to the tests below, which take the subtitle track as tracks[0] and the main
  // track as tracks[1].
  p.tracks = {sub, main};
  p.audioMix = {100, 100, 30, 0};
  p.export_ = {"mp4", "h264", "aac", 18, "medium"};
  p.manualEdited = true;
  p.post = ProjectPost{{"burn"}, {true, {{10, 20.5, 30, "gaussian"}}, 1.5}};
  return p;
}

TEST(ClipProject, EncodesInKeyOrderWithEveryOptionalKey) {
  auto text = MarshalProject(fullProject());
  ASSERT_TRUE(text);
  // The newline is added on both sides because the golden file ends with one while the encoder's
  // output does not.
  EXPECT_EQ(*text + "\n", golden("project_full.json", *text + "\n"));
}

TEST(ClipProject, EncodesWithoutAnyOptionalKey) {
  Project p;
  p.schema = kProjectSchema;
  p.version = 1;
  p.timebase = kTimebase;
  p.id = "proj_1";
  p.task = {1, "t", "", "", "confirm"};
  p.tracks.push_back({"track_overlay", "overlay", "overlay", "叠加层", true, false, std::nullopt, {}});
  ProjectClip c;
  c.id = "x";
  // With only its id set, the clip shows which keys are written even at their default value and
  // which are left out.
  p.tracks[0].clips.push_back(c);
  p.post = std::nullopt;
  auto text = MarshalProject(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text + "\n", golden("project_none.json", *text + "\n"));
}

TEST(ClipProject, ParsesWhatItWritesAndIgnoresUnknownKeys) {
  std::string text = *MarshalProject(fullProject());
  // Position 1 is just behind the opening brace, and the inserted text ends in a comma, so the
  // result is still valid JSON with the unknown key in front.
  text.insert(1, R"("futureKey":{"a":[1,2]},)");
  auto p = ParseProject(text);
  ASSERT_TRUE(p) << p.error().message();
  // Comparing encoded texts covers the written fields without needing an equality operator on the
  // structs.
  EXPECT_EQ(*MarshalProject(*p), *MarshalProject(fullProject()));
}

TEST(ClipProject, ParseErrors) {
  auto empty = ParseProject("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(is(empty.error(), ErrProjectMissing()));
  EXPECT_EQ(empty.error().message(), "工程文件不存在");

  // These three decode well and fail the check afterwards: an empty schema, version 2, and a time
  // base of 1000.
  for (const char* doc : {"{}", R"({"schema":"corvanta.clip.project","version":2,"timebase":1000000})",
                          R"({"schema":"corvanta.clip.project","version":1,"timebase":1000})"}) {
    auto r = ParseProject(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(is(r.error(), ErrProjectInvalid()));
    EXPECT_EQ(r.error().message(), "工程文件格式无效: schema/version/timebase 不支持") << doc;
  }
  // These two fail while decoding, one cut off and one with the version as text. Only the start of
  // the message is compared, since the rest is the decoder's own wording.
  for (const char* doc : {"{", R"({"schema":"corvanta.clip.project","version":"1"})"}) {
    auto r = ParseProject(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(is(r.error(), ErrProjectInvalid()));
    EXPECT_EQ(r.error().message().rfind("工程文件格式无效: ", 0), 0u) << r.error().message();
  }
}

TEST(ClipProject, LookupsAreExactAndSkipDisabledTracks) {
  Project p = fullProject();
  // Comparing addresses proves that the lookup returns the element in place and not a copy.
  EXPECT_EQ(assetByID(p, "mat_7"), &p.assets[0]);
  EXPECT_EQ(assetByID(p, "MAT_7"), nullptr);
  EXPECT_EQ(mainTrack(p), &p.tracks[1]);
  p.tracks[1].enabled = false;
  EXPECT_EQ(mainTrack(p), nullptr);
  // The track is still in the list with its role unchanged, so only the enabled flag can hide it.
  EXPECT_EQ(trackByRole(p, "main"), nullptr);
  EXPECT_EQ(trackByRole(p, "Subtitle"), nullptr);
}

TEST(ClipProject, TimesConvertBetweenSecondsAndMicroseconds) {
  EXPECT_EQ(secToUs(0), 0);
  EXPECT_EQ(secToUs(-1), 0);
  // 1000000.4 plus 0.5 is cut to 1000000, while the next case reaches 1000001 because its half is
  // rounded up.
  EXPECT_EQ(secToUs(1.0000004), 1000000);
  EXPECT_EQ(secToUs(1.0000005), 1000001);
  EXPECT_EQ(usToSec(1500000), 1.5);
}

TEST(ClipProject, ApplyPostConfigReplacesThePostSectionAndLaysTheStyleOver) {
  Project p = fullProject();
  // Here the settings sit under a "post" key, while the later cases put "subtitle" and "mask" at
  // the top level; both shapes must be understood.
  ApplyPostConfig(p, ParseJSON(R"({"post":{"subtitle":{"mode":"motion","style":{"font":"B","size":50,"effects":["blur"],
      "align":"right"}},"mask":{"enabled":true,"regions":[{"y":"5","height":2},"text",{"effect":"  mosaic "}],
      "referenceTime":2}}})"));
  ASSERT_TRUE(p.post);
  EXPECT_EQ(p.post->subtitle.mode, "motion");
  EXPECT_TRUE(p.post->mask.enabled);
  EXPECT_EQ(p.post->mask.referenceTime, 2);
  // Three entries go in and the bare text is skipped, so the "mosaic" region moves from index 2 to
  // index 1.
  ASSERT_EQ(p.post->mask.regions.size(), 2u);
  EXPECT_EQ(p.post->mask.regions[0].y, 0);  // a text, even of a number, is no number
  EXPECT_EQ(p.post->mask.regions[0].height, 2);
  EXPECT_EQ(p.post->mask.regions[0].effect, "gaussian");
  EXPECT_EQ(p.post->mask.regions[1].effect, "mosaic");
  const SubtitleStyle& s = *p.tracks[0].style;
  EXPECT_EQ(s.fontFamily, "B");
  EXPECT_EQ(s.fontSize, 50);
  EXPECT_TRUE(s.effects.empty());  // present but holding neither effect: cleared
  EXPECT_EQ(s.bgColor, "#112233");
  // The configuration asks for "right", but alignment is not carried over, so the track keeps its
  // default.
  EXPECT_EQ(s.align, "center");
  EXPECT_EQ(p.tracks[0].clips[0].style->fontFamily, "A");  // clip styles are never touched

  // Mode "none": the post section is still replaced, the style is left alone.
  Project q = fullProject();
  ApplyPostConfig(q, ParseJSON(R"({"subtitle":{"mode":"none","style":{"font":"C"}},"mask":{"enabled":false}})"));
  EXPECT_EQ(q.post->subtitle.mode, "none");
  EXPECT_FALSE(q.post->mask.enabled);
  EXPECT_TRUE(q.post->mask.regions.empty());
  EXPECT_EQ(q.tracks[0].style->fontFamily, "Noto Sans SC");

  // Effects absent: the track keeps its own. A disabled subtitle track changes nothing but post.
  Project r = fullProject();
  ApplyPostConfig(r, ParseJSON(R"({"subtitle":{"mode":"burn","style":{"size":20}}})"));
  EXPECT_EQ(r.tracks[0].style->effects, std::vector<std::string>{"glow"});
  EXPECT_EQ(r.tracks[0].style->fontSize, 20);
  Project d = fullProject();
  d.tracks[0].enabled = false;
  // This call goes through the map overload. With the only subtitle track disabled the lookup
  // finds none, and the size stays at the default 36 instead of 20.
  ApplyPostConfig(
      d, std::map<std::string, json::Value>{{"subtitle", ParseJSON(R"({"mode":"burn","style":{"size":20}})")}});
  EXPECT_EQ(d.post->subtitle.mode, "burn");
  EXPECT_EQ(d.tracks[0].style->fontSize, 36);
}

}  // namespace
}  // namespace corvanta::clip
