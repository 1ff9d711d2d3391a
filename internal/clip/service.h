// The clip service: the desktop runner of the backend's clip tasks. It owns the job queue
// (one local job per task; each job an ascending set of steps that one worker thread runs
// until all are done, one fails, or the job is cancelled), runs the user's goals, reports
// cancellations and crashes to the backend, and closes at start-up the tasks that a previous
// run left running.
//
// Its callers see it through small interfaces of their own: the backend event dispatch
// (Submit), the bound clip-task service (Busy, Cancel, CancelMany, RunGoal), the material
// service (CancelMany) and the settings service (BusyAny).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/apiclient/clip.h"
#include "internal/clip/goal.h"
#include "internal/clip/job.h"
#include "internal/clip/project.h"
#include "internal/clip/queue.h"
#include "internal/clip/report.h"
#include "internal/clip/road.h"
#include "internal/clip/tts.h"

namespace corvanta::apiclient {
class Client;
}

namespace corvanta::clip {

// Runs the Jianying draft export of a task (the draft step).
class DraftRunner {
 public:
  virtual ~DraftRunner() = default;
  virtual Result<void> Run(const Context& ctx, int64_t taskID) = 0;
};

// Asks post-production for a task's post job and queues it (the package step).
class PostScheduler {
 public:
  virtual ~PostScheduler() = default;
  virtual Result<void> Schedule(const Context& ctx, int64_t taskID) = 0;
};

// The backend task calls of goals and idle cancellation; the backend client serves them.
class goalAPI {
 public:
  virtual ~goalAPI() = default;
  virtual Result<apiclient::ClipTaskDetail> GetClipTask(int64_t taskID) = 0;
  virtual Result<apiclient::ClipTaskDetail> GetClipTaskContext(const Context& ctx, int64_t taskID) = 0;
  virtual Result<void> StartClipExport(int64_t taskID) = 0;
  virtual Result<void> StartClipTask(int64_t taskID) = 0;
};

// The dependency bundle of one job, built afresh each time its worker starts and handed to
// the prepare and export steps.
struct deps {
  std::shared_ptr<clip::reporter> reporter;
  // The job's TTS synthesiser (one per job, so concurrent requests for one text merge).
  std::shared_ptr<ttsSynth> synth;
  std::function<Result<RunData>(int64_t taskID)> fetchRunData;
  std::function<Result<mediaInfo>(const std::string& path)> probe;
  // (task id, version, project JSON, continue export) → the backend's save, without a post
  // section.
  std::function<Result<void>(int64_t, int64_t, const std::string&, bool)> saveProject;
  // Whether the job goes on to export after the prepare step, for the task's exec mode.
  std::function<bool(const std::string& execMode)> continueExport;
  std::function<Result<Project>(int64_t taskID)> loadProject;
  // The video the task points at before this export (empty when none or unknown).
  std::function<std::string(int64_t taskID)> currentOutput;
  // Marks the job finalizing: the final video exists and cancelling is refused from now on.
  std::function<void()> beforeSuccess;
  // Merges one more step into this job (it runs after the current one).
  std::function<void(Step)> addStep;
  std::function<Result<void>(int64_t taskID)> settleTTS;
};

// The step bodies the dispatcher calls. A missing function makes its step end the job with
// "该操作暂未开放", as a step without a runner does. Both report their own progress and
// failures through the bundle's reporter.
struct StepTable {
  // → the step the prepare step names next (the export, for tasks in automatic mode).
  std::function<Result<std::optional<Step>>(const Context&, int64_t taskID, deps&)> prepare;
  std::function<Result<void>(const Context&, int64_t taskID, deps&)> exportVideo;
};

// The prepare and export steps of the clip road.
StepTable roadSteps();

// Removes a step's work folder with everything in it; empty does nothing; a failure is only
// logged.
void cleanupWorkDir(const std::string& dir);

// The hidden name (".<hex>.part.mp4") an export joins its video under, beside the final
// name it takes once complete; the work folder notes it in the file kPartOutputNote.
std::string partOutputName();
inline constexpr const char* kPartOutputNote = "output.part";
// Whether `pid` is a running process of this very program: another run's work folders are
// its own, while a process gone (or a process id taken since by another program) leaves
// them to the next start.
bool ourProgramRuns(pid_t pid);
// Removes the work folders ("<task>-<pid>…" under the temporary folder's "clip") of runs
// whose process is gone, with the hidden videos they note. The number removed. Start.
int removeDeadWorkDirs();

// How long start-up recovery may take in all, and each list call.
struct RecoveryLimits {
  std::chrono::milliseconds budget{120000};
  std::chrono::milliseconds listTimeout{15000};
};

// Every method may be called from any thread and waits for no job, except Shutdown, which
// waits up to its limit. Start (within the recovery budget), RunGoal and Cancel block on
// backend calls; the rest return at once. The setters and test seams are called before
// Start, with no lock. Each job's steps run on a job thread of the queue.
class Service : public std::enable_shared_from_this<Service> {
 public:
  // A client may be absent: then nothing runs (Start warns, Submit drops, RunGoal fails).
  static std::shared_ptr<Service> New(std::shared_ptr<apiclient::Client> client);

