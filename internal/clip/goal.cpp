/*
 * Turns a goal and the backend's view of a task into the steps to run, with no side effects.
 * PlanGoal asks isRunningStatus first: a running task can only be joined by an export, while an
 * idle one gets its plan from the goal and whether the project is ready. The checks run in order
 * and the first match decides the plan or the error.
 */
#include "internal/clip/goal.h"

#include <algorithm>

namespace corvanta::clip {

bool validGoal(std::string_view goal) {
  return goal == "edit" || goal == "draft" || goal == "export" || goal == "reclip" || goal == "package";
}

bool isRunningStatus(std::string_view status) {
  return std::find(std::begin(kRunningStatuses), std::end(kRunningStatuses), status) != std::end(kRunningStatuses);
}

Result<GoalPlan> PlanGoal(std::string_view status, bool scriptReady, bool projectReady, std::string_view path,
                          std::string_view execMode, bool postEnabled, std::string_view goal) {
  const bool running = isRunningStatus(status);
  // A running task passes without a script so that an export can still join it. For an idle one
  // this comes before any look at the goal, so even an unknown goal gets this message.
  if (!scriptReady && !running) return fail("文案尚未生成，请先完成文案生成");
  if (running) {
    if (goal != "export") return fail("任务正在处理中，请稍后再试");
    if (status == "EDITING" || status == "COMPOUND") return GoalPlan{{StepExport}, false, false, false, true};
    return GoalPlan{{StepPrepare, StepExport}, false, false, false, true};
  }
  // Post-production joins an export only for tasks that continue by themselves.
  auto withPost = [&](std::vector<Step> steps) {
    if (execMode == "auto" && postEnabled && std::find(steps.begin(), steps.end(), StepPackage) == steps.end())
      steps.push_back(StepPackage);
    return steps;
  };
  if (goal == "edit") {
    if (projectReady) return GoalPlan{};
    return GoalPlan{{StepPrepare}, true, false, true, false};
  }
  if (goal == "draft") {
    if (projectReady) return GoalPlan{{StepDraft}, false, false, true, false};
    return GoalPlan{{StepPrepare, StepDraft}, true, false, true, false};
  }
  if (goal == "export") {
    if (projectReady) return GoalPlan{withPost({StepExport}), false, true, true, false};
    return GoalPlan{withPost({StepPrepare, StepExport}), true, false, true, false};
  }
  if (goal == "reclip") return GoalPlan{withPost({StepPrepare, StepExport}), true, false, true, false};
  if (goal == "package") {
    if (!projectReady) return GoalPlan{{StepPrepare, StepExport, StepPackage}, true, false, true, false};
    // The finished video is reused only when SUCCESS and a path come together; a FAIL task that
    // still has a path exports again.
    if (status == "SUCCESS" && !path.empty()) return GoalPlan{{StepPackage}, false, false, true, false};
    return GoalPlan{{StepExport, StepPackage}, false, true, true, false};
  }
  return fail("未知的操作");
}

}  // namespace corvanta::clip
