// The user's goals (edit, export, reclip, Jianying draft, post-production package) and the
// pure planning that turns a goal and the backend's view of a task into a local job's steps
// and the backend calls that must come first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/clip/job.h"

namespace corvanta::clip {

// "edit", "draft", "export", "reclip" or "package" (exactly, case included).
using Goal = std::string;

bool validGoal(std::string_view goal);

// "CLIP", "VOICEOK", "EDITING" and "COMPOUND", in the order the backend moves through them.
inline constexpr const char* kRunningStatuses[] = {"CLIP", "VOICEOK", "EDITING", "COMPOUND"};
bool isRunningStatus(std::string_view status);

struct GoalPlan {
  std::vector<Step> steps;
  bool startTask = false;    // call the backend's StartClipTask before queueing
  bool startExport = false;  // call the backend's StartClipExport before queueing
  bool queueLocally = false;
  bool attach = false;  // the task runs on the backend: join its local job, call nothing
  bool operator==(const GoalPlan&) const = default;
};

// From the task detail: status, script and project readiness, the output path, the exec
// mode, whether post-production is enabled; then the goal. No side effects.
Result<GoalPlan> PlanGoal(std::string_view status, bool scriptReady, bool projectReady, std::string_view path,
                          std::string_view execMode, bool postEnabled, std::string_view goal);

}  // namespace corvanta::clip
