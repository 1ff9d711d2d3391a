/*
 * Runs clip jobs on the queue's workers and tells the backend when they are cancelled or crash.
 * Submit and RunGoal put a task's steps into a new taskJob or merge them into the one it has; the
 * queue hands the job to runTask, which takes the steps one by one through execStep. Prepare and
 * export reach the backend through the deps bundle that depsFor builds for the job. Cancel and the
 * worker can both notice a cancellation, so flags on the job settle which of them reports it.
 * Start clears dead work folders before it runs recovery.
 */
#include "internal/clip/service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/filepath.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/random.h"
#include "internal/apiclient/client.h"
#include "internal/clip/recover.h"
#include "internal/config/config.h"
#include "internal/postconfig/postconfig.h"

namespace corvanta::clip {

namespace {

constexpr auto kCancelLookup = std::chrono::seconds(10);
constexpr const char* kUnavailable = "剪辑执行服务暂不可用";
constexpr const char* kCancelled = "已取消剪辑";

std::vector<std::string> stepNames(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (Step s : steps) out.push_back(String(s));
  return out;
}

class clientGoalAPI : public goalAPI {
 public:
  explicit clientGoalAPI(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  Result<apiclient::ClipTaskDetail> GetClipTask(int64_t id) override { return c_->GetClipTask(id); }
  Result<apiclient::ClipTaskDetail> GetClipTaskContext(const Context& ctx, int64_t id) override {
    return c_->GetClipTaskContext(ctx, id);
  }
  Result<void> StartClipExport(int64_t id) override { return c_->StartClipExport(id); }
  Result<void> StartClipTask(int64_t id) override { return c_->StartClipTask(id); }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

class clientLister : public clipLister {
 public:
  explicit clientLister(apiclient::Client& c) : c_(c) {}
  Result<apiclient::ClipTaskList> ListClipTasksContext(const Context& ctx, const apiclient::ClipTaskQuery& q) override {
    return c_.ListClipTasksContext(ctx, &q);
  }

 private:
  apiclient::Client& c_;
};

bool cancelled(const Context& ctx) { return ctx.done(); }

}  // namespace

// Deletes recursively and takes errors as codes, not exceptions. The closing rmdir removes only an
// empty folder, so the parent stays while another job's folder is in it.
void cleanupWorkDir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) log::record(log::Level::Warn, "[剪辑] 清理临时目录失败", {{"dir", dir}, {"err", ec.message()}});
  // The folder of all work folders goes with the last of them (clipWorkDir makes it again).
  ::rmdir(filepath::dir(dir).c_str());
}

// The shape must keep to what isPartOutputName accepts, twelve lower-case hex digits between the
// dot and the ending, or removeDeadWorkDirs leaves the file behind.
std::string partOutputName() { return "." + random_hex(6) + ".part.mp4"; }

namespace {

// The length is 1 for the dot, 12 for the digits and 9 for ".part.mp4". The check stands before an
// unlink whose path comes from a note file, so a looser match could delete some other file.
bool isPartOutputName(std::string_view name) {
  if (name.size() != 1 + 12 + 9 || name[0] != '.' || !name.ends_with(".part.mp4")) return false;
  for (char c : name.substr(1, 12))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The process id in a work folder's name "<task>-<pid>" or "<task>-<pid>-<millis>"; 0 for none.
pid_t workDirPid(std::string_view name) {
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // "42-1234" and "42-1234-1700000000000" both give 1234; "42-", "a-1234" and "42-1234-x" give 0,
  // and removeDeadWorkDirs then leaves the folder alone.
  size_t a = name.find('-');
  if (a == std::string_view::npos || !digits(name.substr(0, a))) return 0;
  std::string_view rest = name.substr(a + 1);
  size_t b = rest.find('-');
  std::string_view pid = rest.substr(0, b);
  if (!digits(pid) || pid.size() > 9 || (b != std::string_view::npos && !digits(rest.substr(b + 1)))) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

}  // namespace

bool ourProgramRuns(pid_t pid) {
  if (pid == ::getpid()) return true;
  // Signal 0 sends nothing and only tests for the process. An error other than ESRCH, such as
  // EPERM, does not mean that it is gone, so the executables are compared next.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
  std::error_code a, b;
  auto mine = std::filesystem::read_symlink("/proc/self/exe", a);
  auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", b);
  return !b && !a && mine == theirs;
}

int removeDeadWorkDirs() {
  auto cfg = config::Get();
  if (cfg->Storage.MediaTempDir.empty()) return 0;
  std::string root = filepath::join({cfg->Storage.MediaTempDir, "clip"});
  int removed = 0;
  std::error_code ec;
  // Collected first and removed afterwards, so that this function does not change the directory
  // under its own iterator.
  std::vector<std::filesystem::path> dead;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = workDirPid(it->path().filename().string());
    std::error_code e2;
    if (pid > 0 && it->is_directory(e2) && !ourProgramRuns(pid)) dead.push_back(it->path());
  }
  for (const auto& dir : dead) {
    // The note lies inside the folder, so it must be read before cleanupWorkDir deletes it.
    std::ifstream note(dir / kPartOutputNote);
    std::string part;
    std::getline(note, part);
    if (!part.empty() && !filepath::has_control_char(part) && isPartOutputName(filepath::base(part)))
      ::unlink(part.c_str());
    cleanupWorkDir(dir.string());
    ++removed;
  }
  ::rmdir(root.c_str());
  return removed;
}

// Without a client, api and failReport stay empty, and RunGoal, reportCancel and cancelIdle test
// for that. failReport shares ownership of the client and does not refer to the service.
Service::Service(std::shared_ptr<apiclient::Client> c) : client(std::move(c)) {
  if (client) {
    api = std::make_shared<clientGoalAPI>(client);
    failReport = [cl = client](int64_t id, const std::string& msg) { return reportFailNow(cl.get(), id, msg); };
  }
  steps = roadSteps();
}

std::shared_ptr<Service> Service::New(std::shared_ptr<apiclient::Client> client) {
  auto s = std::make_shared<Service>(std::move(client));
  // A strong pointer here would close a cycle from service to queue to callback and back, and none
  // of them would be freed.
  std::weak_ptr<Service> weak = s;
  // The queue's workers hold the service while they run (runTask takes a strong reference).
  s->queue = std::make_shared<clip::queue>(
      [weak](std::shared_ptr<taskJob> job) {
        if (auto self = weak.lock()) self->runTask(std::move(job));
      },
      [] {
        // The limit is read whenever the queue asks, not fixed when the service is made; 2 stands
        // in when there is no configuration.
        auto cfg = config::Get();
        return cfg ? cfg->ClipConcurrency() : 2;
      });
  return s;
}

void Service::Start() {
  {
    // The lock covers only the flag and is released before the backend calls, so a second caller
    // returns at once even while recovery runs.
    std::lock_guard lk(mu);
    if (started) return;
    started = true;
  }
  // Before any job runs: what runs killed earlier left in the temporary folder goes.
  if (int n = removeDeadWorkDirs(); n > 0)
    log::record(log::Level::Info, "[剪辑] 已清理中断运行留下的临时目录", {{"count", n}});
  if (!client) {
    log::record(log::Level::Warn, "[剪辑] 云端客户端未就绪，剪辑执行不可用", {});
    return;
  }
  clientLister lister(*client);
  auto rep = newAPIReporter(client);
  (void)recoverFrom(lister, queue.get(), *rep, recovery.budget, recovery.listTimeout);
}

// Returns no result, unlike RunGoal: a rejected job or a missing client shows only in the log, and
// a bad id or an empty step list is dropped without a word.
void Service::Submit(const Job& job) {
  if (!queue || job.TaskID <= 0) return;
  if (!client) {
    log::record(log::Level::Warn, "[剪辑] 云端客户端未就绪，指令已丢弃", {{"task_id", job.TaskID}});
    return;
  }
  if (job.Steps.empty()) return;
  auto tj = std::make_shared<taskJob>(job.TaskID, job.AutoContinue, job.Steps);
  auto names = stepNames(job.Steps);
  switch (auto result = queue->submit(tj)) {
    case queue::started:
    case queue::queued:
      log::record(log::Level::Info, "[剪辑] 任务已入队",
                  {{"task_id", job.TaskID}, {"steps", names}, {"queued", result == queue::queued}});
      break;
    case queue::merged:
      log::record(log::Level::Info, "[剪辑] 指令已并入现有作业", {{"task_id", job.TaskID}, {"steps", names}});
      break;
    case queue::rejected:
      log::record(log::Level::Info, "[剪辑] 任务正在取消，指令已丢弃", {{"task_id", job.TaskID}});
      break;
  }
}

// The false turns automatic continuation off, so a new job runs the planned steps and does not add
// the one that prepare names next.
Result<void> Service::submitGoalJob(int64_t taskID, const std::vector<Step>& planned) {
  auto tj = std::make_shared<taskJob>(taskID, false, planned);
  auto r = queue->submit(tj);
  if (r == queue::rejected) return fail("正在取消，请稍后再试");
  if (r != queue::merged)
    log::record(log::Level::Info, "[剪辑] 任务已入队",
                {{"task_id", taskID}, {"steps", stepNames(planned)}, {"queued", r == queue::queued}});
  return {};
}

Result<void> Service::RunGoal(int64_t taskID, const Goal& goal) {
  if (!queue || !api) return fail(kUnavailable);
  if (taskID <= 0) return fail("无效的任务");
  if (!validGoal(goal)) return fail("未知的操作");
  // Reclip has no merge steps below, so a task that already has a local job is refused here.
  if (goal == "reclip" && queue->busy(taskID)) return fail("任务正在处理中，请稍后再试");
  std::vector<Step> mergeSteps;
  if (goal == "edit") mergeSteps = {StepPrepare};
  if (goal == "draft") mergeSteps = {StepDraft};
  if (goal == "export") mergeSteps = {StepExport};
  if (goal == "package") mergeSteps = {StepExport, StepPackage};
  if (!mergeSteps.empty()) {
    // These goals can join a local job without asking the backend. An error means that a job was
    // found but did not take the steps.
    auto [found, err] = queue->merge(taskID, mergeSteps);
    if (found) return err ? Result<void>(fail(*err)) : Result<void>();
  }
  auto task = api->GetClipTask(taskID);
  if (!task) return fail(task.error());
  auto plan = PlanGoal(task->status, task->script_ready, task->project_ready, task->path, task->exec_mode,
                       postconfig::Enabled(task->config), goal);
  if (!plan) return fail(plan.error());
  if (plan->attach) {
    // Looks in the queue again, because a job may have appeared during the backend lookup; if
    // there is none, the steps become a new job.
    auto [found, err] = queue->merge(taskID, plan->steps);
    if (found) return err ? Result<void>(fail(*err)) : Result<void>();
    return submitGoalJob(taskID, plan->steps);
  }
  if (plan->startTask) {
    // The backend must accept the start before a local job is queued, so a failure here leaves
    // nothing queued by this call.
    if (auto r = api->StartClipTask(taskID); !r) return r;
  } else if (plan->startExport) {
    if (auto r = api->StartClipExport(taskID); !r) return r;
  }
  if (!plan->queueLocally) return {};
  return submitGoalJob(taskID, plan->steps);
}

Result<void> Service::Cancel(int64_t taskID) {
  if (!queue) return fail(kUnavailable);
  auto [job, refused] = queue->cancel(taskID);
  // With no local job the backend may still show the task as running, so cancelIdle asks it.
  if (!job) return cancelIdle(taskID);
  if (refused) return fail("任务已完成，无法取消");
  return reportCancel(job);
}

Result<void> Service::reportCancel(const std::shared_ptr<taskJob>& job) {
  // When the job does not grant the report, the cancellation counts as successful and nothing is
  // sent from here.
  if (!failReport || !job->beginSyncCancelReport()) return {};
  auto r = failReport(job->taskID, kCancelled);
  job->endSyncCancelReport(r.has_value());
  if (!r) {
    log::record(log::Level::Warn, "[剪辑] 取消回执失败", {{"task_id", job->taskID}, {"err", r.error()}});
  }
  return r;
}

Result<void> Service::cancelIdle(int64_t taskID) {
  if (!api || !failReport) return fail(kUnavailable);
  auto ctx = with_timeout(Context::background(), kCancelLookup);
  auto task = api->GetClipTaskContext(ctx.ctx, taskID);
  ctx.cancel();
  if (!task) return fail(task.error());
  // A task that is not running needs no report, so cancelling one that has already ended succeeds
  // without effect.
  if (!isRunningStatus(task->status)) return {};
  auto r = failReport(taskID, kCancelled);
  if (!r) log::record(log::Level::Warn, "[剪辑] 取消回执失败", {{"task_id", taskID}, {"err", r.error()}});
  return r;
}

void Service::CancelMany(const std::vector<int64_t>& taskIDs) {
  if (!queue) return;
  std::vector<int64_t> ids;
  for (int64_t id : taskIDs)
    if (id > 0) ids.push_back(id);
  for (int64_t id : queue->cancelSilently(ids))
    log::record(log::Level::Info, "[剪辑] 任务已删除，本地作业已摘除", {{"task_id", id}});
}

bool Service::Busy(int64_t taskID) { return queue && queue->busy(taskID); }
bool Service::BusyAny() { return queue && queue->any(); }

bool Service::Shutdown(std::chrono::milliseconds limit) { return !queue || queue->drain(limit); }

// The callbacks share ownership of the client but hold the job weakly: the bundle does not keep
// the job alive, and once it is gone they do nothing or answer false.
deps Service::depsFor(const std::shared_ptr<taskJob>& job) {
  deps d;
  d.reporter = newAPIReporter(client);
  d.probe = defaultProbe;
  if (client) d.synth = newTTSSynth(client);
  d.fetchRunData = [cl = client](int64_t id) { return clip::fetchRunData(cl.get(), id); };
  d.saveProject = [cl = client](int64_t id, int64_t version, const std::string& project, bool continueExport) {
    if (!cl) return Result<void>(fail("云端客户端未就绪"));
    return cl->SaveClipProjectWithPost(id, version, json::Raw{project}, nullptr, continueExport);
  };
  std::weak_ptr<taskJob> weak = job;
  d.continueExport = [weak](const std::string& execMode) {
    auto j = weak.lock();
    // An export already among the job's steps is enough in whatever mode; otherwise the mode must
    // be "auto" and continuation still on. A job of prepare and export therefore gives true for a
    // manual task.
    return j && (j->willRun(StepExport) || (execMode == "auto" && j->autoContinueOn()));
  };
  d.loadProject = [cl = client](int64_t id) { return loadProject(cl.get(), id); };
  d.currentOutput = [cl = client](int64_t id) -> std::string {
    if (!cl) return {};
    auto tc = with_timeout(Context::background(), std::chrono::seconds(10));
    auto task = cl->GetClipTaskContext(tc.ctx, id);
    tc.cancel();
    return task ? task->path : std::string();
  };
  d.beforeSuccess = [weak] {
    if (auto j = weak.lock()) j->beginFinalize();
  };
  d.addStep = [weak](Step s) {
    if (auto j = weak.lock()) j->add({s});
  };
  d.settleTTS = [cl = client](int64_t id) { return cl ? cl->SettleTTS(id) : Result<void>(); };
  return d;
}

void Service::sendCancelReport(const std::shared_ptr<taskJob>& job, clip::reporter* rep) {
  // The silent test comes first, so a silently removed job neither claims the report nor sends it.
  if (!job->silentNow() && job->markCancelReported()) reportFail(rep, job->taskID, kCancelled);
}

void Service::crashed(const std::shared_ptr<taskJob>& job, const std::shared_ptr<deps>& bundle,
                      const std::string& what) {
  log::record(log::Level::Error, "[剪辑] 任务异常", {{"task_id", job->taskID}, {"panic", what}});
  if (job->silentNow()) return;
  // The bundle is null when depsFor itself threw, so a reporter is made here.
  std::shared_ptr<clip::reporter> rep = bundle && bundle->reporter ? bundle->reporter : newAPIReporter(client);
  // A job that throws after it was cancelled is reported as cancelled, not as crashed, and only if
  // that report is still unclaimed.
  if (!cancelled(job->ctx()))
    reportFail(rep.get(), job->taskID, "剪辑执行异常");
  else if (job->markCancelReported())
    reportFail(rep.get(), job->taskID, kCancelled);
}

void Service::runTask(std::shared_ptr<taskJob> job) {
  auto self = shared_from_this();  // the service outlives its workers
  // The destructor hands the job back to the queue on each way out, by return or by exception.
  // Declared after self, it runs first, while the service still holds the queue.
  struct Finish {
    clip::queue& q;
    const std::shared_ptr<taskJob>& job;
    ~Finish() { q.finish(job); }
  } finish{*queue, job};
  std::shared_ptr<deps> bundle;
  try {
    bundle = std::make_shared<deps>(depsFor(job));
    const Context& ctx = job->ctx();
    if (cancelled(ctx)) return sendCancelReport(job, bundle->reporter.get());
    while (!cancelled(ctx)) {
      std::optional<Step> step = job->next();
      if (!step) return;
      if (auto r = execStep(job, *step, *bundle); !r) {
        // A step stopped by a cancellation also comes back as an error, so this test must precede
        // the failure log. Other failures are only logged, as prepare and export report their own,
        // and the remaining steps do not run.
        if (cancelled(ctx)) return sendCancelReport(job, bundle->reporter.get());
        log::record(log::Level::Warn, "[剪辑] 任务结束于失败",
                    {{"task_id", job->taskID}, {"step", String(*step)}, {"err", r.error()}});
        return;
      }
      job->markDone(*step);
    }
    // Reached when the cancellation came in while a step was still finishing with success.
    sendCancelReport(job, bundle->reporter.get());
  } catch (...) {
    std::string what = guard::describe_current_exception();
    guard::run("clip.worker.crash", [&] { crashed(job, bundle, what); });
  }
}

Result<void> Service::execStep(const std::shared_ptr<taskJob>& job, Step step, deps& bundle) {
  const Context& ctx = job->ctx();
  // A break leads to the shared error at the end, for steps with no runner set; a step that ran
  // returns from its own case.
  switch (step) {
    case StepPrepare: {
      if (!steps.prepare) break;
      auto next = steps.prepare(ctx, job->taskID, bundle);
      if (!next) return fail(next.error());
      // The flag is read after prepare has run, so a change made meanwhile counts.
      if (*next && job->autoContinueOn()) job->add({**next});
      return {};
    }
    case StepExport:
      if (!steps.exportVideo) break;
      return steps.exportVideo(ctx, job->taskID, bundle);
    case StepDraft:
      if (!draftRunner) break;
      return draftRunner->Run(ctx, job->taskID);
    case StepPackage: {
      if (!postScheduler) break;
      auto r = postScheduler->Schedule(ctx, job->taskID);
      // A failed submission is logged and the step still succeeds. Only a cancellation is passed
      // on as an error, which lets runTask send the cancel report.
      if (!r) {
        if (cancelled(ctx)) return fail(ctx.err().value_or(ErrCanceled()));
        log::record(log::Level::Warn, "[剪辑] 后期任务提交失败", {{"task_id", job->taskID}, {"err", r.error()}});
      }
      return {};
    }
    default:
      break;
  }
  return fail("该操作暂未开放");
}

}  // namespace corvanta::clip
