// The post-production service against the real devcloud, and its queue with a
// worker the test holds until it lets go.
#include "internal/post/service/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "internal/post/service/queue.h"
#include "internal/post/service/testing.h"

namespace corvanta::post {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

apiclient::ClipPostJob record(int64_t id, int64_t task) {
  apiclient::ClipPostJob j;
  j.id = id;
  j.task_id = task;
  return j;
}

// A worker that runs until the test releases its job (or the job is cancelled).
struct HeldWorkers {
  std::mutex mu;
  std::condition_variable_any cv;
  std::set<int64_t> running, released, ran;

  queue::Runner runner(std::shared_ptr<queue>* q) {
    return [this, q](const std::shared_ptr<taskJob>& j) {
      {
        std::unique_lock lk(mu);
        running.insert(j->id);
        ran.insert(j->id);
        cv.notify_all();
        j->ctx().wait(lk, cv, [&] { return released.contains(j->id); });
        running.erase(j->id);
      }
      (*q)->finish(j);
    };
  }
  void release(int64_t id) {
    std::lock_guard lk(mu);
    released.insert(id);
    cv.notify_all();
  }
  bool waitRunning(const std::set<int64_t>& want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return running == want; });
  }
};

class PostQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    q = std::make_shared<queue>(workers.runner(&q), [this] { return limit.load(); });
  }
  void TearDown() override {
    for (int64_t id = 1; id < 20; ++id) workers.release(id);
    EXPECT_TRUE(q->drain(5s));
  }
  std::shared_ptr<taskJob> job(int64_t id, int64_t task) { return std::make_shared<taskJob>(record(id, task), ""); }

  HeldWorkers workers;
  std::atomic<int> limit{2};
  std::shared_ptr<queue> q;
};

TEST_F(PostQueue, LimitHoldsAndAFinishedJobLetsTheNextIn) {
  EXPECT_EQ(q->submit(job(1, 11)), Submitted::Started);
  EXPECT_EQ(q->submit(job(2, 12)), Submitted::Started);
  EXPECT_EQ(q->submit(job(3, 13)), Submitted::Queued);
  ASSERT_TRUE(workers.waitRunning({1, 2}));
  EXPECT_TRUE(q->any());
  EXPECT_TRUE(q->busy(13));
  workers.release(1);
  ASSERT_TRUE(workers.waitRunning({2, 3}));
  // The limit is asked at each submission: raising it lets a new task start at
  // once.
  limit = 3;
  EXPECT_EQ(q->submit(job(4, 14)), Submitted::Started);
  ASSERT_TRUE(workers.waitRunning({2, 3, 4}));
}

TEST_F(PostQueue, ASecondJobOfATaskWaitsForTheFirstAndDuplicatesAreRejected) {
  auto first = job(1, 11);
  EXPECT_EQ(q->submit(first), Submitted::Started);
  auto second = job(2, 11);
  EXPECT_EQ(q->submit(second),
            Submitted::Queued);  // below the limit, yet behind the task's job
  auto dup = job(1, 12);
  EXPECT_EQ(q->submit(dup), Submitted::Rejected);
  EXPECT_TRUE(dup->ctx().done());  // a rejected job's context is released
  EXPECT_EQ(q->submit(job(0, 12)), Submitted::Rejected);
  ASSERT_TRUE(workers.waitRunning({1}));
  workers.release(1);
  ASSERT_TRUE(workers.waitRunning({2}));
  EXPECT_TRUE(first->ctx().done());
}

TEST_F(PostQueue, CancellingAWaitingJobMeansItNeverRuns) {
  limit = 1;
  q->submit(job(1, 11));
  auto waiting = job(2, 12);
  EXPECT_EQ(q->submit(waiting), Submitted::Queued);
  EXPECT_EQ(q->cancelByTask(12), std::make_pair(int64_t(2), true));
  EXPECT_FALSE(q->busy(12));
  EXPECT_TRUE(waiting->cancelledNow());
  EXPECT_EQ(q->cancelByTask(12), std::make_pair(int64_t(0), false));
  // A running job is cancelled through its context; its worker then finishes
  // it.
  EXPECT_EQ(q->cancelByTask(11).second, true);
  EXPECT_TRUE(q->drain(5s));
  EXPECT_FALSE(q->any());
  std::lock_guard lk(workers.mu);
  EXPECT_FALSE(workers.ran.contains(2));
}

