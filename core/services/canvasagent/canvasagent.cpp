/*
 * Connects the UI-bound Service to one assistant runtime shared by the whole process. A service
 * call goes through GetRuntime, which runs construct once; construct gathers the database,
 * settings, skills and backend client, builds the runtime and subscribes a sink that passes bus
 * events to the front-end emitter. The outcome, a runtime or an error, stays in a static state and
 * decides later calls. BindApp does not need the runtime, and the shutdown hook ends it only if it
 * was built.
 */
#include "core/services/canvasagent/canvasagent.h"

#include <mutex>

#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"
#include "internal/apiclient/shared.h"
#include "internal/canvasagent/event/shell_emitter.h"
#include "internal/canvasagent/event/shell_sink.h"
#include "internal/canvasagent/tool/mediatool/mediatool.h"
#include "internal/canvasgen/adapters.h"
#include "internal/config/config.h"
#include "internal/localasset/manager.h"
#include "internal/skillmgr/manager.h"

namespace corvanta::services::canvasagent {

namespace {

namespace ca = corvanta::canvasagent;

// The process's front-end emitter, bound by the entry point.
event::ShellEmitter& frontEmitter() {
  // A function-local static is built on first use, and thread-safely, so BindApp and the event
  // sink reach the same object whichever comes first.
  static event::ShellEmitter e;
  return e;
}

// The one runtime of the process, built on first use; the error of a failed build stays.
struct state {
  std::once_flag once;
  std::mutex mu;  // guards rt and err
  std::shared_ptr<Runtime> rt;
  std::optional<Error> err;
};
state& pkg() {
  static state s;
  return s;
}

// Reports through the shared state, so each early return stores err first. No exception may
// escape: call_once would leave its flag unset and the next call would build again.
void construct() {
  auto& s = pkg();
  try {
    auto cfg = config::Get();
    auto db = localasset::SharedDB();
    if (!db) {
      std::lock_guard lk(s.mu);
      s.err = Error(db.error().message());
      return;
    }
    ca::Deps d;
    d.DB = (*db)->SQL();
    // A missing asset manager does not stop the build: d.Localizer keeps its default and a warning
    // is logged.
    if (auto m = localasset::Shared())
      d.Localizer = canvasgen::AssetLocalizer(*m);
    else
      log::record(log::Level::Warn, "本地化管理器不可用，Agent 生成产出将不自动下落到本机",
                  {{"error", m.error().message()}});
    auto skills = skillmgr::Shared(cfg->Storage.SkillsDir);
    if (skills.error) log::record(log::Level::Warn, "技能管理初始化失败", {{"error", skills.error->message()}});
    // The manager is passed on even when an error was reported, so a skills failure is logged but
    // not fatal.
    d.Skills = skills.manager;
    d.Client = apiclient::SharedClient();
    d.ServerBaseURL = cfg->ServerBaseURL;
    d.FFmpegPath = cfg->Media.FFmpegPath;
    d.FFprobePath = cfg->Media.FFprobePath;
    d.OutputDirs = cfg->Storage.Kinds;
    d.TempDir = cfg->Storage.MediaTempDir;
    auto rt = Runtime::New(std::move(d));
    std::lock_guard lk(s.mu);
    if (!rt) {
      s.err = rt.error();
      return;
    }
    // The lambda captures nothing and looks up the emitter at each event, so it does not depend on
    // this function's locals.
    auto sink = event::NewShellSink(
        [](const std::string& name, const std::vector<json::Value>& payloads) { frontEmitter().Emit(name, payloads); });
    (*rt)->Bus()->SubscribeAll(sink);
    // Stored last, so a runtime that callers can fetch already has its sink subscribed.
    s.rt = *rt;
  } catch (...) {
    const std::string value = guard::describe_current_exception();
    log::record(log::Level::Error, "画布 Agent 初始化 panic", {{"panic", value}, {"stack", current_stack()}});
    // Locking mu again cannot deadlock: if the throw came after the lock above, unwinding released
    // it before this handler ran.
    std::lock_guard lk(s.mu);
    // For the description "boom", callers read "AI 助理初始化失败: 运行时构造 panic: boom", since GetRuntime
    // adds the prefix.
    s.err = Error(sprintf("运行时构造 panic: %v", value));
  }
}

}  // namespace

void BindApp(shell::Application* app) { frontEmitter().BindApp(app); }

Result<std::shared_ptr<Runtime>> GetRuntime() {
  auto& s = pkg();
  // Simultaneous first callers wait here until construct is done. mu must not be held yet, because
  // construct locks it and std::mutex is not recursive.
  std::call_once(s.once, construct);
  std::lock_guard lk(s.mu);
  if (s.err) return fail(errorf("AI 助理初始化失败: %w", *s.err));
  if (s.rt) return s.rt;
  return fail("AI 助理初始化失败: 运行时未就绪");
}

// Never starts a build. The stored pointer is not cleared, so later calls still get the same
// runtime.
void Shutdown() {
  auto& s = pkg();
  std::shared_ptr<Runtime> rt;
  {
    // The pointer is copied under mu but used after the lock is released, so GetRuntime callers
    // are not blocked while the runtime ends its work.
    std::lock_guard lk(s.mu);
    rt = s.rt;
  }
  if (rt) rt->Shutdown();
}

// Declares rt in the calling method, so it fits once per scope and only where a Result is
// returned. rt is a Result around a shared_ptr, hence (*rt)->, and this copy keeps the runtime
// alive during the call.
#define CANVAS_RUNTIME_OR_FAIL() \
  auto rt = GetRuntime();        \
  if (!rt) return fail(rt.error())

Result<canvasgen::SubmitOut> Service::SubmitNode(int64_t project_id, const std::string& node_id,
                                                 const canvasgen::Params& params) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SubmitNode(project_id, node_id, params);
}

