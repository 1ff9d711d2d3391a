/*
 * Checks the rendered draft documents as a reader would see them. Small projects go through
 * BuildDraft and Draft::Render, and the text is parsed back so that members can be compared by
 * value. Number forms, escapes and indentation do not survive parsing, so those are searched for
 * in the raw text. The meta document and the id generator are called directly, without a project.
 */
#include "internal/jianying/render.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "base/testing/testing.h"
#include "internal/jianying/testing.h"

namespace corvanta::jianying {
namespace {

using corvanta::testkit::ParseJSON;

using namespace testing;

// Every track kind: subtitle, voice, music and the main video.
clip::Project fullProject() {
  // The main video track from projectWith comes first in this project, while the content test
  // expects it last in the draft, so the reordering by BuildDraft is covered too.
  auto p = projectWith("/media/v.mp4");
  p.task.title = "A & B";
  // A fractional rate: 30000 / 1001 has a long shortest form, 29.97002997002997, which the content
  // test looks for.
  p.canvas.fps = "30000/1001";
  p.assets.push_back(assetOf("tts_1", "/media/voice.mp3", 5000000));
  p.assets.push_back(assetOf("bgm_1", "/media/music.mp3", 5000000));
  auto sub = trackOf("track_sub", "subtitle", "subtitle");
  // A subtitle clip names no asset; its text is set on the next line instead.
  sub.clips.push_back(clipOf("sub_1", "", 0, 1000000, 0, 0));
  sub.clips[0].text = "你好";
  auto vt = trackOf("track_voice", "audio", "voice");
  vt.clips.push_back(clipOf("voice_1", "tts_1", 0, 5000000, 0, 5000000));
  auto bt = trackOf("track_bgm", "audio", "bgm");
  // Start, length and source range are all zero, yet the content test expects two audio materials,
  // so a music clip is used without them.
  bt.clips.push_back(clipOf("bgm_1", "bgm_1", 0, 0, 0, 0));
  p.tracks.push_back(sub);
  p.tracks.push_back(vt);
  p.tracks.push_back(bt);
  return p;
}

TEST(JianyingRender, TheContentDocumentHoldsTheEditorsMembersAndOurTracks) {
  auto p = fullProject();
  auto d = BuildDraft(&p).value();
  std::string text = d.Render().value();
  json::Value doc = ParseJSON(text);

  // Peer view: the members the editor reads, with their counts.
  EXPECT_EQ(doc.find("materials")->size(), 45u);
  // The counts fail when a key is added to or lost from the template, even one that no other check
  // names.
  EXPECT_EQ(doc.find("config")->size(), 24u);
  EXPECT_EQ(doc.find("keyframes")->size(), 8u);
  for (const char* k : {"platform", "last_modified_platform"}) {
    const json::Value* pl = doc.find(k);
    EXPECT_EQ(pl->find("app_id")->as_int(), 3704);
    EXPECT_EQ(pl->get_string("app_source"), "lv");
    EXPECT_EQ(pl->get_string("app_version"), "5.9.0");
    EXPECT_EQ(pl->get_string("os"), "windows");
  }
  EXPECT_EQ(doc.get_string("new_version"), "110.0.0");
  EXPECT_EQ(doc.find("version")->as_int(), 360000);
  EXPECT_EQ(doc.find("canvas_config")->find("width")->as_int(), 1920);

  const auto& tracks = doc.find("tracks")->as_array();
  ASSERT_EQ(tracks.size(), 4u);
  const char* types[] = {"text", "audio", "audio", "video"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tracks[i].get_string("type"), types[i]);
    for (const auto& s : tracks[i].find("segments")->as_array())
      EXPECT_EQ(s.find("render_index")->as_int(), static_cast<int64_t>(i));
  }
  const json::Value& textSeg = tracks[0].find("segments")->as_array()[0];
  // Two kinds of absence are told apart: a text segment has source_timerange with the value null,
  // while a video segment lacks the clip key, for which find returns nullptr.
  EXPECT_TRUE(textSeg.find("source_timerange")->is_null());
  EXPECT_TRUE(textSeg.find("clip") && textSeg.find("hdr_settings") && textSeg.find("uniform_scale"));
  const json::Value& videoSeg = tracks[3].find("segments")->as_array()[0];
  EXPECT_EQ(videoSeg.find("clip"), nullptr);
  EXPECT_EQ(videoSeg.find("source_timerange")->find("duration")->as_int(), 5000000);