TEST_F(PostQueue, CancellingAllAtExitEndsTheRunningAndStartsNoWaitingJob) {
  limit = 2;
  auto a = job(1, 11), b = job(2, 12), waiting = job(3, 13), behind = job(4, 11);
  q->submit(a);
  q->submit(b);
  EXPECT_EQ(q->submit(waiting), Submitted::Queued);
  EXPECT_EQ(q->submit(behind), Submitted::Queued);
  ASSERT_TRUE(workers.waitRunning({1, 2}));
  q->cancelAll();
  // Nobody releases the workers: the cancellation alone ends them.
  EXPECT_TRUE(q->drain(5s));
  EXPECT_TRUE(a->ctx().done());
  EXPECT_TRUE(b->ctx().done());
  EXPECT_FALSE(q->any());
  std::lock_guard lk(workers.mu);
  EXPECT_EQ(workers.ran, (std::set<int64_t>{1, 2}));
}

TEST(PostOutputPath, TheBackendsPathIsUsedOnlyWhereItCannotHarmAUsersFile) {
  testkit::TempDir dir;
  fs::create_directories(dir.path() / "v");
  fs::create_directories(dir.path() / "out");
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "v" / "mine.mp4") << "user";
  std::ofstream(dir.path() / "elsewhere" / "x.mp4") << "user";
  const std::string v = (dir.path() / "v").string(), out = (dir.path() / "out").string();
  auto job = record(7, 3);
  job.base_path = v + "/clip.final.mp4";
  const std::string def = v + "/clip.final-post-7.mp4";
  EXPECT_EQ(defaultOutputPath("D:/v/clip.final.mp4", 7), "D:/v/clip.final-post-7.mp4");
  EXPECT_EQ(defaultOutputPath("  ", 7), "");
  struct Case {
    std::string given, want;
  } cases[] = {
      {"", def},
      {"  " + def + " ", def},
      {v + "/new.mp4", v + "/new.mp4"},
      {out + "/new.mp4", out + "/new.mp4"},
      {v + "/mine.mp4", def},                                // an existing file of the user's
      {(dir.path() / "elsewhere" / "x.mp4").string(), def},  // outside both folders
      {(dir.path() / "elsewhere" / "new.mp4").string(), def},
      {v + "/../elsewhere/new.mp4", def},
      {"relative.mp4", def},
      {v + "/new.mov", def},
      {v + "/a\nb.mp4", def},
  };
  for (const auto& c : cases) {
    job.output_path = c.given;
    EXPECT_EQ(chooseOutputPath(job, out), c.want) << c.given;
  }
  std::ifstream in(dir.path() / "v" / "mine.mp4");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "user");
}

TEST(PostMessage, WarningsGoInBrackets) {
  EXPECT_EQ(successMessage({}), "后期包装完成");
  EXPECT_EQ(successMessage({"没有可用的字幕内容", "第二条"}), "后期包装完成（没有可用的字幕内容；第二条）");
}

class PostService : public testing::PostCloudTest {
 protected:
  int64_t seedTask() { return PostCloudTest::seedTask((work.path() / "a.mp4").string()); }
};

TEST_F(PostService, ScheduleRefusesBadInputAndSkipsASucceededJob) {
  EXPECT_EQ(svc->Schedule(Context(), 0).error().message(), "无效的任务");
  auto none = Service::New(nullptr);
  EXPECT_EQ(none->Schedule(Context(), 5).error().message(), "后期服务未就绪");
  EXPECT_FALSE(none->BusyAny());
  EXPECT_TRUE(none->CancelByTask(5).has_value());

  // The backend answers with a job that has already succeeded: nothing is
  // queued.
  int64_t task = seedTask();
  const std::string path = "/api/clip/task/" + std::to_string(task) + "/post";
  cloud().force(path, 200,
                R"({"code":0,"msg":"ok","data":{"id":77,"task_id":)" + std::to_string(task) +
                    R"(,"status":"SUCCESS","progress":100,"msg":"","base_path":"/v/a.mp4","base_duration":3,)"
                    R"("created_at":"","updated_at":"","started_at":null,"finished_at":null}})",
                "application/json", 1);
  EXPECT_TRUE(svc->Schedule(Context(), task).has_value());
  EXPECT_FALSE(svc->BusyAny());
  EXPECT_FALSE(svc->Busy(task));
  EXPECT_EQ(cloud().requests(path).size(), 1u);
}

