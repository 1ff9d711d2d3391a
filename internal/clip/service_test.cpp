// The clip service against the real devcloud: queueing, cancellation, crashes, goals.
#include "internal/clip/service.h"

#include <gtest/gtest.h>

#include "internal/clip/testing.h"

namespace corvanta::clip::testing {
namespace {

// Each report adds 1 when status and message both match exactly and 0 otherwise, so a test can
// demand one receipt and catch a duplicate.
int count(const std::vector<Report>& rs, const std::string& status, const std::string& msg) {
  int n = 0;
  for (const auto& r : rs) n += r.status == status && r.msg == msg;
  return n;
}

using ClipService = ClipTest;

// No concurrency() call is made here, so the limit of two is the one in the configuration that
// SetUp initialises.
TEST_F(ClipService, RunsTwoJobsAtOnceAndStartsTheThirdWhenOneEnds) {
  testkit::LogCapture logs;
  auto ids = seed("CLIP", 3);
  ASSERT_EQ(ids.size(), 3u);
  for (int64_t id : ids) svc->Submit(Job{id, {StepPrepare}, false});
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(ids[0]) && steps.running(ids[1]); }, 5s));
  // An immediate check could pass just because a third job's thread had not reached its step yet;
  // the pause gives a wrongly started one time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(steps.running(ids[2]));
  // Busy counts a queued job as well as a running one, which is why waiting on BusyAny below also
  // waits for the queue to drain.
  EXPECT_TRUE(svc->Busy(ids[2]));
  EXPECT_TRUE(logs.contains("[剪辑] 任务已入队 task_id=" + std::to_string(ids[2]) + " steps=[prepare] queued=true"));
  // Only this job may end. The first stays blocked, so the third can start only in the slot freed
  // here.
  steps.release(ids[1]);
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(ids[2]); }, 5s));
  EXPECT_TRUE(steps.running(ids[0]));
  steps.releaseAll();
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  for (int64_t id : ids) EXPECT_TRUE(reports(id).empty());  // the stand-in steps report nothing
}

TEST_F(ClipService, MergesStepsIntoTheRunningJobAndContinuesAutomatically) {
  testkit::LogCapture logs;
  int64_t id = seedOne("CLIP");
  steps.nextAfterPrepare = StepExport;
  steps.addPackage = true;
  struct Scheduler : PostScheduler {
    std::atomic<int> calls{0};
    Result<void> Schedule(const Context&, int64_t) override {
      ++calls;
      // The failure is deliberate: a package step that cannot be scheduled is logged, yet the job
      // must not count as failed.
      return fail("后期服务不可用");
    }
  };
  auto post = std::make_shared<Scheduler>();
  svc->SetPostScheduler(post);
  // The last field turns on automatic continuation, which lets the prepare step's named next step
  // join the job.
  svc->Submit(Job{id, {StepPrepare}, true});
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(id); }, 5s));
  // Sent while prepare is still blocked, so it meets a running job. Its false flag does not switch
  // continuation off: the export still follows.
  svc->Submit(Job{id, {StepPrepare}, false});
  EXPECT_TRUE(logs.contains("[剪辑] 指令已并入现有作业"));
  steps.releaseAll();
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  // prepare once (merged, not run again), then the export it named, then the package step.
  EXPECT_EQ(steps.calls(), (std::vector<std::pair<int64_t, Step>>{{id, StepPrepare}, {id, StepExport}}));
  EXPECT_EQ(post->calls, 1);
  EXPECT_TRUE(logs.contains("[剪辑] 后期任务提交失败"));
  EXPECT_FALSE(logs.contains("[剪辑] 任务结束于失败"));

  // Without automatic continuation the prepare step's next step is not added.
  int64_t other = seedOne("CLIP");
  // Changed only while no job runs, because the step bodies read this field without a lock. The
  // next step is still set to export, so the flag in the Job is what keeps the export out.
  steps.addPackage = false;
  svc->Submit(Job{other, {StepPrepare}, false});
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  EXPECT_EQ(steps.calls().back(), (std::pair<int64_t, Step>{other, StepPrepare}));
}

TEST_F(ClipService, CancelOfARunningJobSendsOneFail) {
  int64_t id = seedOne("VOICEOK");
  svc->Submit(Job{id, {StepPrepare, StepExport}, false});
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(id); }, 5s));
  // No release is needed: the blocked step waits on its context too and wakes when the job is
  // cancelled.
  ASSERT_TRUE(svc->Cancel(id));
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  auto rs = reports(id);
  EXPECT_EQ(count(rs, "FAIL", "已取消剪辑"), 1);
  // Together with the count above, this rules out a second report of any other status or text.
  EXPECT_EQ(rs.size(), 1u);
  EXPECT_EQ(steps.calls().size(), 1u);  // the export never ran
}

