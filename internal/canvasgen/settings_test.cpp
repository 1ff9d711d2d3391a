/*
 * Pins how node data, overrides and JSON input become settings, which settings each kind requires
 * and which keys it records. Nodes are built from JSON text and passed through merge, so the
 * reading rules are tested together with the checks. No store or backend is involved.
 */
#include "internal/canvasgen/settings.h"

#include <gtest/gtest.h>

namespace corvanta::canvasgen {
namespace {

// data_json must be valid JSON, as the parse result is dereferenced unchecked.
canvas::Node nodeWith(std::string type, const char* data_json) {
  canvas::Node n;
  n.ID = "n1";
  n.Type = std::move(type);
  n.Data = *json::parse(data_json);
  return n;
}

TEST(CanvasgenSettings, MergeReadsNodeDataAndOverridesReplaceEvenWhenEmpty) {
  auto n = nodeWith("image", R"({"model_id":7,"prompt":"  a cat  ","volume":80.0,"language_hints":["zh","",3],
    "ref_media":[{"kind":"image","url":"http://x/a.png"}]})");
  settings s = merge(n, {});
  EXPECT_EQ(s.prompt, "a cat");
  EXPECT_EQ(s.volume, 80);
  EXPECT_EQ(s.languageHints, std::vector<std::string>{"zh"});
  ASSERT_EQ(s.refMedia.size(), 1u);

  Params p;
  p.Prompt = "   ";
  p.RefMedia = std::vector<canvasref::Media>{};
  s = merge(n, p);
  EXPECT_EQ(s.prompt, "");
  EXPECT_TRUE(s.refMedia.empty());
  EXPECT_EQ(validate(s, "image").error().message(), "请输入生成内容描述");
  // A cleared reference list removes the node's key when written back.
  EXPECT_TRUE(s.fields("image").find("ref_media")->is_null());

  // The same volume as above written as an integer, so both number forms are covered.
  EXPECT_EQ(merge(nodeWith("tts", R"({"volume":80})"), {}).volume, 80);
}

TEST(CanvasgenSettings, ParamsFromJSONTellAbsentAndNullFromGiven) {
  Params p;
  ASSERT_TRUE(json::unmarshal(R"({"model_id":null,"prompt":"","ref_media":[],"volume":80})", p));
  EXPECT_FALSE(p.ModelID);
  ASSERT_TRUE(p.Prompt);
  EXPECT_EQ(*p.Prompt, "");
  ASSERT_TRUE(p.RefMedia);
  EXPECT_TRUE(p.RefMedia->empty());
  // Comparing the optional with a value also fails when it is empty, so no separate presence check
  // is needed.
  EXPECT_EQ(p.Volume, 80);
  EXPECT_FALSE(p.Text);
}

TEST(CanvasgenSettings, ValidationTable) {
  // The first row has a model and a prompt, but "12" is a string and reads as zero, so the model
  // is reported missing.
  struct Case {
    const char* kind;
    const char* data;
    const char* want;  // empty: valid
  } cases[] = {
      {"image", R"({"model_id":"12","prompt":"x"})", "请先选择生成模型"},
      {"tts", R"({"text":"hi","voice_id":3})", "请先选择生成模型"},
      {"tts", R"({"model_id":1,"text":"hi"})", "请选择音色"},
      {"tts", R"({"model_id":1,"voice_id":2})", "请输入待合成文本"},
      {"asr", R"({"model_id":1})", "请提供音频输入"},
      {"video", R"({"model_id":1})", "请输入生成内容描述"},
      {"asr", R"({"model_id":1,"audio_url":"http://x/a.wav"})", ""},
      {"tts", R"({"model_id":1,"text":"hi","voice_id":2})", ""},
  };
  for (const auto& c : cases) {
    auto r = validate(merge(nodeWith(c.kind, c.data), {}), c.kind);
    // An empty want marks a row that must pass; otherwise the message must match exactly.
    if (*c.want) {
      ASSERT_FALSE(r) << c.kind << " " << c.data;
      EXPECT_EQ(r.error().message(), c.want) << c.data;
    } else {
      EXPECT_TRUE(r) << c.data;
    }
  }
}

TEST(CanvasgenSettings, FieldsHoldTheKindsOwnKeys) {
  // Default settings are enough here: keys are recorded even when their values are zero or empty.
  settings s;
  auto image = s.fields("image");
  EXPECT_TRUE(image.find("num"));
  EXPECT_FALSE(image.find("seconds"));
  auto tts = s.fields("tts");
  for (const char* k :
       {"model_id", "prompt", "ratio", "quality", "ref_media", "voice_id", "text", "rate", "pitch", "volume"})
    EXPECT_TRUE(tts.find(k)) << k;
  EXPECT_FALSE(tts.find("num"));
  // Five shared keys and five of tts make ten, so together with the loop this rules out any extra
  // key.
  EXPECT_EQ(tts.size(), 10u);
  EXPECT_TRUE(s.fields("asr").find("language_hints")->is_null());
  EXPECT_FALSE(specOf("text"));
  EXPECT_FALSE(specOf("panorama"));
  EXPECT_EQ(specOf("video")->refKinds.size(), 3u);
}

}  // namespace
}  // namespace corvanta::canvasgen
