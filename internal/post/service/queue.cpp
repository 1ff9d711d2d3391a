/*
 * Admits jobs, runs each started one on a detached thread and promotes a waiting one whenever a
 * job finishes. byJob_ holds waiting and running jobs, while byTask_ names the one job that
 * currently owns a task. The runner must call finish exactly once per started job, since that call
 * gives back the slot taken at the start.
 */
#include "internal/post/service/queue.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/guard.h"

namespace corvanta::post {

// The ids are read from j before it is moved into job; this relies on the members' declaration
// order.
taskJob::taskJob(apiclient::ClipPostJob j, std::string output)
    : id(j.id),
      taskID(j.task_id),
      job(std::move(j)),
      outputPath(std::move(output)),
      ctx_(with_cancel(Context::background())) {}

bool taskJob::cancelNow() {
  std::lock_guard lk(mu_);
  if (finished_ || cancelled_) return false;
  cancelled_ = true;
  ctx_.cancel();
  return true;
}
bool taskJob::queuedNow() {
  std::lock_guard lk(mu_);
  return queued_;
}
bool taskJob::cancelledNow() {
  std::lock_guard lk(mu_);
  return cancelled_;
}
void taskJob::setQueued(bool q) {
  std::lock_guard lk(mu_);
  queued_ = q;
}
void taskJob::markFinished() {
  std::lock_guard lk(mu_);
  finished_ = true;
}

Submitted queue::submit(const std::shared_ptr<taskJob>& job) {
  if (!job) return Submitted::Rejected;
  if (job->id <= 0 || job->taskID <= 0) {
    job->cancel();
    return Submitted::Rejected;
  }
  std::unique_lock lk(mu_);
  if (byJob_.contains(job->id)) {
    lk.unlock();
    job->cancel();
    return Submitted::Rejected;
  }
  byJob_[job->id] = job;
  if (byTask_.contains(job->taskID)) {
    // The task's earlier job keeps the task; this one waits behind it whatever
    // the limit.
    job->setQueued(true);
    // With a limit of 2 and job 1 of task 7 running, job 2 of task 7 waits here although a slot is
    // free, while job 3 of task 8 would start at once.
    pending_.push_back(job);
    return Submitted::Queued;
  }
  byTask_[job->taskID] = job;
  // limit_ runs under the queue's lock, so it must not call back into the queue. The slot is taken
  // before unlocking so that a concurrent submit cannot claim it too.
  if (active_ < limit_()) {
    ++active_;
    lk.unlock();
    start(job);
    return Submitted::Started;
  }
  job->setQueued(true);
  pending_.push_back(job);
  return Submitted::Queued;
}

// Comparing pointers keeps a cancelled job that finishes late from erasing a newer job's entry
// under the same id or task.
void queue::removeIfCurrentLocked(const std::shared_ptr<taskJob>& job) {
  if (auto it = byJob_.find(job->id); it != byJob_.end() && it->second == job) byJob_.erase(it);
  if (auto it = byTask_.find(job->taskID); it != byTask_.end() && it->second == job) byTask_.erase(it);
}

void queue::finish(const std::shared_ptr<taskJob>& job) {
  std::shared_ptr<taskJob> next;
  {
    std::lock_guard lk(mu_);
    job->markFinished();
    removeIfCurrentLocked(job);
    --active_;
    // Jobs whose task belongs to another job are passed over but keep their place in line.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      auto owner = byTask_.find((*it)->taskID);
      if (owner == byTask_.end() || owner->second == *it) {
        next = *it;
        pending_.erase(it);
        break;
      }
    }
    if (next) {
      byTask_[next->taskID] = next;
      next->setQueued(false);
      ++active_;
    }
  }
  // Cancels the context without setting the cancelled flag, so cancelledNow still tells a
  // requested cancel from a normal end.
  job->cancel();
  if (next) start(next);
}

std::pair<int64_t, bool> queue::cancelByTask(int64_t taskID) {
  std::shared_ptr<taskJob> job;
  {
    std::lock_guard lk(mu_);
    auto it = byTask_.find(taskID);
    if (it == byTask_.end()) return {0, false};
    job = it->second;
    // A waiting job leaves the line here and never starts; a running one keeps its slot until its
    // worker calls finish.
    if (job->queuedNow()) std::erase(pending_, job);
    removeIfCurrentLocked(job);
  }
  job->cancelNow();
  return {job->id, true};
}

void queue::cancelAll() {
  std::vector<std::shared_ptr<taskJob>> running;
  {
    std::lock_guard lk(mu_);
    for (const auto& job : pending_) {
      byJob_.erase(job->id);
      if (auto it = byTask_.find(job->taskID); it != byTask_.end() && it->second == job) byTask_.erase(it);
    }
    pending_.clear();
    // With the waiting jobs erased, what remains in byJob_ has been started.
    for (const auto& [id, job] : byJob_) running.push_back(job);
  }
  for (const auto& job : running) job->cancelNow();
}

int queue::activeCount() {
  std::lock_guard lk(mu_);
  return active_;
}
bool queue::busy(int64_t taskID) {
  std::lock_guard lk(mu_);
  return byTask_.contains(taskID);
}
bool queue::any() {
  std::lock_guard lk(mu_);
  // active_ covers cancelled jobs that have left byJob_ but are still running.
  return active_ > 0 || !byJob_.empty();
}

// Takes the queue's lock itself, so callers must have released it. The thread is counted before it
// exists, so drain cannot miss it.
void queue::start(std::shared_ptr<taskJob> job) {
  {
    std::lock_guard lk(mu_);
    ++threads_;
  }
  // The thread holds the queue, so a finishing worker never outlives what it
  // touches.
  std::thread([self = shared_from_this(), job = std::move(job)] {
    guard::run("post.job", [&] { self->run_(job); });
    std::lock_guard lk(self->mu_);
    --self->threads_;
    self->threadsDone_.notify_all();
  }).detach();
}

bool queue::drain(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return threadsDone_.wait_for(lk, limit, [&] { return threads_ == 0; });
}

}  // namespace corvanta::post
