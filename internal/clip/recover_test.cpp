// Start-up recovery against the real devcloud.
#include "internal/clip/recover.h"

#include <gtest/gtest.h>

#include "internal/clip/testing.h"

namespace corvanta::clip::testing {
namespace {

constexpr const char* kRestarted = "客户端重启，剪辑已中断，请重新剪辑";
constexpr const char* kOverBudget = "[剪辑] 启动收尾超出时限，剩余任务下次启动处理";

using ClipRecovery = ClipTest;

size_t lines(testkit::LogCapture& logs, const std::string& part) {
  size_t n = 0;
  for (const auto& l : logs.lines()) n += l.find(part) != std::string::npos;
  return n;
}

TEST_F(ClipRecovery, FailsRunningTasksThatHaveNoLocalJob) {
  auto clip = seed("CLIP", 1), voice = seed("VOICEOK", 1), editing = seed("EDITING", 2), compound = seed("COMPOUND", 1);
  int64_t done = seedOne("SUCCESS");
  // A job submitted before start-up keeps its task.
  svc->Submit(Job{editing[1], {StepExport}, false});
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(editing[1]); }, 5s));
  svc->Start();
  for (int64_t id : {clip[0], voice[0], editing[0], compound[0]}) {
    auto rs = reports(id);
    ASSERT_EQ(rs.size(), 1u) << id;
    EXPECT_EQ(rs[0].status, "FAIL");
    EXPECT_EQ(rs[0].msg, kRestarted);
    EXPECT_EQ(rs[0].progress, 0);
  }
  EXPECT_TRUE(reports(editing[1]).empty());
  EXPECT_TRUE(reports(done).empty());
  // A second start does nothing.
  cloud().admin("DELETE", "/admin/requests");
  svc->Start();
  EXPECT_TRUE(cloud().requests("/api/clip/tasks").empty());
}

TEST_F(ClipRecovery, ClosesOnlyTheFirstHundredOfAStatus) {
  auto ids = seed("COMPOUND", 103);
  ASSERT_EQ(ids.size(), 103u);
  svc->Start();
  // devcloud lists newest first: the three oldest wait for the next start.
  int closed = 0;
  for (int64_t id : ids) closed += !reports(id).empty();
  EXPECT_EQ(closed, 100);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(reports(ids[i]).empty()) << i;
  auto listed = cloud().requests("/api/clip/tasks");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].get_string("query"), "page=1&size=100&status=CLIP");
}

TEST_F(ClipRecovery, WalksEveryStatusWhenListsFail) {
  testkit::LogCapture logs;
  int64_t id = seedOne("EDITING");
  cloud().force("/api/clip/tasks", 500, "down", "text/plain", 1);  // only the "CLIP" list fails
  svc->Start();
  EXPECT_EQ(lines(logs, "[剪辑] 读取运行态任务失败 status=CLIP"), 1u);
  auto rs = reports(id);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].msg, kRestarted);
}

TEST_F(ClipRecovery, AnUnansweringBackendEndsAfterFourListAttempts) {
  testkit::LogCapture logs;
  int64_t id = seedOne("CLIP");
  svc->setRecoveryLimits({120s, 300ms});  // the list time-out, shortened
  cloud().force("/api/clip/tasks", 200, "{}", "application/json", 0, 5000);
  auto t0 = std::chrono::steady_clock::now();
  svc->Start();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(lines(logs, "[剪辑] 读取运行态任务失败"), 4u);
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 4000ms);  // well before a single answer would have come
  EXPECT_FALSE(logs.contains(kOverBudget));
  cloud().unforce();
  EXPECT_TRUE(reports(id).empty());
}

// The real limits: each of the four list calls gives up after 15 s (about a minute in all).
TEST_F(ClipRecovery, WithTheDefaultLimitsEachListGivesUpAfterFifteenSeconds) {
  testkit::LogCapture logs;
  int64_t id = seedOne("VOICEOK");
  cloud().force("/api/clip/tasks", 200, "{}", "application/json", 0, 20000);
  auto t0 = std::chrono::steady_clock::now();
  svc->Start();
  auto took = std::chrono::steady_clock::now() - t0;
  cloud().unforce();
  EXPECT_EQ(lines(logs, "[剪辑] 读取运行态任务失败"), 4u);
  EXPECT_GE(took, 60s);
  EXPECT_LT(took, 75s);
  EXPECT_TRUE(reports(id).empty());
}

TEST_F(ClipRecovery, StopsWhenTheBudgetRunsOutAndLeavesTheRestForNextTime) {
  testkit::LogCapture logs;
  auto ids = seed("CLIP", 4);
  int64_t later = seedOne("EDITING");
  // Each report takes 400 ms; the budget runs out after the first or the second.
  for (int64_t id : ids) cloud().force("/api/clip/task/" + std::to_string(id) + "/progress", 0, "", "", 0, 400);
  svc->setRecoveryLimits({600ms, 15s});
  svc->Start();
  cloud().unforce();
  int closed = 0;
  for (int64_t id : ids) closed += !reports(id).empty();
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, 2);
  EXPECT_TRUE(reports(later).empty());
  // Once inside the list, once more at the next status, which ends the walk.
  EXPECT_EQ(lines(logs, kOverBudget), 2u);
  EXPECT_EQ(cloud().requests("/api/clip/tasks").size(), 1u);
}

}  // namespace
}  // namespace corvanta::clip::testing
