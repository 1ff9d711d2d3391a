// The clip job queue: at most one local job per backend task, at most a configured number
// of jobs running at once (each on a worker thread of its own), a first-in-first-out list of
// jobs waiting for a slot, and per job the ordered steps still to run with the flags that
// govern merging, cancellation and the job's one-time reports.
//
// Lock order: the queue's lock before a job's lock, never the other way round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/clip/job.h"

namespace corvanta::clip {

// One task's local job. Every operation takes the job's lock for its whole body. Any thread
// may call it; every method returns at once, except markCancelReported and
// beginSyncCancelReport, which wait for a synchronous cancel report in flight. Callbacks
// on the job's context run under the job's lock when cancelNow ends it, so they must not
// call the job.
class taskJob {
 public:
  // A fresh cancellation context (never with a deadline), then add(steps).
  taskJob(int64_t taskID, bool autoContinue, const std::vector<Step>& steps);

  const int64_t taskID;
  const Context& ctx() const { return ctx_.ctx; }

  // Refused when finished or cancelled; otherwise adds the steps not planned yet (done
  // steps stay planned, so they never run twice) and keeps the plan ascending.
  bool add(const std::vector<Step>& steps);
  // The first planned step not done yet.
  std::optional<Step> next();
  void markDone(Step s);
  bool willRun(Step s);
  bool autoContinueOn();
  void beginFinalize();
  // True once: the caller sends the job's one FAIL "已取消剪辑". While a synchronous
  // cancel report is on its way it waits for that report's outcome (at most its time-out),
  // so a worker that stops meanwhile still reports when that report fails.
  bool markCancelReported();
  void resetCancelReported();
  // markCancelReported for the synchronous report of Cancel; endSyncCancelReport tells its
  // outcome (a failed report clears the mark again).
  bool beginSyncCancelReport();
  void endSyncCancelReport(bool sent);
  void markSilent();
  bool silentNow();
  // Refused when finalizing or finished; otherwise marks the job cancelled and cancels its
  // context (under the job's lock).
  bool cancelNow();
  void markFinished();
  std::vector<Step> snapshot();
  bool queuedNow();
  void setQueued(bool q);
  // Releases the context once the job is over.
  void releaseContext() { ctx_.cancel(); }

 private:
  CancelableContext ctx_;
  const bool autoContinue_;
  std::mutex mu_;  // guards every member below
  std::condition_variable syncReportDone_;
  std::vector<Step> steps_;
  std::set<Step> done_;
  bool queued_ = false;
  bool cancelled_ = false;
  bool finalizing_ = false;
  bool finished_ = false;
  bool reportedCancel_ = false;
  bool syncReportInFlight_ = false;
  bool silent_ = false;
};

// Every method may be called from any thread and returns at once, except drain, which
// blocks up to its limit. The worker runs on a job thread of its own, never under the
// queue's lock, and may call finish and the queries; the limit is read under the lock and
// must not call the queue.
class queue : public std::enable_shared_from_this<queue> {
 public:
  enum SubmitResult { started = 0, queued = 1, merged = 2, rejected = 3 };

  // The worker body (runs on the job's own thread and must call finish on every way out)
  // and the concurrency limit, read at every submission while the queue's lock is held.
  queue(std::function<void(std::shared_ptr<taskJob>)> run, std::function<int()> limit)
      : run_(std::move(run)), limit_(std::move(limit)) {}

  SubmitResult submit(std::shared_ptr<taskJob> job);
  // (found, error): no job (false); merged (true); refused (true, "正在取消，请稍后再试").
  std::pair<bool, std::optional<Error>> merge(int64_t taskID, const std::vector<Step>& steps);
  bool busy(int64_t taskID);
  bool any();
  // (job or null, refused because finalizing or finished).
  std::pair<std::shared_ptr<taskJob>, bool> cancel(int64_t taskID);
  // The tasks' queued jobs are dropped, then their running ones are marked silent and
  // cancelled: a slot freed by a cancelled job never starts a job that is being removed.
  // Returns the tasks that had a job, in the order given.
  std::vector<int64_t> cancelSilently(const std::vector<int64_t>& taskIDs);
  // Ends a job: frees its slot and starts the first waiting job.
  void finish(const std::shared_ptr<taskJob>& job);
  std::vector<int64_t> ids();

  // Marks every job silent, cancels it and waits up to `limit` for the workers to end;
  // whether they all did. Used at shut-down.
  bool drain(std::chrono::milliseconds limit);

 private:
  void startWorker(std::shared_ptr<taskJob> job);
  void removePendingLocked(const std::shared_ptr<taskJob>& job);

  std::function<void(std::shared_ptr<taskJob>)> run_;
  std::function<int()> limit_;
  std::mutex mu_;  // guards active_, pending_, jobs_ and threads_
  int active_ = 0;
  std::deque<std::shared_ptr<taskJob>> pending_;
  std::map<int64_t, std::shared_ptr<taskJob>> jobs_;
  int threads_ = 0;  // worker threads not ended yet (a slot is freed just before its thread ends)
  std::condition_variable threadsDone_;
};

}  // namespace corvanta::clip
