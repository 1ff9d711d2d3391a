// The post job queue: at most one running job per task, at most `limit()` jobs
// at once, the rest waiting oldest first. Lock order: the queue's lock before a
// job's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "internal/apiclient/post.h"

namespace corvanta::post {

struct taskJob {
  taskJob(apiclient::ClipPostJob j, std::string output);

  const int64_t id;
  const int64_t taskID;
  const Context& ctx() const { return ctx_.ctx; }
  void cancel() const { ctx_.cancel(); }
  const apiclient::ClipPostJob job;
  const std::string outputPath;

  // Cancels the job's context unless it finished or was cancelled already.
  bool cancelNow();
  bool queuedNow();
  bool cancelledNow();
  void setQueued(bool q);
  void markFinished();

 private:
  CancelableContext ctx_;
  std::mutex mu_;  // guards the three flags
  bool queued_ = false;
  bool cancelled_ = false;
  bool finished_ = false;
};

enum class Submitted { Started = 0, Queued = 1, Rejected = 2 };

// Every method may be called from any thread and returns at once, except drain, which
// blocks up to its limit. The runner is called on a job thread of its own, never under the
// queue's lock, and may call finish and the queries.
class queue : public std::enable_shared_from_this<queue> {
 public:
  using Runner = std::function<void(const std::shared_ptr<taskJob>&)>;
  queue(Runner run, std::function<int()> limit) : run_(std::move(run)), limit_(std::move(limit)) {}

  Submitted submit(const std::shared_ptr<taskJob>& job);
  // The worker calls it on every way out; starts the next waiting job that may
  // run.
  void finish(const std::shared_ptr<taskJob>& job);
  // (post job id, found).
  std::pair<int64_t, bool> cancelByTask(int64_t taskID);
  int activeCount();
  bool busy(int64_t taskID);
  bool any();
  // The program is ending: waiting jobs are dropped (they never start) and running ones
  // are cancelled. Returns at once; drain waits for their threads.
  void cancelAll();
  // Waits until no job thread is left or `limit` has passed; true when none is left.
  bool drain(std::chrono::milliseconds limit);

 private:
  void removeIfCurrentLocked(const std::shared_ptr<taskJob>& job);
  void start(std::shared_ptr<taskJob> job);

  Runner run_;
  std::function<int()> limit_;
  std::mutex mu_;  // guards every field below
  int active_ = 0;
  int threads_ = 0;
  std::condition_variable threadsDone_;
  std::deque<std::shared_ptr<taskJob>> pending_;
  std::map<int64_t, std::shared_ptr<taskJob>> byTask_;
  std::map<int64_t, std::shared_ptr<taskJob>> byJob_;
};

}  // namespace corvanta::post
