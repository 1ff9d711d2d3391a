// The bound video service: argument checks in front of the backend's video
// generation, task query and task list, and two local functions on video files:
// one frame as a JPEG and the duration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::video {

struct FrameInfo {
  std::string FramePath;
  double TimeInSeconds = 0;
};
inline auto json_fields(const FrameInfo *) {
  return json::fields(json::field(&FrameInfo::FramePath, "frame_path"),
                      json::field(&FrameInfo::TimeInSeconds, "time_in_seconds"));
}

struct VideoInfo {
  double Duration = 0;
};
inline auto json_fields(const VideoInfo *) { return json::fields(json::field(&VideoInfo::Duration, "duration")); }

// Each method blocks (on the backend or ffmpeg); callable from any thread.
class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<apiclient::VideoGenerateResult> Generate(const std::optional<apiclient::VideoGenerateRequest> &req);
  Result<apiclient::VideoTask> GetTask(int64_t id);
  // No query is an empty one; a size of 0 or less asks for 24.
  Result<apiclient::VideoTaskList> ListTasks(const std::optional<apiclient::TaskQuery> &q);
  // `video` is a path or a loopback media address; the JPEG lands in today's
  // temporary folder.
  Result<FrameInfo> ExtractFrame(const std::string &video, double seconds);
  Result<VideoInfo> GetVideoInfo(const std::string &video);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::video
