/*
 * Runs clip tasks on a limited number of worker threads, with at most one registered job per task
 * id, and carries cancellation from callers to workers. A submitted job is merged into the one
 * registered for its task, started, or parked until finish passes a freed slot to the longest
 * waiting job. The queue and each job have their own mutex; where both are held the queue's is
 * taken first, so code holding a job's lock must not call into the queue.
 */
#include "internal/clip/queue.h"

#include <algorithm>
#include <thread>

#include "base/guard.h"

namespace corvanta::clip {

taskJob::taskJob(int64_t taskID, bool autoContinue, const std::vector<Step>& steps)
    : taskID(taskID), ctx_(with_cancel(Context::background())), autoContinue_(autoContinue) {
  add(steps);
}

// A step already in the list is accepted but not added again, so one that is done does not run a
// second time. Sorting means a late addition can come next: with the first and third steps listed
// and the first done, adding the second makes next() return it before the third.
bool taskJob::add(const std::vector<Step>& steps) {
  std::lock_guard lk(mu_);
  if (finished_ || cancelled_) return false;
  for (Step s : steps)
    if (std::find(steps_.begin(), steps_.end(), s) == steps_.end()) steps_.push_back(s);
  std::stable_sort(steps_.begin(), steps_.end());
  return true;
}

// The step is not marked here; without a markDone call the next call returns the same one.
std::optional<Step> taskJob::next() {
  std::lock_guard lk(mu_);
  for (Step s : steps_)
    if (!done_.contains(s)) return s;
  return std::nullopt;
}

void taskJob::markDone(Step s) {
  std::lock_guard lk(mu_);
  done_.insert(s);
}

bool taskJob::willRun(Step s) {
  std::lock_guard lk(mu_);
  return std::find(steps_.begin(), steps_.end(), s) != steps_.end() && !done_.contains(s);
}

bool taskJob::autoContinueOn() {
  std::lock_guard lk(mu_);
  return autoContinue_;
}

void taskJob::beginFinalize() {
  std::lock_guard lk(mu_);
  // From here on cancelNow refuses. The shared mutex means a cancel either lands before this point
  // or is turned down, but this call does not tell which.
  finalizing_ = true;
}

bool taskJob::markCancelReported() {
  std::unique_lock lk(mu_);
  // A report in flight may still fail and give up its claim. Returning false without waiting could
  // leave the cancellation reported by nobody.
  syncReportDone_.wait(lk, [&] { return !syncReportInFlight_; });
  if (reportedCancel_) return false;
  reportedCancel_ = true;
  return true;
}

void taskJob::resetCancelReported() {
  std::lock_guard lk(mu_);
  reportedCancel_ = false;
}

// A true result obliges the caller to call endSyncCancelReport, because others wait until the
// report is no longer in flight.
bool taskJob::beginSyncCancelReport() {
  std::unique_lock lk(mu_);
  syncReportDone_.wait(lk, [&] { return !syncReportInFlight_; });
  if (reportedCancel_) return false;
  reportedCancel_ = true;
  syncReportInFlight_ = true;
  return true;
}

void taskJob::endSyncCancelReport(bool sent) {
  {
    std::lock_guard lk(mu_);
    // A failed send gives the claim back, so one of the waiting callers can take it.
    if (!sent) reportedCancel_ = false;
    syncReportInFlight_ = false;
  }
  syncReportDone_.notify_all();
}

void taskJob::markSilent() {
  std::lock_guard lk(mu_);
  silent_ = true;
}

bool taskJob::silentNow() {
  std::lock_guard lk(mu_);
  return silent_;
}

bool taskJob::cancelNow() {
  std::lock_guard lk(mu_);
  // A job that is cancelled already passes this test, so a repeated cancel also returns true.
  if (finalizing_ || finished_) return false;
  cancelled_ = true;
  ctx_.cancel();
  return true;
}

void taskJob::markFinished() {
  std::lock_guard lk(mu_);
  finished_ = true;
}

std::vector<Step> taskJob::snapshot() {
  std::lock_guard lk(mu_);
  return steps_;
}

bool taskJob::queuedNow() {
  std::lock_guard lk(mu_);
  return queued_;
}

void taskJob::setQueued(bool q) {
  std::lock_guard lk(mu_);
  queued_ = q;
}

queue::SubmitResult queue::submit(std::shared_ptr<taskJob> job) {
  if (!job) return rejected;
  if (job->taskID <= 0 || job->snapshot().empty()) {
    job->releaseContext();
    return rejected;
  }
  // Held from the lookup to the insertion, so two submissions for the same task cannot both
  // register a job.
  std::unique_lock lk(mu_);
  if (auto it = jobs_.find(job->taskID); it != jobs_.end()) {
    bool ok = it->second->add(job->snapshot());
    lk.unlock();
    job->releaseContext();  // the merged job is never used
    return ok ? merged : rejected;
  }
  jobs_[job->taskID] = job;
  // Read at each submission, with 2 as the default. A lowered limit does not stop running jobs.
  int limit = limit_ ? limit_() : 2;
  if (active_ < limit) {
    ++active_;
    // Counted before the thread exists, so drain cannot see zero while a worker is about to start.
    ++threads_;
    lk.unlock();
    startWorker(std::move(job));
    return started;
  }
  job->setQueued(true);
  pending_.push_back(std::move(job));
  return queued;
}

// The first value tells whether the task has a job at all; the error is set only when that job is
// finished or cancelled and takes no more steps.
std::pair<bool, std::optional<Error>> queue::merge(int64_t taskID, const std::vector<Step>& steps) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(taskID);
  if (it == jobs_.end()) return {false, std::nullopt};
  if (!it->second->add(steps)) return {true, Error("正在取消，请稍后再试")};
  return {true, std::nullopt};
}

