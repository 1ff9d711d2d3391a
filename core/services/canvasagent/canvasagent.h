// The bound CanvasAgent service: the canvas assistant's one door from the UI. Every method
// is a thin call into the assistant's runtime, which is built on the first call of any
// method and kept for the rest of the process (a failure to build it is kept too and
// reported by every call). Methods may be called from any thread at once; SendMessage
// returns while its turn goes on, and the turn's progress reaches the UI as events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/canvasagent/runtime/runtime.h"
#include "platform/shell/binding.h"

namespace corvanta::shell {
class Application;
}

namespace corvanta::services::canvasagent {

using corvanta::canvasagent::Runtime;

// What the assistant can do on this computer.
struct Capabilities {
  bool MediaReady = false;
  std::map<std::string, std::string> Tools;          // every registry tool → display name
  std::map<std::string, std::string> ApprovalTools;  // registry tools that need approval
};
inline auto json_fields(const Capabilities*) {
  return json::fields(json::field(&Capabilities::MediaReady, "media_ready"), json::field(&Capabilities::Tools, "tools"),
                      json::field(&Capabilities::ApprovalTools, "approval_tools"));
}

// Lets the assistant's UI events reach the application; events sent before are dropped.
// The entry point calls it right after creating the application.
void BindApp(shell::Application* app);

// The lazily built runtime, or "AI 助理初始化失败: …".
Result<std::shared_ptr<Runtime>> GetRuntime();

// Ends the runtime's runs, recovery and generation watchers and waits for their threads
// (at quit). Later calls fail as the runtime refuses new runs.
void Shutdown();

class Service {
 public:
  Result<corvanta::canvasgen::SubmitOut> SubmitNode(int64_t project_id, const std::string& node_id,
                                                    const corvanta::canvasgen::Params& params);
  Result<std::vector<history::Session>> ListSessions(int64_t project_id);
  Result<history::Session> CreateSession(int64_t project_id);
  Result<corvanta::canvasagent::SessionDetail> SwitchSession(const std::string& session_key);
  Result<corvanta::canvasagent::SendResult> SendMessage(const std::string& session_key, const std::string& text);
  Result<bool> CancelRun(const std::string& session_key);
  Result<void> SetSessionModel(const std::string& session_key, int64_t model_id, const std::string& format);
  Result<void> SetSessionEffort(const std::string& session_key, const std::string& effort);
  Result<void> SetSessionExecMode(const std::string& session_key, const std::string& mode);
  Result<void> SetSessionTitle(const std::string& session_key, const std::string& title);
  Result<history::Session> ForkSession(const std::string& session_key, int64_t message_id);
  Result<void> DeleteSession(const std::string& session_key);
  Result<void> SubmitApproval(const std::string& call_id, bool allowed, const std::string& scope);
  Result<canvas::Canvas> LoadCanvas(int64_t project_id);
  Result<void> ResumeCanvasTasks(int64_t project_id);
  Result<canvas::Patch> ApplyUserPatch(int64_t project_id, int64_t base_revision, const std::vector<canvas::Op>& ops);
  Result<void> SetSelection(int64_t project_id, const std::vector<std::string>& ids);
  Result<std::vector<std::string>> GetSelection(int64_t project_id);
  Result<void> SubmitMediaPick(const std::string& request_id, const std::vector<canvastools::PickedMedia>& picked);
  Result<std::vector<history::RevisionBrief>> ListRevisions(int64_t project_id, int limit);
  Result<canvas::Canvas> RestoreRevision(int64_t project_id, int64_t revision);
  Result<void> SaveCheckpoint(int64_t project_id, const std::string& label);
  Result<Capabilities> GetCapabilities();
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::canvasagent