  // Once per process: start-up recovery against the backend, synchronously (bounded by the
  // recovery budget). Later calls return at once.
  void Start();
  // Queues (or merges) a backend job; returns at once.
  void Submit(const Job& job);
  // Merges or plans the goal's steps, calls the backend when the plan says so and queues
  // the job; returns once the steps are merged or queued.
  Result<void> RunGoal(int64_t taskID, const Goal& goal);
  // Removes a waiting job or cancels a running one and sends FAIL "已取消剪辑" once;
  // "任务已完成，无法取消" once the final video is joined.
  Result<void> Cancel(int64_t taskID);
  // Removes the jobs of deleted tasks without any report.
  void CancelMany(const std::vector<int64_t>& taskIDs);
  bool Busy(int64_t taskID);
  bool BusyAny();
  // Called during start-up before Start; no lock.
  void SetDraftRunner(std::shared_ptr<DraftRunner> r) { draftRunner = std::move(r); }
  void SetPostScheduler(std::shared_ptr<PostScheduler> p) { postScheduler = std::move(p); }

  // At quit: removes every job silently (the next start's recovery closes their tasks) and
  // waits up to `limit` for the workers to end; whether they did.
  bool Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Test seams.
  void setSteps(StepTable t) { steps = std::move(t); }
  void setRecoveryLimits(RecoveryLimits l) { recovery = l; }
  void setGoalAPI(std::shared_ptr<goalAPI> a) { api = std::move(a); }

  // Use New: a service built directly has no queue, so it runs nothing.
  explicit Service(std::shared_ptr<apiclient::Client> client);

 private:
  void runTask(std::shared_ptr<taskJob> job);
  Result<void> execStep(const std::shared_ptr<taskJob>& job, Step step, deps& bundle);
  void sendCancelReport(const std::shared_ptr<taskJob>& job, clip::reporter* rep);
  void crashed(const std::shared_ptr<taskJob>& job, const std::shared_ptr<deps>& bundle, const std::string& what);
  Result<void> reportCancel(const std::shared_ptr<taskJob>& job);
  Result<void> cancelIdle(int64_t taskID);
  deps depsFor(const std::shared_ptr<taskJob>& job);
  Result<void> submitGoalJob(int64_t taskID, const std::vector<Step>& steps);

  std::mutex mu;  // guards `started` only
  bool started = false;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<goalAPI> api;
  std::shared_ptr<clip::queue> queue;
  std::function<Result<void>(int64_t, const std::string&)> failReport;
  std::shared_ptr<DraftRunner> draftRunner;
  std::shared_ptr<PostScheduler> postScheduler;
  StepTable steps;
  RecoveryLimits recovery;
};

}  // namespace corvanta::clip
