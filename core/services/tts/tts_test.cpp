/*
 * Runs the speech service against a test cloud, from the argument checks to downloading the audio,
 * and inspects the requests the cloud recorded. The image service is tested alongside to pin down
 * how the two treat list sizes differently.
 */
#include "core/services/tts/tts.h"

#include <gtest/gtest.h>

#include "core/services/image/image.h"
#include "internal/apiclient/testing.h"
#include "platform/http/http.h"

namespace corvanta::services::tts {
namespace {

class TTSCloud : public apiclient::testing::CloudTest {};

TEST_F(TTSCloud, ChecksComeFirstThenSynthesisAnswersRealSpeech) {
  Service svc(logged_in());
  EXPECT_EQ(svc.Synthesize(std::nullopt).error().what(), "请求参数为空");
  apiclient::TTSSynthesizeRequest req;
  req.voice_id = 3;
  // Not empty, but blank once trimmed; the voice is valid, so only the text can be refused.
  req.text = " \n";
  EXPECT_EQ(svc.Synthesize(req).error().what(), "请输入待合成的文本");
  req.text = "你好，世界";
  req.voice_id = 0;
  EXPECT_EQ(svc.Synthesize(req).error().what(), "请选择音色");
  EXPECT_EQ(svc.GetTask(0).error().what(), "无效的任务ID");

  req.voice_id = 3;
  auto made = svc.Synthesize(req);
  ASSERT_TRUE(made) << made.error().what();
  auto task = svc.GetTask(made->task_id);
  ASSERT_TRUE(task) << task.error().what();
  // The task is read once, without polling, so it must already be completed at the first query.
  ASSERT_EQ(task->status, apiclient::kTaskCompleted) << task->error_msg;
  http::Client http;
  auto audio = http.Get(Context::background(), task->audio_url);
  ASSERT_TRUE(audio) << audio.error().what();
  // A WAV file starts with "RIFF"; the size check below rules out a header with no sound.
  EXPECT_TRUE(audio->body.starts_with("RIFF")) << audio->body.substr(0, 16);
  EXPECT_GT(audio->body.size(), 8000u);

  // Synthesis lists are capped at 100; image lists forward any size.
  ASSERT_TRUE(svc.ListTasks(0, 500));
  auto sent = cloud().requests("/api/tts/tasks");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].dump().find("size=100"), std::string::npos) << sent[0].dump();

  image::Service images(logged_in());
  apiclient::TaskQuery q;
  q.Size = 500;
  ASSERT_TRUE(images.ListTasks(q));
  // Without a query the image service asks for its default of 24, seen in the second recorded
  // request.
  ASSERT_TRUE(images.ListTasks(std::nullopt));
  auto listed = cloud().requests("/api/image/tasks");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[0].dump().find("size=500"), std::string::npos) << listed[0].dump();
  EXPECT_NE(listed[1].dump().find("size=24"), std::string::npos) << listed[1].dump();
  apiclient::ImageGenerateRequest blank;
  blank.model_id = 1;
  blank.prompt = "  ";
  EXPECT_EQ(images.Generate(blank).error().what(), "请输入生成内容描述");
}

}  // namespace
}  // namespace corvanta::services::tts
