#include "internal/clip/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "base/testing/testing.h"

namespace corvanta::clip {
namespace {

using namespace std::chrono_literals;

// A queue whose workers run until the test releases their task (or their job is cancelled).
class Gate {
 public:
  std::atomic<int> limit{2};
  std::shared_ptr<queue> q;

  Gate() {
    q = std::make_shared<queue>(
        [this](std::shared_ptr<taskJob> job) {
          {
            std::unique_lock lk(mu_);
            running_.insert(job->taskID);
            started_.push_back(job->taskID);
            cv_.notify_all();
            job->ctx().wait(lk, cv_, [&] { return released_.contains(job->taskID); });
            running_.erase(job->taskID);
          }
          q->finish(job);
        },
        [this] { return limit.load(); });
  }
  ~Gate() {
    {
      std::lock_guard lk(mu_);
      for (int64_t i = 0; i < 100; ++i) released_.insert(i);
    }
    cv_.notify_all();
    q->drain(5s);
  }
  void release(int64_t id) {
    std::lock_guard lk(mu_);
    released_.insert(id);
    cv_.notify_all();
  }
  std::vector<int64_t> started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  bool running(int64_t id) {
    std::lock_guard lk(mu_);
    return running_.contains(id);
  }
  std::shared_ptr<taskJob> job(int64_t id, std::vector<Step> steps = {StepPrepare}) {
    return std::make_shared<taskJob>(id, false, steps);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<int64_t> running_, released_;
  std::vector<int64_t> started_;
};

TEST(ClipQueue, RunsUpToTheLimitAndStartsWaitingJobsInOrder) {
  Gate g;
  EXPECT_EQ(g.q->submit(g.job(1)), queue::started);
  EXPECT_EQ(g.q->submit(g.job(2)), queue::started);
  EXPECT_EQ(g.q->submit(g.job(3)), queue::queued);
  EXPECT_EQ(g.q->submit(g.job(4)), queue::queued);
  ASSERT_TRUE(testkit::eventually([&] { return g.running(1) && g.running(2); }, 5s));
  g.limit = 1;  // lowered meanwhile: the next waiting job still takes the freed slot
  g.release(1);
  ASSERT_TRUE(testkit::eventually([&] { return g.running(3); }, 5s));
  EXPECT_FALSE(g.running(4));
  g.limit = 3;  // raised: a new job starts at once, the older one keeps waiting
  EXPECT_EQ(g.q->submit(g.job(5)), queue::started);
  ASSERT_TRUE(testkit::eventually([&] { return g.running(5); }, 5s));
  EXPECT_FALSE(g.running(4));
  g.release(2);
  ASSERT_TRUE(testkit::eventually([&] { return g.running(4); }, 5s));
  auto order = g.started();
  ASSERT_EQ(order.size(), 5u);
  std::sort(order.begin(), order.begin() + 2);  // the first two start together
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 3, 5, 4}));
}

TEST(ClipQueue, MergesIntoTheTasksJobUntilItIsCancelled) {
  Gate g;
  auto first = g.job(1, {StepExport});
  ASSERT_EQ(g.q->submit(first), queue::started);
  first->markDone(StepExport);
  EXPECT_EQ(g.q->submit(g.job(1, {StepPackage, StepExport, StepPrepare})), queue::merged);
  EXPECT_EQ(first->snapshot(), (std::vector<Step>{1, 2, 4}));
  EXPECT_EQ(first->next(), StepPrepare);
  EXPECT_FALSE(first->willRun(StepExport));  // done steps never run again

  auto [found, err] = g.q->merge(1, {StepDraft});
  EXPECT_TRUE(found);
  EXPECT_FALSE(err);
  EXPECT_FALSE(g.q->merge(9, {StepDraft}).first);

  // A cancelled job refuses merges but has left the map: a new submission is a new job.
  ASSERT_TRUE(first->cancelNow());
  EXPECT_EQ(g.q->merge(1, {StepDraft}).second->message(), "正在取消，请稍后再试");
  auto [job, refused] = g.q->cancel(1);
  EXPECT_EQ(job, first);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(g.q->busy(1));
  auto second = g.job(1);
  EXPECT_EQ(g.q->submit(second), queue::started);
  ASSERT_TRUE(testkit::eventually([&] { return !g.running(1) || g.started().size() == 2; }, 5s));
  // The old worker ends: its finish leaves the new job's entry alone.
  ASSERT_TRUE(testkit::eventually([&] { return g.started().size() == 2; }, 5s));
  EXPECT_TRUE(g.q->busy(1));
}

TEST(ClipQueue, CancellingAWaitingJobKeepsTheOthersInOrder) {
  Gate g;
  g.limit = 1;
  g.q->submit(g.job(1));
  g.q->submit(g.job(2));
  auto three = g.job(3);
  g.q->submit(three);
  g.q->submit(g.job(4));
  auto [job, refused] = g.q->cancel(2);
  ASSERT_TRUE(job);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(job->ctx().done());
  g.release(1);
  ASSERT_TRUE(testkit::eventually([&] { return g.running(3); }, 5s));
  g.release(3);
  ASSERT_TRUE(testkit::eventually([&] { return g.running(4); }, 5s));
  EXPECT_EQ(g.started(), (std::vector<int64_t>{1, 3, 4}));
}

TEST(ClipQueue, AFinalizingJobCannotBeCancelled) {
  Gate g;
  auto j = g.job(1);
  g.q->submit(j);
  j->beginFinalize();
  auto [job, refused] = g.q->cancel(1);
  EXPECT_EQ(job, j);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(g.q->busy(1));
  EXPECT_FALSE(j->ctx().done());
  EXPECT_TRUE(j->add({StepPackage}));  // steps still join while finalizing
  // Removing a deleted task still drops its entry; the job runs to its end.
  EXPECT_EQ(g.q->cancelSilently({1}), std::vector<int64_t>{1});
  EXPECT_TRUE(j->silentNow());
  EXPECT_FALSE(j->ctx().done());
  EXPECT_FALSE(g.q->busy(1));
  EXPECT_TRUE(g.q->any());  // its slot is still in use
  g.release(1);
  ASSERT_TRUE(testkit::eventually([&] { return !g.q->any(); }, 5s));
}

TEST(ClipQueue, RemovingTasksNeverStartsAWaitingJobOfThemInTheFreedSlot) {
  Gate g;
  g.limit = 1;
  for (int64_t id : {1, 2, 3}) g.q->submit(g.job(id));
  ASSERT_TRUE(testkit::eventually([&] { return g.running(1); }, 5s));
  // The running job comes first: its slot frees while the waiting one is still listed.
  EXPECT_EQ(g.q->cancelSilently({1, 2, 7}), (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(testkit::eventually([&] { return g.running(3); }, 5s));
  EXPECT_EQ(g.started(), (std::vector<int64_t>{1, 3}));
  EXPECT_FALSE(g.q->busy(2));
}

TEST(ClipQueue, RejectsEmptyJobsAndTaskZero) {
  Gate g;
  auto empty = g.job(1, {});
  EXPECT_EQ(g.q->submit(empty), queue::rejected);
  EXPECT_TRUE(empty->ctx().done());
  EXPECT_EQ(g.q->submit(g.job(0)), queue::rejected);
  EXPECT_EQ(g.q->submit(nullptr), queue::rejected);
  EXPECT_FALSE(g.q->any());
  auto j = g.job(7);
  EXPECT_TRUE(j->markCancelReported());
  EXPECT_FALSE(j->markCancelReported());
  j->resetCancelReported();
  EXPECT_TRUE(j->markCancelReported());
}

}  // namespace
}  // namespace corvanta::clip