  const json::Value* mats = doc.find("materials");
  EXPECT_EQ(mats->find("videos")->size(), 1u);
  EXPECT_EQ(mats->find("audios")->size(), 2u);
  EXPECT_EQ(mats->find("texts")->size(), 1u);
  EXPECT_EQ(mats->find("speeds")->size(), 4u);
  // These sizes follow the key lists in renderVideo, renderAudio and renderText and must change
  // with them.
  EXPECT_EQ(mats->find("videos")->as_array()[0].size(), 17u);
  EXPECT_EQ(mats->find("audios")->as_array()[0].size(), 16u);
  EXPECT_EQ(mats->find("texts")->as_array()[0].size(), 12u);

  // Exact forms: shortest numbers, escapes, sorted keys, two-space indentation.
  EXPECT_NE(text.find(R"("fps": 29.97002997002997)"), std::string::npos);
  EXPECT_NE(text.find(R"("name": "A \u0026 B")"), std::string::npos);
  // Shows the sorting: height comes before width although Render sets width first.
  EXPECT_NE(text.find("\n  \"canvas_config\": {\n    \"height\": 1080,"), std::string::npos);
  EXPECT_NE(text.find(R"("crop_scale": 1,)"), std::string::npos);
  // The template spells its frame rate 30.0, so this finds a number that skipped normaliseNumbers.
  EXPECT_EQ(text.find("30.0"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(JianyingRender, AMainTrackAloneRendersEmptyListsAndIndexZero) {
  auto p = projectWith("/v.mp4");
  auto d = BuildDraft(&p).value();
  std::string a = d.Render().value();
  json::Value doc = ParseJSON(a);
  EXPECT_EQ(doc.find("materials")->find("texts")->size(), 0u);
  EXPECT_NE(a.find(R"("fps": 30,)"), std::string::npos);
  // Rendering again changes only the id.
  std::string b = d.Render().value();
  // Matches only ids in UUID form. The first comparison proves that the pattern removed something;
  // the second shows that nothing else differs between the renderings.
  std::regex id(R"("id": "[0-9A-F-]{36}")");
  EXPECT_NE(std::regex_replace(a, id, ""), a);
  EXPECT_EQ(std::regex_replace(a, id, ""), std::regex_replace(b, id, ""));
}

TEST(JianyingRender, TheMetaDocumentNamesTheFinalFolderAndItsCover) {
  std::string text = RenderMeta("标题-7", "/lib/标题-7", "ABC", 4200000).value();
  json::Value doc = ParseJSON(text);
  EXPECT_EQ(doc.get_string("draft_name"), "标题-7");
  EXPECT_EQ(doc.get_string("draft_fold_path"), "/lib/标题-7");
  EXPECT_EQ(doc.get_string("draft_root_path"), "/lib");
  EXPECT_EQ(doc.get_string("draft_cover"), "/lib/标题-7/draft_cover.jpg");
  EXPECT_EQ(doc.get_string("draft_id"), "ABC");
  EXPECT_EQ(doc.find("tm_duration")->as_int(), 4200000);
  EXPECT_EQ(doc.find("tm_draft_create")->as_int(), doc.find("tm_draft_modified")->as_int());
  // The lower bound also checks the unit: a present-day clock value in milliseconds would be about
  // a thousand times smaller and fail.
  EXPECT_GT(*doc.find("tm_draft_create")->as_int(), int64_t{1600000000000000});
  EXPECT_EQ(doc.get_string("draft_is_from_deeplink"), "false");
  EXPECT_EQ(doc.find("draft_materials")->size(), 7u);
  EXPECT_EQ(doc.find("draft_enterprise_info")->size(), 4u);
}

TEST(JianyingRender, DraftIdsAreRandomVersionFourUUIDs) {
  std::string a = draftUUID(), b = draftUUID();
  EXPECT_NE(a, b);
  // The third group must start with 4 and the fourth with 8, 9, A or B, the digits that the masks
  // in draftUUID leave possible.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << a;
}

}  // namespace
}  // namespace corvanta::jianying
