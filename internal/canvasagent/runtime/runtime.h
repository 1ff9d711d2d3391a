// The canvas assistant's engine: one object per process that owns the assistant's
// repository, the canvas store, the event bus, the tool registry, the permission manager,
// the media picker and the node generation service, and runs the sessions' turns (at most
// one run per session, each on a thread the runtime owns). Its operations are split by
// concern: sessions (sessions.cpp), runs (run.cpp, turn.cpp), canvas operations
// (canvas_ops.cpp), media picks (picker.cpp) and recovery of cut-off generations
// (recover.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/apiclient/client.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/event/bus.h"
#include "internal/canvasagent/event/emitter.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/permission/manager.h"
#include "internal/canvasagent/providers/providers.h"
#include "internal/canvasagent/tool/canvastool/canvastool.h"
#include "internal/canvasagent/tool/registry.h"
#include "internal/canvasagent/tool/todotool/todotool.h"
#include "internal/canvasgen/service.h"

namespace corvanta::skillmgr {
class Manager;
}
namespace corvanta::store {
class Conn;
}

namespace corvanta::canvasagent {

class mediaPicker;

// What the runtime is assembled from: the application's shared services and settings.
struct Deps {
  std::shared_ptr<store::Conn> DB;                  // the shared local database; required
  std::shared_ptr<apiclient::Client> Client;        // may be absent
  std::string ServerBaseURL;                        // the maker's API server, for the model endpoints
  std::shared_ptr<skillmgr::Manager> Skills;        // may be absent: no skills
  std::string FFmpegPath, FFprobePath;              // as configured; empty: looked up on the search path
  std::map<std::string, std::string> OutputDirs;    // media kind → output folder
  std::string TempDir;                              // the media temp folder
  std::shared_ptr<canvasgen::Localizer> Localizer;  // may be absent: no local copies of results
  // The generation service's backend and its polling; by default the client's calls and
  // the service's own timing.
  std::shared_ptr<canvasgen::Client> GenClient;
  canvasgen::Options GenOptions;
};

// The answer of SendMessage.
struct SendResult {
  std::string SessionKey;
  int64_t MessageID = 0;
  bool Accepted = false;
};
inline auto json_fields(const SendResult*) {
  return json::fields(json::field(&SendResult::SessionKey, "session_key"),
                      json::field(&SendResult::MessageID, "message_id"),
                      json::field(&SendResult::Accepted, "accepted"));
}

// Everything the UI needs to show one session.
struct SessionDetail {
  history::Session Session;
  std::vector<history::Message> Messages;
  std::vector<history::ToolCall> ToolCalls;
  bool Running = false;
  std::optional<std::vector<todotool::TodoItem>> Todos;  // null when the session has none
};
inline auto json_fields(const SessionDetail*) {
  using D = SessionDetail;
  return json::fields(json::field(&D::Session, "session"), json::field(&D::Messages, "messages"),
                      json::field(&D::ToolCalls, "tool_calls"), json::field(&D::Running, "running"),
                      json::field(&D::Todos, "todos"));
}

class Runtime;
namespace detail {
// Waits for the start-up recovery thread; lets a test settle its own orphans alone.
void waitStartupRecovery(Runtime& rt);
}  // namespace detail

// Every method may be called from any thread (the bound service gives each UI call a thread
// of its own). Calls read and write the local database on the caller's thread and otherwise
// return at once, except those marked below as waiting. The bus events a call causes (canvas
// patches, node task updates) reach the subscribers on the caller's thread before it
// returns; a turn's events reach them on its run thread. The runtime's own locks are never
// held while calling out, but the canvas store delivers a canvas's events under that
// canvas's lock: a bus subscriber must not call the canvas operations of that canvas.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Creates or updates the assistant's tables, marks the sessions an earlier process left
  // running as interrupted, builds everything and starts the recovery of cut-off
  // generations on a thread of its own without waiting for it.
  static Result<std::shared_ptr<Runtime>> New(Deps d);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Cancels every run and waits for the run threads, the recovery thread and the
  // generation watchers to end. Safe to call more than once; later runs are refused. Called
  // on a run or the recovery thread (its last owner), that thread is left to end by itself.
  void Shutdown();

