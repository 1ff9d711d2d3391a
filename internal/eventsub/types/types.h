// The payloads of the backend's clip topics, as the event dispatch reads them.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace corvanta::eventsub::types {

// "clip.run": run the first step of a task.
struct ClipRunEvent {
  int64_t task_id = 0;
  std::string title;
};
inline auto json_fields(const ClipRunEvent*) {
  return json::fields(json::field(&ClipRunEvent::task_id, "task_id"), json::field(&ClipRunEvent::title, "title"));
}

// "clip.export": export a task's video.
struct ClipExportEvent {
  int64_t task_id = 0;
  std::string title;
};
inline auto json_fields(const ClipExportEvent*) {
  return json::fields(json::field(&ClipExportEvent::task_id, "task_id"), json::field(&ClipExportEvent::title, "title"));
}

// "clip.task": a clip task finished or failed.
struct ClipStatusEvent {
  int64_t task_id = 0;
  std::string status;
  std::string msg;
};
inline auto json_fields(const ClipStatusEvent*) {
  return json::fields(json::field(&ClipStatusEvent::task_id, "task_id"),
                      json::field(&ClipStatusEvent::status, "status"), json::field(&ClipStatusEvent::msg, "msg"));
}

// "clip.post": a task's post-production job finished or failed.
struct ClipPostEvent {
  int64_t task_id = 0;
  int64_t job_id = 0;
  std::string status;
  std::string msg;
};
inline auto json_fields(const ClipPostEvent*) {
  return json::fields(json::field(&ClipPostEvent::task_id, "task_id"), json::field(&ClipPostEvent::job_id, "job_id"),
                      json::field(&ClipPostEvent::status, "status"), json::field(&ClipPostEvent::msg, "msg"));
}

}  // namespace corvanta::eventsub::types
