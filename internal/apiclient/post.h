// Records of the post-production ("packaging") endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/apiclient/clip.h"

namespace corvanta::apiclient {

// The job as the server reports it, returned by StartClipPost and ListClipPosts. Its id is the
// job_id for reporting progress and cancelling; task_id names the clip task it belongs to.
struct ClipPostJob {
  int64_t id = 0;
  int64_t task_id = 0;
  std::string status;  // "PENDING", "RUNNING", "SUCCESS", "FAIL"
  int64_t progress = 0;
  std::string msg;
  std::string stage;
  std::string base_path;
  int64_t base_duration = 0;
  Object config;
  std::string output_path;
  int64_t output_duration = 0;
  Object artifacts;
  Object module_results;
  std::string created_at;
  std::string updated_at;
  // Optional, so a job without a start or finish time stays distinct from one with an empty text.
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
};
inline auto json_fields(const ClipPostJob*) {
  using T = ClipPostJob;
  return json::fields(
      CV_F(T, id), CV_F(T, task_id), CV_F(T, status), CV_F(T, progress), CV_F(T, msg), CV_F(T, stage).omitempty(),
      CV_F(T, base_path), CV_F(T, base_duration), CV_F(T, config).omitempty(), CV_F(T, output_path).omitempty(),
      CV_F(T, output_duration).omitempty(), CV_F(T, artifacts).omitempty(), CV_F(T, module_results).omitempty(),
      CV_F(T, created_at), CV_F(T, updated_at), CV_F(T, started_at), CV_F(T, finished_at));
}

// The body of a progress report. ReportClipPostProgressContext fills it by position, so members
// must not be reordered alone.
struct ClipPostProgress {
  std::string status;
  std::string msg;
  int64_t progress = 0;
  std::string stage;
  std::string output_path;
  int64_t output_duration = 0;
  Object artifacts;
  Object module_results;
};
inline auto json_fields(const ClipPostProgress*) {
  using T = ClipPostProgress;
  // Status, msg and progress are written every time, so a progress of 0 is still reported; the
  // other fields are left out while empty or 0.
  return json::fields(CV_F(T, status), CV_F(T, msg), CV_F(T, progress), CV_F(T, stage).omitempty(),
                      CV_F(T, output_path).omitempty(), CV_F(T, output_duration).omitempty(),
                      CV_F(T, artifacts).omitempty(), CV_F(T, module_results).omitempty());
}

}  // namespace corvanta::apiclient
