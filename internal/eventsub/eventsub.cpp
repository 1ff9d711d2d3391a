/*
 * Turns business events from the desktop shell's "ws:event" into clip jobs and user notices, and
 * passes draft progress on to the UI. handleWsEvent takes topic and data out of the payload and
 * dispatch picks a handler: "clip.run" and "clip.export" become jobs for the runner, "clip.task"
 * and "clip.post" may become notices. The collaborators live in one global set behind g_mu and may
 * be installed before or after Attach, since each event reads the current set. A missing one drops
 * the work and is never fatal.
 */
#include "internal/eventsub/eventsub.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/utf8.h"
#include "internal/config/config.h"
#include "internal/crashlog/crashlog.h"
#include "internal/eventsub/types/types.h"

namespace corvanta::eventsub {

namespace {

using types::ClipExportEvent;
using types::ClipPostEvent;
using types::ClipRunEvent;
using types::ClipStatusEvent;

// The collaborators, set at start-up and read by every event.
struct Collaborators {
  std::shared_ptr<clipRunner> runner;
  std::shared_ptr<noticeSender> sender;
  std::function<std::string(int64_t)> resolveTitle;
  std::function<void(const std::string&, const json::Value&)> emitDraft;
};

std::mutex g_mu;  // guards g_parts, g_attached, g_app, g_listener
Collaborators g_parts;
bool g_attached = false;
shell::Application* g_app = nullptr;
uint64_t g_listener = 0;

// Returns a copy so that callers use the collaborators without holding g_mu; a runner or emitter
// that calls back into this module then cannot deadlock. The copied pointers also keep the objects
// alive if they are replaced meanwhile.
Collaborators parts() {
  std::lock_guard lk(g_mu);
  return g_parts;
}

// The user's notification preferences, read at every notice.
bool allowNotice(bool success) {
  auto cfg = config::Get();
  // Without a loaded configuration no notice is shown. The general switch overrides the two
  // separate ones for success and failure.
  if (!cfg || !cfg->General.Notify) return false;
  return success ? cfg->General.NotifySuccess : cfg->General.NotifyFail;
}

// Blank text counts as missing: "  " gives the fallback, while " ok " gives "ok".
std::string messageOr(const std::string& text, const std::string& fallback) {
  std::string t(utf8::trim_space(text));
  return t.empty() ? fallback : t;
}

// A job that arrives before a runner is set is logged and dropped, not queued for later.
void submit(const clip::Job& job) {
  auto runner = parts().runner;
  if (!runner) {
    log::record(log::Level::Warn, "[剪辑] 剪辑执行服务未装配，指令已丢弃",
                {{"task_id", job.TaskID}, {"steps", sprintf("%v", job.Steps)}});
    return;
  }
  runner->Submit(job);
}

// Shared by the event types that start a job; E needs task_id and title besides being readable
// from JSON. The job has the single step given, and autoContinue is handed to the runner as it is.
template <class E>
void handleClipJob(const std::string& raw, const char* badMsg, const char* gotMsg, clip::Step step, bool autoContinue) {
  E ev;
  if (auto r = json::unmarshal(raw, ev); !r) {
    log::record(log::Level::Warn, badMsg, {{"err", r.error()}});
    return;
  }
  log::record(log::Level::Info, gotMsg, {{"task_id", ev.task_id}, {"title", ev.title}});
  submit(clip::Job{ev.task_id, {step}, autoContinue});
}

void pushNotice(int64_t taskID, const std::string& title, const std::string& text) {
  Collaborators c = parts();
  if (!c.sender) {
    log::record(log::Level::Warn, "[通知] 通知服务未装配，跳过", {{"task_id", taskID}});
    return;
  }
  // Looking up the title and sending may take time, so they run on a thread of their own and the
  // event's caller is not held up. The thread is detached, so everything it uses is captured by
  // value, including the collaborators.
  std::thread([c, taskID, title, text] {
    // An exception that leaves a thread's function ends the whole program, so the work runs inside
    // this wrapper.
    crashlog::Catch("eventsub.notice", [&] {
      std::string taskTitle = c.resolveTitle ? c.resolveTitle(taskID) : std::string();
      // Without a resolver, or with a blank title, task 7 is shown as "任务 #7".
      if (utf8::trim_space(taskTitle).empty()) taskTitle = sprintf("任务 #%d", taskID);
      auto nanos =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      // The time in nanoseconds is part of the id, so repeated notices of one task get different
      // ids instead of sharing "clip-7".
      shell::NotificationOptions n{sprintf("clip-%d-%d", taskID, nanos), title, taskTitle + " · " + text};
      if (auto r = c.sender->SendNotification(n); !r)
        log::record(log::Level::Warn, "[通知] 发送失败", {{"task_id", taskID}, {"err", r.error()}});
      else
        log::record(log::Level::Info, "[通知] 已发送", {{"task_id", taskID}, {"title", title}});
    });
  }).detach();
}

// Finished or failed work of a task: a notice unless the user turned it off or cancelled.
struct Outcome {
  const char* doneTitle;
  const char* doneText;
  const char* failTitle;
  const char* failText;
  const char* cancelled;  // the failure message of a cancellation, which makes no notice
};

// Statuses other than SUCCESS and FAIL are passed over in silence. The cancellation text is
// compared exactly, before any trimming: FAIL with "已取消剪辑" makes no notice for a clip job, while
// FAIL with an empty message shows the fallback text.
void notifyOutcome(int64_t taskID, const std::string& status, const std::string& msg, const Outcome& o) {
  if (status == "SUCCESS") {
    if (allowNotice(true)) pushNotice(taskID, o.doneTitle, messageOr(msg, o.doneText));
  } else if (status == "FAIL") {
    if (msg != o.cancelled && allowNotice(false)) pushNotice(taskID, o.failTitle, messageOr(msg, o.failText));
  }
}

void handleClipStatus(const std::string& raw) {
  ClipStatusEvent ev;
  if (auto r = json::unmarshal(raw, ev); !r) {
    log::record(log::Level::Warn, "[通知] 剪辑状态事件解析失败", {{"err", r.error()}});
    return;
  }
  // The order follows the fields of Outcome. The last text must match the message sent for a
  // cancellation character for character, or cancelling would show a failure notice.
  notifyOutcome(ev.task_id, ev.status, ev.msg, {"剪辑完成", "成片导出完成", "剪辑失败", "剪辑执行失败", "已取消剪辑"});
}

void handleClipPost(const std::string& raw) {
  ClipPostEvent ev;
  if (auto r = json::unmarshal(raw, ev); !r) {
    log::record(log::Level::Warn, "[通知] 后期状态事件解析失败", {{"err", r.error()}});
    return;
  }
  notifyOutcome(ev.task_id, ev.status, ev.msg,
                {"后期包装完成", "后期包装完成", "后期包装失败", "后期包装失败", "已取消后期包装"});
}

// Topics not listed here, the empty one included, are ignored. Only "clip.run" sets autoContinue;
// an export is submitted as a job of that one step.
void dispatch(const std::string& topic, const std::string& raw) {
  if (topic == "clip.run") {
    handleClipJob<ClipRunEvent>(raw, "[剪辑] 第一步指令解析失败", "[剪辑] 收到第一步执行指令", clip::StepPrepare, true);
  } else if (topic == "clip.export") {
    handleClipJob<ClipExportEvent>(raw, "[剪辑] 导出指令解析失败", "[剪辑] 收到导出指令", clip::StepExport, false);
  } else if (topic == "clip.task") {
    handleClipStatus(raw);
  } else if (topic == "clip.post") {
    handleClipPost(raw);
  }
}

// The event's data as JSON text; an event without data gives empty text.
std::string toRaw(const json::Value* data) {
  if (!data || data->is_null()) return {};
  return data->dump();
}

// Adapts the shell's notification service to the noticeSender interface that the rest of this code
// calls.
class shellNotices final : public noticeSender {
 public:
  explicit shellNotices(std::shared_ptr<shell::NotificationService> svc) : svc_(std::move(svc)) {}
  Result<void> SendNotification(const shell::NotificationOptions& n) override { return svc_->SendNotification(n); }

