/*
 * Checks the speech-recognition service from its pure text functions outward: SRT formatting
 * first, then argument and path rules, then a whole task against a test cloud. The middle tests
 * pass a null client, so the calls they make have to finish without the backend. The cloud test is
 * one ordered sequence: exporting needs the task id that Recognize returned, and the save dialog
 * is installed only after the case without one has been tried.
 */
#include "core/services/asr/asr.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/apiclient/testing.h"
#include "internal/ffmpeg/testing.h"
#include "internal/mediaserver/mediaserver.h"

namespace corvanta::services::asr {
namespace {

namespace fs = std::filesystem;
using apiclient::ASRSegment;

// Rounding comes before the split into fields, so a carry reaches the minutes: 59.9996 s is
// 59999.6 ms, which rounds to 60000 ms and prints as 00:01:00,000, not as 59 seconds with a
// four-digit fraction. Negative times are held at zero.
TEST(ASRSubtitle, TimesAreRoundedOnceToTheMillisecond) {
  struct Case {
    double secs;
    const char *want;
  } cases[] = {
      {0, "00:00:00,000"},       {1.2, "00:00:01,200"},    {1.5, "00:00:01,500"}, {3725.5, "01:02:05,500"},
      {59.9996, "00:01:00,000"}, {0.0004, "00:00:00,000"}, {-3, "00:00:00,000"},  {36000.001, "10:00:00,001"},
  };
  for (const auto &c : cases) EXPECT_EQ(formatTimeToSRT(c.secs), c.want) << c.secs;
}

// The last block ends with a blank line too, so the expected text closes with two line breaks.
TEST(ASRSubtitle, BlocksAreNumberedAndEndWithABlankLine) {
  std::vector<ASRSegment> s = {{0, 1.2, "第一句"}, {1.2, 2.75, "second"}};
  EXPECT_EQ(buildSRT(s),
            "1\n00:00:00,000 --> 00:00:01,200\n第一句\n\n"
            "2\n00:00:01,200 --> 00:00:02,750\nsecond\n\n");
}

// A URL of spaces counts as missing. Each request here has a single mistake, so the test does not
// fix which check runs first when both the URL and the model are absent.
TEST(ASRService, ArgumentChecksComeBeforeTheBackend) {
  Service svc(nullptr);
  EXPECT_EQ(svc.Recognize(std::nullopt).error().what(), "请求参数为空");
  apiclient::ASRRecognizeRequest req;
  req.model_id = 5;
  req.audio_url = "   ";
  EXPECT_EQ(svc.Recognize(req).error().what(), "请提供音频 URL");
  req.audio_url = "http://x/a.mp3";
  req.model_id = 0;
  EXPECT_EQ(svc.Recognize(req).error().what(), "请选择识别模型");
  EXPECT_EQ(svc.GetTask(0).error().what(), "无效的任务ID");
  EXPECT_EQ(svc.ExportSubtitle(-1).error().what(), "无效的任务ID");
}

TEST(ASRPrepare, LocalFilesMustLieInsideTheWorkingFolder) {
  ffmpeg::testing::WorkDir wd;
  Service svc(nullptr);

  auto remote = svc.PrepareAudioForRecognition(" https://cdn.example.com/a.mp3 ");
  ASSERT_TRUE(remote) << remote.error().what();
  EXPECT_EQ(remote->AudioPath, "https://cdn.example.com/a.mp3");
  EXPECT_FALSE(remote->IsVideo);

  // The outside file really exists, so the refusal is about where it lies and not about a missing
  // file.
  testkit::TempDir outside("asr-outside");
  ffmpeg::testing::writeText((outside.path() / "a.mp3").string(), "x");
  EXPECT_EQ(svc.PrepareAudioForRecognition((outside.path() / "a.mp3").string()).error().what(),
            "路径遍历检测: 文件在允许的目录之外");
  EXPECT_EQ(svc.PrepareAudioForRecognition(wd.path().string()).error().what(), "路径不是普通文件");
  // This file is never created: the line break in the name must be reported before the path is
  // looked up.
  EXPECT_EQ(svc.PrepareAudioForRecognition(wd.path().string() + "/a\nb.mp3").error().what(), "文件路径包含非法字符");

  ffmpeg::testing::writeText(wd / "notes.txt", "hello");
  // A local-file URL of this run's own servers names the local file.
  mediaserver::SetAssetChannelURL("http://127.0.0.1:9");
  auto txt = svc.PrepareAudioForRecognition("http://127.0.0.1:9/localassets?file=" + (wd / "notes.txt"));
  ASSERT_TRUE(txt) << txt.error().what();
  // The service answers with the resolved path, so the expected value goes through canonical as
  // well; a temporary folder reached through a symbolic link would otherwise not match.
  EXPECT_EQ(txt->AudioPath, fs::canonical(wd / "notes.txt").string());
  EXPECT_FALSE(txt->IsVideo);

  // An MP4 copied to a name with an upper-case .MKV ending must still be taken for a video and
  // converted.
  fs::copy_file(ffmpeg::testing::videoWithAudio("asr-clip.mp4", "160x120", 10, 2.0), wd / "clip.MKV");
  auto video = svc.PrepareAudioForRecognition(wd / "clip.MKV");
  ASSERT_TRUE(video) << video.error().what();
  EXPECT_TRUE(video->IsVideo);
  EXPECT_TRUE(video->AudioPath.ends_with(".wav")) << video->AudioPath;
  // A size above 1000 bytes rules out a WAV that is little more than its header.
  EXPECT_TRUE(fs::file_size(video->AudioPath) > 1000);
}

class ASRCloud : public apiclient::testing::CloudTest {};

TEST_F(ASRCloud, RecognitionTaskAnswersSentencesAndSavesThemAsSRT) {
  Service svc(logged_in());
  apiclient::ASRRecognizeRequest req;
  req.model_id = 501;
  req.audio_url = cloud().url() + "/files/speech.mp3";
  req.duration_secs = 9;
  auto submitted = svc.Recognize(req);
  ASSERT_TRUE(submitted) << submitted.error().what();
  ASSERT_GT(submitted->task_id, 0);

  auto task = svc.GetTask(submitted->task_id);
  ASSERT_TRUE(task) << task.error().what();
  EXPECT_EQ(task->status, apiclient::kTaskCompleted);
  ASSERT_FALSE(task->recognition_sentences.empty());
  EXPECT_FALSE(task->recognition_sentences[0].text.empty());

  // Without the application there is nowhere to ask for a file name.
  EXPECT_EQ(svc.ExportSubtitle(submitted->task_id).error().what(), "应用尚未就绪");

  testkit::TempDir out("asr-srt");
  // The dialog below captures this string by reference, so assigning to it later changes the
  // dialog's next answer without installing a new one. An empty string stands for a cancelled
  // dialog.
  std::string answer = (out.path() / "subs").string();
  shell::DialogOptions asked;
  svc.setDialogs({[&](const shell::DialogOptions &o) -> Result<std::optional<std::string>> {
    asked = o;
    if (answer.empty()) return std::optional<std::string>();
    return std::optional<std::string>(answer);
  }});
  auto saved = svc.ExportSubtitle(submitted->task_id);
  ASSERT_TRUE(saved) << saved.error().what();
  // The chosen name had no extension, so .srt was added to it.
  EXPECT_EQ(*saved, answer + ".srt");
  EXPECT_EQ(asked.default_path, "subtitle_" + std::to_string(submitted->task_id) + ".srt");
  EXPECT_EQ(testkit::read_file(*saved), buildSRT(task->recognition_sentences));

  // An existing extension is matched without regard to case, so keep.SRT does not become
  // keep.SRT.srt.
  answer = (out.path() / "keep.SRT").string();
  EXPECT_EQ(*svc.ExportSubtitle(submitted->task_id), answer);

  answer.clear();
  EXPECT_EQ(svc.ExportSubtitle(submitted->task_id).error().what(), "用户取消了操作");

  // A page size of 500 is lowered to 100 before it is sent, which the query of the last recorded
  // request shows.
  auto list = svc.ListTasks(0, 500);
  ASSERT_TRUE(list) << list.error().what();
  EXPECT_EQ(list->list.size(), 1u);
  auto sent = cloud().requests("/api/asr/tasks");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().dump().find("size=100"), std::string::npos) << sent.back().dump();
}

}  // namespace
}  // namespace corvanta::services::asr