TEST_F(PostService, AScheduledJobRunsOnItsOwnThreadAndLeavesTheQueue) {
  int64_t task = seedTask();
  ASSERT_TRUE(svc->Schedule(Context(), task));
  ASSERT_TRUE(svc->WaitIdle(10s));
  EXPECT_FALSE(svc->BusyAny());
  EXPECT_FALSE(svc->Busy(task));
  const int64_t job = postSummary(task).find("job_id")->as_int().value_or(0);
  ASSERT_GT(job, 0);
  // The base video was never exported: the job's one report is its failure.
  auto sent = progress(job);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.back().get_string("status"), "FAIL");
  EXPECT_TRUE(sent.back().get_string("msg").starts_with("净剪成片不存在: ")) << sent.back().get_string("msg");
  EXPECT_EQ(sent.back().get_string("stage"), "finalize");
  // A cancelled context is the caller's own: nothing is asked of the backend.
  auto cancelled = with_cancel(Context::background());
  cancelled.cancel();
  EXPECT_FALSE(svc->Schedule(cancelled.ctx, task));
}

TEST_F(PostService, ReportsCarryWhatTheBackendExpects) {
  int64_t task = seedTask();
  auto j = logged_in()->StartClipPostContext(Context(), task);
  ASSERT_TRUE(j);
  auto tj = std::make_shared<taskJob>(*j, "");
  svc->report(*tj, 40, "render", "正在渲染");
  svc->reportFail(*tj, "渲染失败");
  apiclient::Object results{{"mask", json::Value::object({{"status", "ok"}, {"regions", 2}})}};
  ASSERT_TRUE(svc->reportSuccess(*tj, "/o.mp4", 59.4, results, "后期包装完成"));
  tj->cancelNow();
  svc->report(*tj, 50, "render",
              "正在渲染");  // after a cancellation: nothing is sent
  auto sent = progress(j->id);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].get_string("status"), "RUNNING");
  EXPECT_EQ(sent[0].get_string("stage"), "render");
  EXPECT_EQ(sent[0].find("output_path"), nullptr);
  EXPECT_EQ(sent[1].get_string("status"), "FAIL");
  EXPECT_EQ(sent[1].find("progress")->as_int().value_or(-1), 0);
  EXPECT_EQ(sent[1].get_string("stage"), "finalize");
  EXPECT_EQ(sent[2].get_string("status"), "SUCCESS");
  EXPECT_EQ(sent[2].find("output_duration")->as_int().value_or(0), 59);
  EXPECT_EQ(sent[2].find("module_results")->find("mask")->find("regions")->as_int().value_or(0), 2);
}

TEST_F(PostService, CancellingATaskWithoutALocalJobCancelsTheBackendsPendingJob) {
  int64_t task = seedTask();
  auto j = logged_in()->StartClipPostContext(Context(), task);
  ASSERT_TRUE(j);
  ASSERT_TRUE(svc->CancelByTask(task));
  EXPECT_EQ(cloud().requests("/api/clip/post/" + std::to_string(j->id) + "/cancel").size(), 1u);
  EXPECT_EQ(postSummary(task).get_string("status"), "FAIL");
  // Nothing unfinished now: a second cancel asks the backend for nothing more.
  ASSERT_TRUE(svc->CancelByTask(task));
  EXPECT_EQ(cloud().requests("/api/clip/post/" + std::to_string(j->id) + "/cancel").size(), 1u);
}

TEST_F(PostService, StartFailsTheJobsALastRunLeftUnfinished) {
  // The fixture's own service closes what it finds unfinished on a thread of its own: it is
  // done before the jobs of the "last run" are made, or it would close them itself.
  ASSERT_TRUE(svc->WaitRecovered(30s));
  int64_t pending = seedTask(), done = seedTask();
  auto client = logged_in();
  auto left = client->StartClipPostContext(Context(), pending);
  auto finished = client->StartClipPostContext(Context(), done);
  ASSERT_TRUE(left && finished);
  auto tj = std::make_shared<taskJob>(*finished, "");
  ASSERT_TRUE(svc->reportSuccess(*tj, "/o.mp4", 3, {}, ""));
  // The killed run had started rendering the other job.
  svc->report(taskJob(*left, ""), 40, "render", "正在渲染画面");
  ASSERT_EQ(postSummary(pending).get_string("status"), "RUNNING");

  auto fresh = Service::New(ClientAPI(client));
  fresh->Start();
  fresh->Start();  // once per process
  ASSERT_TRUE(fresh->WaitRecovered(30s));
  ASSERT_TRUE(fresh->Shutdown(10s));
  EXPECT_EQ(postSummary(pending).get_string("status"), "FAIL");
  EXPECT_EQ(postSummary(pending).get_string("msg"), "上次退出软件时后期包装被中断，可重新发起后期包装");
  EXPECT_EQ(postSummary(done).get_string("status"), "SUCCESS");
}

}  // namespace
}  // namespace corvanta::post