 private:
  std::shared_ptr<shell::NotificationService> svc_;
};

}  // namespace

// May be called repeatedly: once attached it returns true without registering again, whatever app
// is. A null app changes nothing, so a later call can still succeed. The lock is held from the
// check to the registration, so two callers cannot both subscribe.
bool Attach(shell::Application* app) {
  std::lock_guard lk(g_mu);
  if (g_attached) return true;
  if (!app) {
    log::warn("[事件] 桌面应用未就绪，WS 业务事件订阅未生效");
    return false;
  }
  g_listener = app->on("ws:event", detail::handleWsEvent);
  g_app = app;
  g_attached = true;
  log::record(log::Level::Info, "[事件] 已订阅 WS 业务事件", {{"event", "ws:event"}});
  return true;
}

void SetClipRunner(std::shared_ptr<clipRunner> runner) {
  std::lock_guard lk(g_mu);
  g_parts.runner = std::move(runner);
}

void SetNotifier(std::shared_ptr<noticeSender> sender) {
  std::lock_guard lk(g_mu);
  g_parts.sender = std::move(sender);
}

void SetTaskTitleResolver(std::function<std::string(int64_t)> resolve) {
  std::lock_guard lk(g_mu);
  g_parts.resolveTitle = std::move(resolve);
}

void SetDraftEmitter(std::function<void(const std::string&, const json::Value&)> emit) {
  std::lock_guard lk(g_mu);
  g_parts.emitDraft = std::move(emit);
}

// Empty path and message are left out of the payload, so a start for task 7 carries just task_id 7
// and kind "start". Without an emitter the event is dropped.
void NotifyDraft(int64_t taskID, const std::string& kind, const std::string& path, const std::string& message) {
  auto emit = parts().emitDraft;
  if (!emit) return;
  json::Value payload = json::Value::object({{"task_id", taskID}, {"kind", kind}});
  if (!path.empty()) payload.set("path", path);
  if (!message.empty()) payload.set("msg", message);
  emit("clip:draft", payload);
}

std::shared_ptr<noticeSender> ShellNotices(std::shared_ptr<shell::NotificationService> svc) {
  // A null service stays null instead of being wrapped, so pushNotice recognises the missing
  // sender and skips the notice.
  if (!svc) return nullptr;
  return std::make_shared<shellNotices>(std::move(svc));
}

namespace detail {

// A payload that is not an object is ignored, and a topic that is missing or not a string becomes
// empty text, which dispatch matches to nothing. The data is turned back into text because each
// handler parses it into its own event type.
void handleWsEvent(const json::Value& payload) {
  if (!payload.is_object()) return;
  const json::Value* topic = payload.find("topic");
  dispatch(topic && topic->is_string() ? topic->as_string() : std::string(), toRaw(payload.find("data")));
}

// Unsubscribes before forgetting the application, as g_listener is only meaningful together with
// it. Afterwards Attach can register again, and the collaborators must be set anew.
void reset() {
  std::lock_guard lk(g_mu);
  if (g_app) g_app->off(g_listener);
  g_app = nullptr;
  g_parts = {};
  g_attached = false;
}

}  // namespace detail

}  // namespace corvanta::eventsub
