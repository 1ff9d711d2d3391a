/*
 * Turns a request for post-production into a backend job, hands it to a queue that runs it on
 * worker threads, and sends its progress and outcome back. Schedule waits until the start-up pass
 * over interrupted jobs has ended, asks the backend for a job, settles the output path and
 * submits; the queue then calls runTask. Cancellation travels through contexts: each job has its
 * own, and stop_ ends the start-up pass. Shutdown cancels that pass and the jobs before it waits
 * for them. Without a client, reports do nothing and Schedule fails.
 */
#include "internal/post/service/service.h"

#include <cmath>
#include <filesystem>

#include "base/ascii.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/strings.h"
#include "internal/apiclient/client.h"
#include "internal/config/config.h"
#include "internal/post/service/queue.h"

namespace corvanta::post {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnavailable = "后期服务未就绪";
// Each limit covers one backend call, not a whole operation: CancelByTask may spend 10 seconds on
// the lookup and another 10 on the cancel.
constexpr auto kCancelTimeout = std::chrono::seconds(10);
constexpr auto kRunningTimeout = std::chrono::seconds(10);
constexpr auto kFinalTimeout = std::chrono::seconds(15);
// What a job that the last exit cut short says after the next start.
constexpr const char* kInterruptedByExit = "上次退出软件时后期包装被中断，可重新发起后期包装";

class clientAPI : public api {
 public:
  explicit clientAPI(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  Result<void> CancelClipPostContext(const Context& ctx, int64_t id) override {
    return c_->CancelClipPostContext(ctx, id);
  }
  Result<apiclient::ClipTaskDetail> GetClipTaskContext(const Context& ctx, int64_t id) override {
    return c_->GetClipTaskContext(ctx, id);
  }
  Result<apiclient::ClipTaskList> ListClipTasksContext(const Context& ctx, const apiclient::ClipTaskQuery& q) override {
    return c_->ListClipTasksContext(ctx, &q);
  }
  Result<apiclient::MaterialAudioResult> GetMaterialAudioContext(const Context& ctx, int64_t id) override {
    return c_->GetMaterialAudioContext(ctx, id);
  }
  Result<apiclient::ClipPostJob> StartClipPostContext(const Context& ctx, int64_t id) override {
    return c_->StartClipPostContext(ctx, id);
  }
  Result<void> ReportClipPostProgressContext(const Context& ctx, int64_t id,
                                             const apiclient::ClipPostProgress& p) override {
    // The client takes the fields one by one, so a field added to ClipPostProgress reaches the
    // backend only if it is passed on here too.
    return c_->ReportClipPostProgressContext(ctx, id, p.status, p.msg, p.progress, p.stage, p.output_path,
                                             p.output_duration, p.artifacts, p.module_results);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

bool hasControl(const std::string& s) {
  // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative,
  // pass the test below 0x20 and make every path with Chinese characters fail.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// True only for a direct child of `dir`, not for a file deeper down. Both paths are resolved
// first, so "v/../elsewhere/new.mp4" counts as lying in "elsewhere", not "v". weakly_canonical
// accepts a file that does not exist yet, which is the usual case for an output. A blank folder or
// a failed lookup counts as outside.
bool inside(const fs::path& file, const std::string& dir) {
  if (ascii::trim(dir, " \t\r\n").empty()) return false;
  std::error_code ec;
  auto d = fs::weakly_canonical(fs::path(dir), ec);
  if (ec) return false;
  auto f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  return f.parent_path() == d;
}

}  // namespace

std::shared_ptr<api> ClientAPI(std::shared_ptr<apiclient::Client> c) {
  // A wrapper around a null client would itself be non-null and defeat the `client_` checks in
  // Service.
  if (!c) return nullptr;
  return std::make_shared<clientAPI>(std::move(c));
}

std::string defaultOutputPath(const std::string& basePath, int64_t jobID) {
  if (ascii::trim(basePath, " \t\r\n").empty()) return "";
  fs::path p(basePath);
  // stem() drops only the last extension: "D:/v/clip.final.mp4" with job 7 gives
  // "D:/v/clip.final-post-7.mp4".
  return (p.parent_path() / (p.stem().string() + "-post-" + std::to_string(jobID) + ".mp4")).string();
}

std::string chooseOutputPath(const apiclient::ClipPostJob& job, const std::string& outputDir) {
  std::string def = defaultOutputPath(job.base_path, job.id);
  std::string want(ascii::trim(job.output_path, " \t\r\n"));
  // The default name returns before the existence check below, so a job may overwrite its own
  // earlier output.
  if (want.empty() || want == def) return def;
  fs::path p(want);
  // The extension test is case-sensitive, so ".MP4" falls back to the default. With a blank base
  // path the first folder is blank too, and only `outputDir` can match.
  bool ok = !hasControl(want) && p.is_absolute() && p.extension() == ".mp4" &&
            (inside(p, fs::path(job.base_path).parent_path().string()) || inside(p, outputDir));
  std::error_code ec;
  // ffmpeg overwrites its output: only the job's own default name may already
  // exist.
  if (ok && fs::exists(p, ec)) ok = false;
  if (!ok) {
    log::record(log::Level::Warn, "[后期] 输出路径不可用，改用默认路径",
                {{"task_id", job.task_id}, {"job_id", job.id}, {"output", want}, {"default", def}});
    return def;
  }
  return want;
}

std::string successMessage(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return "后期包装完成";
  return "后期包装完成（" + strings::join(warnings, "；") + "）";
}

Service::Service(std::shared_ptr<api> client) : client_(std::move(client)) {}
Service::~Service() {
  // Cancelling first keeps the join short; otherwise it could last until the recovery budget runs
  // out. The thread uses a raw `this`, so it must end before the members go.
  stop_.cancel();
  if (recovery_.joinable()) recovery_.join();
}

std::shared_ptr<Service> Service::New(std::shared_ptr<api> client) {
  auto s = std::shared_ptr<Service>(new Service(std::move(client)));
  // The service owns the queue and the queue owns this callback, so a shared_ptr here would form a
  // cycle and neither would be freed. The locked pointer keeps the service alive while runTask
  // runs.
  std::weak_ptr<Service> weak = s;
  s->queue_ = std::make_shared<queue>(
      [weak](const std::shared_ptr<taskJob>& job) {
        if (auto self = weak.lock()) self->runTask(job);
      },
      [] {
        // Read at each call rather than once, so a changed setting applies without a new queue; 2
        // is used when there is no configuration.
        auto cfg = config::Get();
        return cfg ? cfg->PostConcurrency() : 2;
      });
  // Registries of their own, apart from the frame-template service's.
  s->templates_ = tpl::NewRegistry();
  s->presets_ = motionpreset::NewRegistry();
  if (auto cfg = config::Get()) {
    s->mediaTempDir_ = cfg->Storage.MediaTempDir;
    s->postCacheDir_ = cfg->PostCacheDir();
  }
  return s;
}

void Service::Start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  std::string temp = mediaTempDir_;
  if (ascii::trim(temp, " \t\r\n").empty())
    if (auto cfg = config::Get()) temp = cfg->Storage.MediaTempDir;
  // Runs before the client check, so leftovers are removed even when the backend is unavailable.
  if (int n = removeDeadWorkDirs(temp); n > 0)
    log::record(log::Level::Info, "[后期] 已清理中断运行留下的临时目录", {{"count", n}});
  if (!client_) {
    log::record(log::Level::Warn, "[后期] 云端客户端未就绪，后期执行不可用", {});
    return;
  }
  Context ctx = stop_.ctx;
  {
    std::lock_guard rl(recoverMu_);
    // Set before the thread exists: if the thread set it, a Schedule right after Start could see
    // false and slip past the wait.
    recovering_ = true;
  }
  recovery_ = std::jthread([this, ctx] {
    guard::run("post.recover", [&] { recover(ctx); });
    // Changing the flag under the lock keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard rl(recoverMu_);
    recovering_ = false;
    recoverCv_.notify_all();
  });
}

void Service::recover(const Context& stop) {
  const clip::RecoveryLimits limits;
  // Three limits nest here: `stop` ends everything, the budget covers the whole pass, and each
  // call has its own shorter time-out.
  auto budget = with_timeout(stop, limits.budget);
  int64_t seen = 0;
  for (int64_t page = 1; !budget.ctx.done(); ++page) {
    apiclient::ClipTaskQuery q;
    q.Page = page;
    q.Size = 100;
    auto call = with_timeout(budget.ctx, limits.listTimeout);
    auto list = client_->ListClipTasksContext(call.ctx, q);
    call.cancel();
    if (!list) {
      if (!stop.done()) log::record(log::Level::Warn, "[后期] 读取中断的后期任务失败", {{"err", list.error().what()}});
      break;
    }
    for (const auto& t : list->list) {
      const auto& p = t.post;
      // Only unfinished jobs are closed, and a task held by this run's queue is left alone.
      if (!p || p->job_id <= 0 || (p->status != "PENDING" && p->status != "RUNNING") || Busy(t.id)) continue;
      auto call2 = with_timeout(budget.ctx, kFinalTimeout);
      apiclient::ClipPostProgress r;
      r.status = "FAIL";
      r.msg = kInterruptedByExit;
      r.progress = 0;
      r.stage = "finalize";
      auto sent = client_->ReportClipPostProgressContext(call2.ctx, p->job_id, r);
      call2.cancel();
      // A failed report is passed over and the loop goes on; a job still unfinished at the backend
      // is met again by the next start's pass.
      if (sent)
        log::record(log::Level::Info, "[后期] 已收尾上一轮中断的后期任务", {{"task_id", t.id}, {"job_id", p->job_id}});
    }
    seen += static_cast<int64_t>(list->list.size());
    // With a total of 250 the pages bring `seen` to 100, 200 and 250, and the loop stops after the
    // third. The empty-page test ends it if the total is larger than what the backend lists.
    if (list->list.empty() || seen >= list->total) break;
  }
  if (budget.ctx.done() && !stop.done())
    log::record(log::Level::Warn, "[后期] 启动收尾超出时限，剩余任务下次启动处理", {});
  budget.cancel();
}

Result<void> Service::Schedule(const Context& ctx, int64_t taskID) {
  if (!queue_) return fail(kUnavailable);
  if (auto e = ctx.err()) return fail(*e);
  if (taskID <= 0) return fail("无效的任务");
  if (stopping_) return fail("软件正在退出，后期包装未开始");
  // A repeated request counts as success, and is caught before the backend is asked for another
  // job.
  if (queue_->busy(taskID)) {
    log::record(log::Level::Info, "[后期] 同任务已在队列中，跳过重复提交", {{"task_id", taskID}});
    return {};
  }
  if (!client_) return fail(kUnavailable);
  {
    std::unique_lock rl(recoverMu_);
    // The wait also ends with `ctx`, so a caller who gives up is not held until recovery is over.
    if (!ctx.wait(rl, recoverCv_, [&] { return !recovering_; })) return fail(ctx.err().value_or(ErrCanceled()));
  }
  auto job = client_->StartClipPostContext(ctx, taskID);
  if (!job) return fail(job.error());
  if (job->id <= 0) return fail("创建后期任务失败");
  // The queue tracks jobs by task, so a record without a task id takes the requested one.
  if (job->task_id <= 0) job->task_id = taskID;
  if (job->status == "SUCCESS") {
    log::record(log::Level::Info, "[后期] 已有成功的包装版本", {{"task_id", taskID}, {"job_id", job->id}});
    return {};
  }
  auto cfg = config::Get();
  std::string output = chooseOutputPath(*job, cfg ? cfg->OutputDir() : "");
  auto tj = std::make_shared<taskJob>(*job, output);
  auto code = queue_->submit(tj);
  if (code == Submitted::Rejected) return fail("后期任务重复或无效");
  log::record(log::Level::Info, "[后期] 任务已入队",
              {{"task_id", taskID}, {"job_id", tj->id}, {"queued", code == Submitted::Queued}, {"output", output}});
  return {};
}

Result<void> Service::CancelByTask(int64_t taskID) {
  if (!queue_) return {};
  // A local job yields its id, such as (2, true), and needs no lookup. With (0, false) the backend
  // is asked, as it may hold an unfinished job that this queue does not know.
  auto [jobID, found] = queue_->cancelByTask(taskID);
  if (!found) {
    if (!client_) return {};
    // A background context, since no caller's context is passed in; the time-out alone bounds the
    // call.
    auto tc = with_timeout(Context::background(), kCancelTimeout);
    auto detail = client_->GetClipTaskContext(tc.ctx, taskID);
    tc.cancel();
    if (!detail) return fail(detail.error());
    const auto& post = detail->post;
    if (post && post->job_id > 0 && (post->status == "PENDING" || post->status == "RUNNING")) jobID = post->job_id;
  }
  // No unfinished job is a success, so cancelling twice is harmless.
  if (!client_ || jobID <= 0) return {};
  auto tc = with_timeout(Context::background(), kCancelTimeout);
  auto r = client_->CancelClipPostContext(tc.ctx, jobID);
  tc.cancel();
  return r;
}

bool Service::Busy(int64_t taskID) { return queue_ && queue_->busy(taskID); }
bool Service::BusyAny() { return queue_ && queue_->any(); }
bool Service::WaitIdle(std::chrono::milliseconds limit) { return !queue_ || queue_->drain(limit); }

bool Service::WaitRecovered(std::chrono::milliseconds limit) {
  std::unique_lock rl(recoverMu_);
  // True at once if Start was never called, because the flag begins as false.
  return recoverCv_.wait_for(rl, limit, [&] { return !recovering_; });
}

bool Service::Shutdown(std::chrono::milliseconds limit) {
  // Set before anything is cancelled, so a job that sees its context end can already tell an exit
  // from a user's cancel.
  stopping_ = true;
  stop_.cancel();
  if (recovery_.joinable()) recovery_.join();
  if (!queue_) return true;
  queue_->cancelAll();
  bool drained = queue_->drain(limit);
  {
    std::lock_guard lk(renderMu_);
    // Comes after the drain so that jobs can let go of the browser first, but runs even when the
    // drain timed out.
    if (renderPool_) renderPool_->Flush();
  }
  return drained;
}

void Service::report(const taskJob& job, int progress, const std::string& stage, const std::string& msg) {
  if (!client_) return;
  // Derived from the job's context, so a cancelled job sends nothing more; the check below also
  // keeps that expected failure out of the log.
  auto tc = with_timeout(job.ctx(), kRunningTimeout);
  apiclient::ClipPostProgress p;
  p.status = "RUNNING";
  p.msg = msg;
  p.progress = progress;
  p.stage = stage;
  auto r = client_->ReportClipPostProgressContext(tc.ctx, job.id, p);
  tc.cancel();
  if (!r && !job.ctx().done())
    log::record(log::Level::Warn, "[后期] 进度回执失败",
                {{"task_id", job.taskID}, {"job_id", job.id}, {"progress", progress}, {"err", r.error().what()}});
}

// Unlike the other two reports, this one returns the error to its caller instead of logging it.
Result<void> Service::reportSuccess(const taskJob& job, const std::string& outputPath, double durationSeconds,
                                    const apiclient::Object& results, const std::string& msg) {
  if (!client_) return {};
  auto tc = with_timeout(job.ctx(), kFinalTimeout);
  apiclient::ClipPostProgress p;
  p.status = "SUCCESS";
  p.msg = ascii::trim(msg, " \t\r\n").empty() ? "后期包装完成" : msg;
  p.progress = 100;
  p.stage = "finalize";
  p.output_path = outputPath;
  // Rounds to the nearest whole second: 59.4 becomes 59 and 59.5 becomes 60.
  p.output_duration = static_cast<int64_t>(std::floor(durationSeconds + 0.5));
  p.module_results = results;
  auto r = client_->ReportClipPostProgressContext(tc.ctx, job.id, p);
  tc.cancel();
  return r;
}

void Service::reportFail(const taskJob& job, const std::string& msg) {
  if (!client_) return;
  auto tc = with_timeout(job.ctx(), kFinalTimeout);
  apiclient::ClipPostProgress p;
  p.status = "FAIL";
  p.msg = msg;
  p.progress = 0;
  p.stage = "finalize";
  auto r = client_->ReportClipPostProgressContext(tc.ctx, job.id, p);
  tc.cancel();
  if (!r && !job.ctx().done())
    log::record(log::Level::Error, "[后期] 失败回执失败",
                {{"task_id", job.taskID}, {"job_id", job.id}, {"err", r.error().what()}});
}

}  // namespace corvanta::post