  // ---- Accessors (fixed after New).
  const std::shared_ptr<event::Bus>& Bus() const { return bus_; }
  const std::shared_ptr<canvas::Store>& CanvasStore() const { return canvas_; }
  const std::shared_ptr<history::Repo>& Repo() const { return repo_; }
  const std::shared_ptr<canvastools::Registry>& Registry() const { return registry_; }
  const std::shared_ptr<permission::Manager>& Permissions() const { return permissions_; }
  const std::shared_ptr<canvasgen::Service>& Gen() const { return gen_; }
  bool MediaReady() const { return mediaReady_; }

  // ---- Runs (run.cpp).
  bool IsRunning(const std::string& session_key) const;
  // Cancels the session's run and ends its open approvals as denied; does not wait.
  bool Cancel(const std::string& session_key);
  // Stores the user's message and starts the turn on a thread of its own; returns at once.
  Result<SendResult> SendMessage(const std::string& session_key, const std::string& text);
  // Blocks until the session has no run (tests and shut-down use it); false on time-out.
  bool WaitIdle(const std::string& session_key, std::chrono::milliseconds timeout) const;

  // ---- Sessions (sessions.cpp).
  Result<std::vector<history::Session>> ListSessions(int64_t project_id);
  Result<history::Session> CreateSession(int64_t project_id);
  Result<SessionDetail> SwitchSession(const std::string& session_key);
  // Asks the backend's model list (blocks on it).
  Result<void> SetSessionModel(const std::string& session_key, int64_t model_id, const std::string& format);
  Result<void> SetSessionEffort(const std::string& session_key, const std::string& effort);
  Result<void> SetSessionExecMode(const std::string& session_key, const std::string& mode);
  Result<void> SetSessionTitle(const std::string& session_key, const std::string& title);
  Result<void> DeleteSession(const std::string& session_key);
  Result<history::Session> ForkSession(const std::string& session_key, int64_t message_id);
  std::optional<std::vector<todotool::TodoItem>> RestoredTodos(const std::string& session_key);

  // ---- Canvas operations (canvas_ops.cpp).
  Result<canvas::Canvas> LoadCanvas(int64_t project_id);
  Result<canvas::Patch> ApplyUserPatch(int64_t project_id, const std::vector<canvas::Op>& ops);
  Result<canvas::Patch> SubmitPatch(int64_t project_id, int64_t base_revision, const std::vector<canvas::Op>& ops);
  // Blocks on the backend's order and the node's write-backs.
  Result<canvasgen::SubmitOut> SubmitNode(int64_t project_id, const std::string& node_id,
                                          const canvasgen::Params& params);
  Result<void> SetSelection(int64_t project_id, const std::vector<std::string>& ids);
  std::vector<std::string> GetSelection(int64_t project_id);
  Result<std::vector<history::RevisionBrief>> ListRevisions(int64_t project_id, int limit);
  Result<canvas::Canvas> RestoreRevision(int64_t project_id, int64_t revision);
  Result<void> SaveCheckpoint(int64_t project_id, const std::string& label);
  void NotifyNodeTask(const std::string& kind, int64_t task_id, int seq, const std::string& status, int progress,
                      const std::string& error);
  Result<void> SubmitApproval(const std::string& call_id, bool allowed, const std::string& scope);

  // ---- Media picks (picker.cpp).
  Result<void> SubmitMediaPick(const std::string& request_id, const std::vector<canvastools::PickedMedia>& picked);
  Result<void> CancelMediaPick(const std::string& request_id);

  // ---- Recovery of generations cut off by an earlier exit (recover.cpp). Each blocks on
  // the backend's task lists.
  void RecoverCanvasTasks();
  void RecoverCanvas(int64_t project_id);