bool queue::busy(int64_t taskID) {
  std::lock_guard lk(mu_);
  return jobs_.contains(taskID);
}

bool queue::any() {
  std::lock_guard lk(mu_);
  // The slot count matters too: a cancelled running job has left jobs_ while its worker may still
  // be winding down.
  return active_ > 0 || !jobs_.empty();
}

void queue::removePendingLocked(const std::shared_ptr<taskJob>& job) {
  pending_.erase(std::remove(pending_.begin(), pending_.end(), job), pending_.end());
}

std::pair<std::shared_ptr<taskJob>, bool> queue::cancel(int64_t taskID) {
  std::unique_lock lk(mu_);
  auto it = jobs_.find(taskID);
  if (it == jobs_.end()) return {nullptr, false};
  std::shared_ptr<taskJob> job = it->second;
  // A waiting job holds no slot, so active_ stays as it is. Removing it under the lock keeps
  // finish from starting it meanwhile.
  if (job->queuedNow()) {
    removePendingLocked(job);
    jobs_.erase(it);
    lk.unlock();
    job->cancelNow();
    return {job, false};
  }
  lk.unlock();
  // True as the second value means the cancel came too late, with the job finalizing or finished.
  if (!job->cancelNow()) return {job, true};
  lk.lock();
  // The lock was free in between, so the id may now belong to a newer job; comparing pointers
  // keeps that one registered.
  if (auto again = jobs_.find(taskID); again != jobs_.end() && again->second == job) jobs_.erase(again);
  return {job, false};
}

std::vector<int64_t> queue::cancelSilently(const std::vector<int64_t>& taskIDs) {
  std::vector<int64_t> removed;
  std::vector<std::shared_ptr<taskJob>> dropped, running;
  {
    std::lock_guard lk(mu_);
    for (int64_t id : taskIDs) {
      auto it = jobs_.find(id);
      if (it == jobs_.end()) continue;
      // Lists each id that had a job, even one whose job is finalizing and refuses the cancel; its
      // entry is removed either way.
      removed.push_back(id);
      if (it->second->queuedNow()) {
        removePendingLocked(it->second);
        dropped.push_back(it->second);
        jobs_.erase(it);
      } else {
        running.push_back(it->second);
      }
    }
  }
  for (const auto& job : dropped) job->cancelNow();
  for (const auto& job : running) {
    // Set before the cancel, so a worker that reacts to it already finds the job silent.
    job->markSilent();
    job->cancelNow();
  }
  std::lock_guard lk(mu_);
  for (const auto& job : running)
    if (auto it = jobs_.find(job->taskID); it != jobs_.end() && it->second == job) jobs_.erase(it);
  return removed;
}

void queue::finish(const std::shared_ptr<taskJob>& job) {
  std::shared_ptr<taskJob> next;
  {
    std::lock_guard lk(mu_);
    // Done under the queue's lock, so a merge comes either before this and adds its steps, or
    // after it and finds the job closed or gone.
    job->markFinished();
    if (auto it = jobs_.find(job->taskID); it != jobs_.end() && it->second == job) jobs_.erase(it);
    --active_;
    if (!pending_.empty()) {
      next = pending_.front();
      pending_.pop_front();
      next->setQueued(false);
      // The slot changes hands: with two active and one waiting, the count drops to 1 and returns
      // to 2 without another submission getting in between.
      ++active_;
      ++threads_;
    }
  }
  job->releaseContext();
  if (next) startWorker(std::move(next));
}

std::vector<int64_t> queue::ids() {
  std::lock_guard lk(mu_);
  std::vector<int64_t> out;
  for (const auto& [id, _] : jobs_) out.push_back(id);
  return out;
}

void queue::startWorker(std::shared_ptr<taskJob> job) {
  // The thread holds the queue, so a finishing worker never outlives what it touches.
  std::thread([self = shared_from_this(), job = std::move(job)] {
    guard::run("clip.worker", [&] { self->run_(job); });
    std::lock_guard lk(self->mu_);
    // Only the thread count drops here. The slot in active_ is released by finish, which each
    // started job needs exactly once.
    --self->threads_;
    self->threadsDone_.notify_all();
  }).detach();
}

// Emptying the waiting list first means a finishing worker finds nothing more to start. False
// means the time ran out with workers still going; threads of jobs cancelled earlier count as
// well.
bool queue::drain(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<taskJob>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [_, job] : jobs_) all.push_back(job);
    for (const auto& job : pending_) job->setQueued(false);
    pending_.clear();
    jobs_.clear();
  }
  for (const auto& job : all) {
    job->markSilent();
    job->cancelNow();
  }
  std::unique_lock lk(mu_);
  return threadsDone_.wait_for(lk, limit, [&] { return threads_ == 0; });
}

}  // namespace corvanta::clip