Result<std::vector<history::Session>> Service::ListSessions(int64_t project_id) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->ListSessions(project_id);
}

Result<history::Session> Service::CreateSession(int64_t project_id) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->CreateSession(project_id);
}

Result<ca::SessionDetail> Service::SwitchSession(const std::string& session_key) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SwitchSession(session_key);
}

Result<ca::SendResult> Service::SendMessage(const std::string& session_key, const std::string& text) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SendMessage(session_key, text);
}

Result<bool> Service::CancelRun(const std::string& session_key) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->Cancel(session_key);
}

Result<void> Service::SetSessionModel(const std::string& session_key, int64_t model_id, const std::string& format) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SetSessionModel(session_key, model_id, format);
}

Result<void> Service::SetSessionEffort(const std::string& session_key, const std::string& effort) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SetSessionEffort(session_key, effort);
}

Result<void> Service::SetSessionExecMode(const std::string& session_key, const std::string& mode) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SetSessionExecMode(session_key, mode);
}

Result<void> Service::SetSessionTitle(const std::string& session_key, const std::string& title) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SetSessionTitle(session_key, title);
}

Result<history::Session> Service::ForkSession(const std::string& session_key, int64_t message_id) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->ForkSession(session_key, message_id);
}

Result<void> Service::DeleteSession(const std::string& session_key) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->DeleteSession(session_key);
}

Result<void> Service::SubmitApproval(const std::string& call_id, bool allowed, const std::string& scope) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SubmitApproval(call_id, allowed, scope);
}

Result<canvas::Canvas> Service::LoadCanvas(int64_t project_id) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->LoadCanvas(project_id);
}

// Nothing from RecoverCanvas is passed on: success says that recovery was asked for, not how it
// went.
Result<void> Service::ResumeCanvasTasks(int64_t project_id) {
  CANVAS_RUNTIME_OR_FAIL();
  (*rt)->RecoverCanvas(project_id);
  return {};
}

