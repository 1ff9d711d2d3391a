// The backend's own listener of websocket events: "clip.run" and "clip.export" become
// clip jobs for the clip runner; "clip.task" and "clip.post" become desktop notifications
// when a clip task or its post-production job finishes or fails. It also carries the
// "clip:draft" UI event for the draft export. Its collaborators are installed by the
// start-up wiring through the setters, so the package depends on none of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "internal/clip/job.h"
#include "platform/shell/application.h"
#include "platform/shell/frontend.h"
#include "platform/shell/notifications.h"

namespace corvanta::eventsub {

// What runs clip jobs (the clip service). Submit is called from event threads, several at once.
class clipRunner {
 public:
  virtual ~clipRunner() = default;
  virtual void Submit(const clip::Job& job) = 0;
};

// What shows desktop notifications (the shell's notification service).
class noticeSender {
 public:
  virtual ~noticeSender() = default;
  virtual Result<void> SendNotification(const shell::NotificationOptions& n) = 0;
};

// Listens to the in-process "ws:event" of `app`; true once attached (also when already
// attached). Without an application it logs a warning and answers false.
bool Attach(shell::Application* app);

// The collaborators; each may be null/empty. Set at start-up before events arrive.
void SetClipRunner(std::shared_ptr<clipRunner> runner);
void SetNotifier(std::shared_ptr<noticeSender> sender);
// Task id → title (empty when unknown); called on a notice's own thread.
void SetTaskTitleResolver(std::function<std::string(int64_t taskID)> resolve);
// Emits a named UI event with one payload.
void SetDraftEmitter(std::function<void(const std::string& name, const json::Value& payload)> emit);

// Emits "clip:draft" {task_id, kind, path (omitted when empty), msg (omitted when empty)}
// when an emitter is installed. Kinds: "start", "done", "failed".
void NotifyDraft(int64_t taskID, const std::string& kind, const std::string& path, const std::string& message);

// A notice sender over the shell's notification service.
std::shared_ptr<noticeSender> ShellNotices(std::shared_ptr<shell::NotificationService> svc);

namespace detail {
// The listener of "ws:event" (the payload {id, topic, data, ts}).
void handleWsEvent(const json::Value& payload);
// Forgets the attachment and the collaborators.
void reset();
}  // namespace detail

}  // namespace corvanta::eventsub
