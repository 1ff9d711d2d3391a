/*
 * Checks PlanGoal against two tables, one of accepted plans and one of refusals, comparing whole
 * GoalPlan values and exact error texts. Steps appear as bare numbers (1 prepare, 2 export, 3
 * draft, 4 package), so renumbering a Step breaks the rows. The refusal test also probes
 * validGoal, isRunningStatus and String directly.
 */
#include "internal/clip/goal.h"

#include <gtest/gtest.h>

namespace corvanta::clip {
namespace {

TEST(ClipGoal, PlansEveryRowOfTheTable) {
  using S = std::vector<Step>;
  struct Case {
    const char* status;
    bool script, project;
    const char* path;
    const char* mode;
    bool post;
    const char* goal;
    // The flags follow GoalPlan's field order: startTask, startExport, queueLocally, attach. {S{2,
    // 4}, false, true, true, false} therefore means export then package, queued locally after
    // StartClipExport.
    GoalPlan want;
  } cases[] = {
      // Running tasks: only an export attaches.
      {"VOICEOK", true, false, "", "auto", true, "export", {S{1, 2}, false, false, false, true}},
      {"CLIP", false, false, "", "auto", true, "export", {S{1, 2}, false, false, false, true}},
      {"EDITING", true, true, "", "auto", true, "export", {S{2}, false, false, false, true}},
      {"COMPOUND", true, true, "", "confirm", false, "export", {S{2}, false, false, false, true}},
      // Idle tasks by goal and project readiness.
      {"GENOK", true, true, "", "auto", true, "edit", {}},
      {"GENOK", true, false, "", "auto", true, "edit", {S{1}, true, false, true, false}},
      {"GENOK", true, true, "", "auto", true, "draft", {S{3}, false, false, true, false}},
      {"GENOK", true, false, "", "auto", true, "draft", {S{1, 3}, true, false, true, false}},
      {"SUCCESS", true, true, "/v.mp4", "auto", true, "export", {S{2, 4}, false, true, true, false}},
      {"SUCCESS", true, true, "/v.mp4", "confirm", true, "export", {S{2}, false, true, true, false}},
      {"GENOK", true, false, "", "auto", true, "export", {S{1, 2, 4}, true, false, true, false}},
      {"GENOK", true, false, "", "auto", false, "export", {S{1, 2}, true, false, true, false}},
      {"FAIL", true, true, "", "auto", true, "reclip", {S{1, 2, 4}, true, false, true, false}},
      {"FAIL", true, false, "", "confirm", true, "reclip", {S{1, 2}, true, false, true, false}},
      {"SUCCESS", true, true, "/v.mp4", "confirm", false, "package", {S{4}, false, false, true, false}},
      {"SUCCESS", true, true, "", "confirm", false, "package", {S{2, 4}, false, true, true, false}},
      {"FAIL", true, true, "/v.mp4", "confirm", false, "package", {S{2, 4}, false, true, true, false}},
      {"GENOK", true, false, "", "confirm", false, "package", {S{1, 2, 4}, true, false, true, false}},
  };
  for (const auto& c : cases) {
    auto got = PlanGoal(c.status, c.script, c.project, c.path, c.mode, c.post, c.goal);
    // A refused row ends the test here, before *got is read; a plan that merely differs lets the
    // later rows run.
    ASSERT_TRUE(got) << c.status << " " << c.goal << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.status << " " << c.goal;
  }
}

// Pins the order of the checks as well as the texts: GENING with "nonsense" reports the missing
// script, not the unknown goal.
TEST(ClipGoal, RefusesWhatCannotRun) {
  struct Case {
    const char* status;
    bool script;
    const char* goal;
    const char* err;
  } cases[] = {
      {"GENING", false, "export", "文案尚未生成，请先完成文案生成"},
      {"GENING", false, "nonsense", "文案尚未生成，请先完成文案生成"},
      {"VOICEOK", true, "draft", "任务正在处理中，请稍后再试"},
      {"EDITING", true, "reclip", "任务正在处理中，请稍后再试"},
      {"SUCCESS", true, "Export", "未知的操作"},
  };
  for (const auto& c : cases) {
    // Project readiness, path, mode and post-production stay fixed because none of these refusals
    // depends on them.
    auto got = PlanGoal(c.status, c.script, true, "", "auto", true, c.goal);
    ASSERT_FALSE(got) << c.goal;
    EXPECT_EQ(got.error().message(), c.err);
  }
  EXPECT_FALSE(validGoal("Export"));
  EXPECT_FALSE(isRunningStatus("clip"));
  // 0 and 5 lie just outside the steps 1 to 4, where String falls to its default.
  EXPECT_EQ(String(0), "unknown");
  EXPECT_EQ(String(5), "unknown");
  EXPECT_EQ(String(StepPackage), "package");
}

}  // namespace
}  // namespace corvanta::clip