Result<canvas::Patch> Service::ApplyUserPatch(int64_t project_id, int64_t base_revision,
                                              const std::vector<canvas::Op>& ops) {
  CANVAS_RUNTIME_OR_FAIL();
  // A positive base goes along with the patch: 7 calls SubmitPatch(project_id, 7, ops). With 0 or
  // a negative value the edit is applied without naming a base revision.
  if (base_revision > 0) return (*rt)->SubmitPatch(project_id, base_revision, ops);
  return (*rt)->ApplyUserPatch(project_id, ops);
}

Result<void> Service::SetSelection(int64_t project_id, const std::vector<std::string>& ids) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SetSelection(project_id, ids);
}

Result<std::vector<std::string>> Service::GetSelection(int64_t project_id) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->GetSelection(project_id);
}

Result<void> Service::SubmitMediaPick(const std::string& request_id,
                                      const std::vector<canvastools::PickedMedia>& picked) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SubmitMediaPick(request_id, picked);
}

Result<std::vector<history::RevisionBrief>> Service::ListRevisions(int64_t project_id, int limit) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->ListRevisions(project_id, limit);
}

Result<canvas::Canvas> Service::RestoreRevision(int64_t project_id, int64_t revision) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->RestoreRevision(project_id, revision);
}

Result<void> Service::SaveCheckpoint(int64_t project_id, const std::string& label) {
  CANVAS_RUNTIME_OR_FAIL();
  return (*rt)->SaveCheckpoint(project_id, label);
}

Result<Capabilities> Service::GetCapabilities() {
  CANVAS_RUNTIME_OR_FAIL();
  // Values are matched to the struct's fields by position. Tools and ApprovalTools have the same
  // type, so swapping the last two would still compile.
  return Capabilities{(*rt)->MediaReady(), (*rt)->Registry()->DisplayNames(), (*rt)->Registry()->Blacklist()};
}

#undef CANVAS_RUNTIME_OR_FAIL

// Neither hook builds the runtime, so starting and quitting without using the assistant never pays
// for it.
shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("canvasagent"), "Service")
      .method("SubmitNode", &Service::SubmitNode)
      .method("ListSessions", &Service::ListSessions)
      .method("CreateSession", &Service::CreateSession)
      .method("SwitchSession", &Service::SwitchSession)
      .method("SendMessage", &Service::SendMessage)
      .method("CancelRun", &Service::CancelRun)
      .method("SetSessionModel", &Service::SetSessionModel)
      .method("SetSessionEffort", &Service::SetSessionEffort)
      .method("SetSessionExecMode", &Service::SetSessionExecMode)
      .method("SetSessionTitle", &Service::SetSessionTitle)
      .method("ForkSession", &Service::ForkSession)
      .method("DeleteSession", &Service::DeleteSession)
      .method("SubmitApproval", &Service::SubmitApproval)
      .method("LoadCanvas", &Service::LoadCanvas)
      .method("ResumeCanvasTasks", &Service::ResumeCanvasTasks)
      .method("ApplyUserPatch", &Service::ApplyUserPatch)
      .method("SetSelection", &Service::SetSelection)
      .method("GetSelection", &Service::GetSelection)
      .method("SubmitMediaPick", &Service::SubmitMediaPick)
      .method("ListRevisions", &Service::ListRevisions)
      .method("RestoreRevision", &Service::RestoreRevision)
      .method("SaveCheckpoint", &Service::SaveCheckpoint)
      .method("GetCapabilities", &Service::GetCapabilities)
      // The run folders of a killed program are cleared at start, not when the assistant is
      // first used; no run can be in progress yet. The media tools work below the working folder.
      .on_startup([](Service&, shell::Application&) { mediatool::ClearRunFolders(""); })
      // Quitting ends the runs, the recovery and the generation watchers.
      .on_shutdown([](Service&) { Shutdown(); })
      .build();
}

}  // namespace corvanta::services::canvasagent