 private:
  struct execution {
    CancelableContext run;
    event::Emitter emitter;
  };

  Runtime() = default;

  // Run registry: `mu_` is held only for the map operations, never while calling out.
  bool beginRun(const std::string& session_key, execution e);
  void endRun(const std::string& session_key);
  void run(CancelableContext rc, history::Session s, std::string text, event::Emitter em);
  bool sessionLive(const std::string& session_key);

  // Sessions.
  struct resolved {
    std::string format;
    bool supportsReasoning = false;
  };
  Result<resolved> resolveModel(int64_t model_id, const std::string& format);
  void saveSessionState(const std::string& session_key);
  void restoreSessionState(const std::string& session_key);
  void forgetSessionState(const std::string& session_key);

  // Recovery.
  void recoverCanvas(const std::string& canvas_id, int64_t project_id);
  void settleOrphan(const std::string& canvas_id, int64_t project_id, const canvas::Node& n, const std::string& kind,
                    int64_t marker_ms);
  std::pair<int64_t, int> reclaimTask(const std::string& kind, int64_t marker_ms, const std::string& prompt);

  std::shared_ptr<history::Repo> repo_;
  std::shared_ptr<providers::HistoryCache> historyCache_ = std::make_shared<providers::HistoryCache>();
  std::shared_ptr<canvas::Store> canvas_;
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<canvastools::Registry> registry_;
  std::shared_ptr<permission::Manager> permissions_;
  std::shared_ptr<apiclient::Client> client_;
  std::shared_ptr<skillmgr::Manager> skillMgr_;
  std::string serverBaseURL_;
  bool mediaReady_ = false;
  std::shared_ptr<mediaPicker> picker_;
  std::shared_ptr<canvasgen::Service> gen_;

  mutable std::mutex mu_;                     // guards running_, threads_, finished_ and stopped_
  mutable std::condition_variable_any idle_;  // signalled when a run leaves running_
  std::map<std::string, execution> running_;
  std::vector<std::jthread> threads_;  // run threads; finished ones are joined when the next starts
  std::vector<std::shared_ptr<std::atomic<bool>>> finished_;  // one flag per thread in threads_
  bool stopped_ = false;
  std::jthread recovery_;
  friend void detail::waitStartupRecovery(Runtime& rt);

  std::mutex stateMu_;  // guards restored_
  std::set<std::string> restored_;
};

// Whether an effort may be set on a session: the empty text, or one that
// runner::NormalizeEffort accepts.
bool ValidEffort(const std::string& effort);

namespace detail {
// Which recent backend task an interrupted submit of `prompt` at `marker_ms` became:
// (task id, 1) for exactly one recent unclaimed match, (0, 0) when no task has the prompt,
// (0, 2) when it cannot be told.
struct Candidate {
  int64_t ID = 0;
  std::string Prompt;
  int64_t CreatedAtMs = 0;
};
std::pair<int64_t, int> decideReclaim(const std::vector<Candidate>& candidates, int64_t marker_ms,
                                      const std::string& prompt, const std::function<bool(int64_t)>& claimed);
// "YYYY-MM-DD hh:mm:ss" in local time → Unix milliseconds; 0 for any other text.
int64_t parseTaskTime(const std::string& text);
// The session title made of the first user message.
std::string autoTitle(const std::string& text);
// The last seq a fork at `selected_seq` copies: the selected message and what answers it.
int64_t logicalCut(const std::vector<history::Message>& messages, int64_t selected_seq);
std::string forkTitle(const std::string& source);
// The system prompt of an exec mode: the confirm prompt for exactly "confirm".
const std::string& instructionsFor(const std::string& exec_mode);
// The session key made of `random` (12 hex digits), or the generator's failure.
Result<std::string> sessionKey(int64_t project_id, const Result<std::string>& random);
}  // namespace detail

// "%d:%s": the project id and 12 lower-case hex digits of cryptographic randomness.
Result<std::string> NewSessionKey(int64_t project_id);

}  // namespace corvanta::canvasagent
