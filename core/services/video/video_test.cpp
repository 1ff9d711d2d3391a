/*
 * Tests the video service without a backend: first the argument checks for generation, then frames
 * and durations read by ffmpeg from small clips made on the spot.
 */
#include "core/services/video/video.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/ffmpeg/testing.h"
#include "internal/mediaserver/mediaserver.h"

namespace corvanta::services::video {
namespace {

namespace fs = std::filesystem;
namespace fft = ffmpeg::testing;

TEST(VideoService, GenerationChecksComeBeforeTheBackend) {
  // There is no client, so every call below must be refused before it would be used.
  Service svc(nullptr);
  EXPECT_EQ(svc.Generate(std::nullopt).error().what(), "请求参数为空");
  apiclient::VideoGenerateRequest req;
  req.prompt = "  ";
  req.model_id = 3;
  EXPECT_EQ(svc.Generate(req).error().what(), "请输入生成内容描述");
  req.prompt = "海边日落";
  req.model_id = 0;
  EXPECT_EQ(svc.Generate(req).error().what(), "请选择生成模型");
  req.model_id = 3;
  // Prompt and model are valid by now, leaving the clash between draft mode and a draft source as
  // the only reason to refuse.
  req.draft = true;
  req.draft_task_id = 7;
  EXPECT_EQ(svc.Generate(req).error().what(), "样片模式不能同时指定样片来源，请二选一");
  EXPECT_EQ(svc.GetTask(0).error().what(), "无效的任务ID");
}

TEST(VideoService, FramesAndDurationsOfLocalVideos) {
  fft::WorkDir wd;
  Service svc(nullptr);
  std::string clip = fft::videoWithAudio("video-svc.mp4", "160x120", 10, 3.0);

  EXPECT_EQ(svc.ExtractFrame(" ", 1).error().what(), "视频URL为空");
  EXPECT_EQ(svc.ExtractFrame(clip, -1).error().what(), "时间点不能为负数");
  // A local-file URL of this run's own servers names the local file.
  mediaserver::SetAssetChannelURL("http://127.0.0.1:5");
  auto frame = svc.ExtractFrame("http://127.0.0.1:5/localassets?file=" + clip, 1.5);
  ASSERT_TRUE(frame) << frame.error().what();
  EXPECT_EQ(frame->TimeInSeconds, 1.5);
  EXPECT_EQ(fs::path(frame->FramePath).extension(), ".jpg");
  EXPECT_GT(fs::file_size(frame->FramePath), 100u);

  auto info = svc.GetVideoInfo(clip);
  ASSERT_TRUE(info) << info.error().what();
  // The tolerance allows for a container duration that is not exactly the 3 seconds requested.
  EXPECT_NEAR(info->Duration, 3.0, 0.2);

  // A still picture is a readable file without a usable duration, so the failure comes from
  // reading the duration, not from the path checks.
  auto pic =
      svc.GetVideoInfo(fft::media("video-picture.png", {"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1"}));
  ASSERT_FALSE(pic);
  EXPECT_TRUE(pic.error().what().starts_with("获取视频信息失败: ")) << pic.error().what();
  EXPECT_EQ(svc.GetVideoInfo(std::string("/tmp/a\x01.mp4")).error().what(), "视频路径包含非法字符");
}

}  // namespace
}  // namespace corvanta::services::video
