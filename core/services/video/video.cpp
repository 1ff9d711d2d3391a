/*
 * Sends video generation and task queries to the backend client, and reads single frames and
 * durations from local files through ffmpeg. The backend calls check their arguments first and
 * send nothing when a check fails. The two local calls share localVideo, which turns a path or
 * media address into a checked path; they never use the client and so work without one.
 */
#include "core/services/video/video.h"

#include "base/filepath.h"
#include "base/utf8.h"
#include "internal/assetref/assetref.h"
#include "internal/ffmpeg/extract.h"
#include "internal/ffmpeg/probe.h"
#include "internal/ffmpeg/runner.h"

namespace corvanta::services::video {

namespace {

// The local file a path or loopback media address names, with the tools
// checked.
Result<std::string> localVideo(const std::string &video) {
  std::string trimmed(utf8::trim_space(video));
  if (trimmed.empty()) return fail(Error("视频URL为空"));
  std::string path = assetref::StripAssetURL(trimmed);
  // Checked after the address is resolved, so that it covers the path ffmpeg will be given.
  if (filepath::has_control_char(path)) return fail(Error("视频路径包含非法字符"));
  if (auto ok = ffmpeg::CheckFFmpegAvailable(); !ok) return fail(errorf("无法处理视频文件: %w", ok.error()));
  return path;
}

}  // namespace

Result<apiclient::VideoGenerateResult> Service::Generate(const std::optional<apiclient::VideoGenerateRequest> &req) {
  if (!req) return fail(Error("请求参数为空"));
  if (utf8::trim_space(req->prompt).empty()) return fail(Error("请输入生成内容描述"));
  if (req->model_id <= 0) return fail(Error("请选择生成模型"));
  // A source id of 0 or less means none: a draft with id 0 passes, one with id 7 is refused.
  if (req->draft && req->draft_task_id > 0) return fail(Error("样片模式不能同时指定样片来源，请二选一"));
  return client_->GenerateVideo(*req);
}

Result<apiclient::VideoTask> Service::GetTask(int64_t id) {
  if (id <= 0) return fail(Error("无效的任务ID"));
  return client_->GetVideoTask(id);
}

Result<apiclient::VideoTaskList> Service::ListTasks(const std::optional<apiclient::TaskQuery> &q) {
  // A copy, so the default size can be filled in without changing the caller's query. There is no
  // upper limit here.
  apiclient::TaskQuery query = q.value_or(apiclient::TaskQuery{});
  if (query.Size <= 0) query.Size = 24;
  return client_->ListVideoTasks(&query);
}

Result<FrameInfo> Service::ExtractFrame(const std::string &video, double seconds) {
  // localVideo checks this too; testing it first means a blank address is reported ahead of a
  // negative time.
  if (utf8::trim_space(video).empty()) return fail(Error("视频URL为空"));
  if (seconds < 0) return fail(Error("时间点不能为负数"));
  auto path = localVideo(video);
  if (!path) return fail(path.error());
  auto frame = ffmpeg::ExtractFrameFromVideo(*path, seconds);
  if (!frame) return fail(errorf("提取帧失败: %w", frame.error()));
  // Reports the time asked for, which is not measured from the extracted frame.
  return FrameInfo{*frame, seconds};
}

Result<VideoInfo> Service::GetVideoInfo(const std::string &video) {
  auto path = localVideo(video);
  if (!path) return fail(path.error());
  auto d = ffmpeg::GetVideoDuration(*path);
  if (!d) return fail(errorf("获取视频信息失败: %w", d.error()));
  return VideoInfo{*d};
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("video"), "Service")
      .method("Generate", &Service::Generate)
      .method("GetTask", &Service::GetTask)
      .method("ListTasks", &Service::ListTasks)
      .method("ExtractFrame", &Service::ExtractFrame)
      .method("GetVideoInfo", &Service::GetVideoInfo)
      .build();
}

}  // namespace corvanta::services::video
