#include "internal/canvasagent/runtime/runtime.h"

#include <utility>

#include "base/log.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/canvasagent/runtime/picker.h"
#include "internal/canvasagent/runtime/tables.h"
#include "internal/canvasagent/tool/mediatool/mediatool.h"
#include "internal/canvasagent/tool/toolset/toolset.h"
#include "internal/canvasgen/adapters.h"
#include "internal/crashlog/crashlog.h"

namespace corvanta::canvasagent {

Result<std::shared_ptr<Runtime>> Runtime::New(Deps d) {
  if (!d.DB) return fail("缺少本地数据库");
  if (auto r = history::EnsureSchema(d.DB); !r) return fail(r.error());

  std::shared_ptr<Runtime> rt(new Runtime());
  rt->repo_ = std::make_shared<history::Repo>(d.DB);
  if (auto r = rt->repo_->MarkRunningInterrupted(); !r)
    log::record(log::Level::Warn, "标记中断会话失败", {{"error", r.error().message()}});

  rt->bus_ = std::make_shared<event::Bus>();
  rt->canvas_ = std::make_shared<canvas::Store>(rt->repo_, rt->bus_);
  rt->client_ = d.Client;
  rt->serverBaseURL_ = d.ServerBaseURL;
  rt->skillMgr_ = d.Skills;
  rt->picker_ = std::make_shared<mediaPicker>(rt->bus_);

  // The generation service may upload media from the output and temp folders; user patches
  // on the bus (and those of earlier runs) record the files the user placed.
  const std::vector<std::string> roots = toolset::AllowedRoots(d.OutputDirs, d.TempDir);
  canvasgen::Options gopts = d.GenOptions;
  if (gopts.allowedFolders.empty()) gopts.allowedFolders = roots;
  if (!gopts.bus) gopts.bus = rt->bus_;
  if (!gopts.history) gopts.history = rt->repo_;
  std::shared_ptr<canvasgen::Client> genClient = d.GenClient ? d.GenClient : canvasgen::BackendClient(d.Client);
  rt->gen_ = std::make_shared<canvasgen::Service>(rt->canvas_, genClient, d.Localizer,
                                                  std::make_shared<canvasgen::RepoTracker>(rt->repo_), gopts);

  toolset::Deps td;
  td.Store = rt->canvas_;
  td.Client = d.Client;
  td.Gen = rt->gen_;
  td.Picker = rt->picker_;
  td.Localizer = d.Localizer;
  td.FFmpegPath = d.FFmpegPath;
  td.FFprobePath = d.FFprobePath;
  td.OutputDirs = d.OutputDirs;
  td.TempDir = d.TempDir;
  toolset::Built built = toolset::Build(td);
  if (!built.MediaReady)
    log::record(log::Level::Warn, "未探测到 ffmpeg/ffprobe，媒体处理工具整组未注册",
                {{"ffmpeg", built.FFmpeg}, {"ffprobe", built.FFprobe}});

  // The skill script tool is not in the registry but is asked about all the same.
  std::map<std::string, std::string> approval = built.Registry->Blacklist();
  approval["run_skill_script"] = skillToolDisplayName("run_skill_script");
  auto checkers = permission::DefaultCheckers(approval, roots, mediatool::PathWithin);
  rt->permissions_ = std::make_shared<permission::Manager>(std::move(checkers), approval);
  rt->registry_ = built.Registry;
  rt->mediaReady_ = built.MediaReady;

  // Recovery runs beside the first calls; a hard failure inside ends only its thread.
  std::weak_ptr<Runtime> weak = rt;
  rt->recovery_ = std::jthread([weak] {
    crashlog::Catch("canvasagent.recover", [&] {
      if (auto self = weak.lock()) self->RecoverCanvasTasks();
    });
  });
  return rt;
}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Shutdown() {
  std::vector<std::jthread> threads;
  std::vector<std::string> keys;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (auto& [key, e] : running_) keys.push_back(key);
  }
  for (const auto& key : keys) Cancel(key);
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
    finished_.clear();
  }
  // A run waiting on the backend ends when its context does; the generation service's
  // watchers stop with it.
  if (gen_) gen_->Shutdown();
  // A run thread that held the last reference ends the runtime itself; it cannot wait for
  // itself.
  for (auto& t : threads)
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  threads.clear();
  if (recovery_.joinable()) {
    // The recovery thread may hold the last reference; it cannot wait for itself.
    if (recovery_.get_id() == std::this_thread::get_id())
      recovery_.detach();
    else
      recovery_.join();
  }
}

void detail::waitStartupRecovery(Runtime& rt) {
  if (rt.recovery_.joinable() && rt.recovery_.get_id() != std::this_thread::get_id()) rt.recovery_.join();
}

bool Runtime::IsRunning(const std::string& session_key) const {
  std::lock_guard lk(mu_);
  return running_.contains(session_key);
}

bool Runtime::beginRun(const std::string& session_key, execution e) {
  std::lock_guard lk(mu_);
  if (stopped_ || running_.contains(session_key)) return false;
  running_.emplace(session_key, std::move(e));
  return true;
}

void Runtime::endRun(const std::string& session_key) {
  {
    std::lock_guard lk(mu_);
    running_.erase(session_key);
  }
  idle_.notify_all();
}

bool Runtime::WaitIdle(const std::string& session_key, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, timeout, [&] { return !running_.contains(session_key); });
}

bool Runtime::Cancel(const std::string& session_key) {
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(session_key);
    if (it == running_.end()) return false;
    cancel = it->second.run.cancel;
  }
  permissions_->CancelSession(session_key);
  if (cancel) cancel();
  return true;
}

}  // namespace corvanta::canvasagent