TEST_F(ClipService, CancelOfAWaitingJobReportsOnceAndItNeverRuns) {
  // With a single slot the second job must wait behind the first. The service has to pick up a
  // limit that changes after it was built.
  concurrency(1);
  int64_t first = seedOne("CLIP"), second = seedOne("CLIP");
  svc->Submit(Job{first, {StepPrepare}, false});
  svc->Submit(Job{second, {StepPrepare}, false});
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(first); }, 5s));
  ASSERT_TRUE(svc->Cancel(second));
  // Everything is released after the cancel, so a second job left in the queue would now run and
  // show up as a second call.
  steps.releaseAll();
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  EXPECT_EQ(count(reports(second), "FAIL", "已取消剪辑"), 1);
  EXPECT_EQ(steps.calls().size(), 1u);
}

TEST_F(ClipService, AFailedCancelReceiptIsReturnedAndTheWorkerReportsItself) {
  int64_t id = seedOne("CLIP");
  steps.deaf(id);  // the worker notices the cancellation after the receipt failed
  svc->Submit(Job{id, {StepPrepare}, false});
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(id); }, 5s));
  std::string path = "/api/clip/task/" + std::to_string(id) + "/progress";
  // The forced answer is used up by one request, so the worker's later report to the same path
  // gets through.
  cloud().force(path, 500, "down", "text/plain", 1);
  auto r = svc->Cancel(id);
  EXPECT_FALSE(r);
  // This holds because the deaf step is still blocked. A step that woke on the cancellation could
  // let the worker send its own receipt before this check.
  EXPECT_TRUE(reports(id).empty());
  // The step checks its context after the wait, so even a released step ends as cancelled and the
  // worker then reports.
  steps.release(id);
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  EXPECT_EQ(count(reports(id), "FAIL", "已取消剪辑"), 1);
}

TEST_F(ClipService, ACrashReportsFailAndFreesTheSlot) {
  testkit::LogCapture logs;
  concurrency(1);
  int64_t crashing = seedOne("CLIP"), next = seedOne("CLIP");
  steps.then(crashing, ControlledSteps::Then::Throw);
  // Releases are remembered by task, so releasing before the submit lets both steps pass without
  // blocking.
  steps.release(crashing);
  steps.release(next);
  svc->Submit(Job{crashing, {StepPrepare, StepExport}, false});
  svc->Submit(Job{next, {StepPrepare}, false});
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  auto rs = reports(crashing);
  EXPECT_EQ(count(rs, "FAIL", "剪辑执行异常"), 1);
  EXPECT_EQ(rs.size(), 1u);
  EXPECT_TRUE(logs.contains("[剪辑] 任务异常 task_id=" + std::to_string(crashing) + " panic=boom"));
  // With one slot, the next job can start only if the exception gave the slot back.
  EXPECT_EQ(steps.calls().back(), (std::pair<int64_t, Step>{next, StepPrepare}));
}

TEST_F(ClipService, AFinalizingJobCannotBeCancelledAndEndsNormally) {
  int64_t id = seedOne("EDITING");
  // The export body marks the job finalizing before it registers as running, so once running() is
  // true the cancel below cannot arrive too early.
  steps.finalizeExport = true;
  svc->Submit(Job{id, {StepExport}, false});
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(id); }, 5s));
  auto r = svc->Cancel(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "任务已完成，无法取消");
  // The refused cancel must leave the job in place and its step undisturbed.
  EXPECT_TRUE(svc->Busy(id));
  steps.release(id);
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  EXPECT_TRUE(reports(id).empty());
}

TEST_F(ClipService, DraftOrPackageWithoutARunnerIsNotOpenAndReportsNothing) {
  testkit::LogCapture logs;
  int64_t draft = seedOne("SUCCESS"), pack = seedOne("SUCCESS");
  svc->Submit(Job{draft, {StepDraft, StepPackage}, false});
  svc->Submit(Job{pack, {StepPackage}, false});
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  EXPECT_TRUE(
      logs.contains("[剪辑] 任务结束于失败 task_id=" + std::to_string(draft) + " step=draft err=该操作暂未开放"));
  EXPECT_TRUE(
      logs.contains("[剪辑] 任务结束于失败 task_id=" + std::to_string(pack) + " step=package err=该操作暂未开放"));
  EXPECT_TRUE(reports(draft).empty());
  EXPECT_TRUE(reports(pack).empty());

  // With a runner the draft step runs; its failure still reports nothing.
  struct Runner : DraftRunner {
    std::atomic<int> calls{0};
    Result<void> Run(const Context&, int64_t) override {
      ++calls;
      return fail("草稿导出依赖未装配");
    }
  };
  auto runner = std::make_shared<Runner>();
  svc->SetDraftRunner(runner);
  svc->Submit(Job{draft, {StepDraft}, false});
  // Waiting for the call as well as for idleness shows that the runner was really reached before
  // the reports are checked.
  ASSERT_TRUE(testkit::eventually([&] { return runner->calls == 1 && !svc->BusyAny(); }, 10s));
  EXPECT_TRUE(reports(draft).empty());
}

TEST_F(ClipService, CancelWithoutAJobFailsOnlyRunningTasks) {
  int64_t editing = seedOne("EDITING"), done = seedOne("SUCCESS");
  ASSERT_TRUE(svc->Cancel(editing));
  // Cancelling a finished task also succeeds, so only the reports below tell the two cases apart.
  ASSERT_TRUE(svc->Cancel(done));
  EXPECT_EQ(count(reports(editing), "FAIL", "已取消剪辑"), 1);
  EXPECT_TRUE(reports(done).empty());
  EXPECT_FALSE(svc->Cancel(999999));  // the backend's error comes back
}

TEST_F(ClipService, RemovingDeletedTasksStopsTheirJobsSilently) {
  testkit::LogCapture logs;
  concurrency(1);
  int64_t running = seedOne("CLIP"), waiting = seedOne("CLIP");
  svc->Submit(Job{running, {StepPrepare}, false});
  svc->Submit(Job{waiting, {StepPrepare}, false});
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(running); }, 5s));
  // Zero and an id without a job are mixed in and must not disturb the rest. Unlike Cancel, this
  // call sends no FAIL receipt.
  svc->CancelMany({running, waiting, 0, 424242});
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  EXPECT_TRUE(reports(running).empty());
  EXPECT_TRUE(reports(waiting).empty());
  EXPECT_EQ(steps.calls().size(), 1u);
  EXPECT_TRUE(logs.contains("[剪辑] 任务已删除，本地作业已摘除 task_id=" + std::to_string(waiting)));
}

TEST_F(ClipService, GoalsPlanAgainstTheBackendTask) {
  // Not prepared yet: the backend is asked to start the task and step 1 runs locally.
  int64_t fresh = seedOne("GENOK", json::Value::object({{"exec_mode", "auto"}}));
  steps.release(fresh);
  ASSERT_TRUE(svc->RunGoal(fresh, "edit"));
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  EXPECT_EQ(status(fresh), "CLIP");
  EXPECT_EQ(steps.calls(), (std::vector<std::pair<int64_t, Step>>{{fresh, StepPrepare}}));

  // A task with a job: reclip is refused, export merges into it.
  int64_t busy = seedOne("GENOK");
  svc->Submit(Job{busy, {StepPrepare}, false});
  ASSERT_TRUE(testkit::eventually([&] { return steps.running(busy); }, 5s));
  auto reclip = svc->RunGoal(busy, "reclip");
  ASSERT_FALSE(reclip);
  EXPECT_EQ(reclip.error().message(), "任务正在处理中，请稍后再试");
  ASSERT_TRUE(svc->RunGoal(busy, "export"));
  // One release covers the prepare step and the merged export, since the id stays in the released
  // set.
  steps.release(busy);
  ASSERT_TRUE(testkit::eventually([&] { return !svc->BusyAny(); }, 10s));
  EXPECT_EQ(steps.calls().back(), (std::pair<int64_t, Step>{busy, StepExport}));

  // Errors of the goal itself and of the plan.
  EXPECT_EQ(svc->RunGoal(fresh, "Export").error().message(), "未知的操作");
  EXPECT_EQ(svc->RunGoal(0, "edit").error().message(), "无效的任务");
  int64_t noScript = seedOne("GENING", json::Value::object({{"script_ready", false}}));
  EXPECT_EQ(svc->RunGoal(noScript, "export").error().message(), "文案尚未生成，请先完成文案生成");
  int64_t ready = seedOne("GENOK", json::Value::object({{"project_ready", true}}));
  EXPECT_TRUE(svc->RunGoal(ready, "edit"));  // nothing to do
  // Success alone could also mean that a job was started; an idle task shows that the plan was
  // empty.
  EXPECT_FALSE(svc->Busy(ready));
}

TEST(ClipServiceWithoutClient, DropsJobsAndRefusesGoals) {
  // Its own working folder: the configuration it reads is written there, not beside the program.
  testkit::TempDir run;
  testkit::ScopedCwd cwd(run.path());
  testkit::LogCapture logs;
  auto svc = Service::New(nullptr);
  svc->Start();
  EXPECT_TRUE(logs.contains("[剪辑] 云端客户端未就绪，剪辑执行不可用"));
  svc->Submit(Job{5, {StepPrepare}, true});
  EXPECT_TRUE(logs.contains("[剪辑] 云端客户端未就绪，指令已丢弃 task_id=5"));
  // The dropped job must not stay queued in the hope of a client, or this would remain true
  // forever.
  EXPECT_FALSE(svc->BusyAny());
  EXPECT_EQ(svc->RunGoal(5, "export").error().message(), "剪辑执行服务暂不可用");
  EXPECT_EQ(svc->Cancel(5).error().message(), "剪辑执行服务暂不可用");
}

}  // namespace
}  // namespace corvanta::clip::testing
