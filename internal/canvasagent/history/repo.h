// The canvas assistant's repository over the application's database. Its canvas half:
// the current document of each canvas, the revision history with rebuilding a canvas at
// any past revision, and which canvas node a backend generation task belongs to. Its
// conversation half: sessions, their messages and the record of every tool call.
//
// Keeps nothing but the connection (which, once messages were read through MessagesSince,
// counts the changes to each session's messages in its temporary schema). Thread-safe: every
// operation takes the shared connection for its statements (blocking while another caller of
// the process uses it); none has a deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/canvasagent/canvas/model.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/history/session.h"

namespace corvanta::store {
class Conn;
}

namespace corvanta::history {

// One item of a revision list, as the UI receives it.
struct RevisionBrief {
  int64_t Revision = 0;
  int64_t ParentRevision = 0;
  std::string Kind;
  std::string Origin;
  std::string SessionKey;
  std::string Label;
  int OpCount = 0;  // operations of a patch row; 0 for snapshots
  int64_t CreatedAt = 0;
};
inline auto json_fields(const RevisionBrief*) {
  return json::fields(
      json::field(&RevisionBrief::Revision, "revision"), json::field(&RevisionBrief::ParentRevision, "parent_revision"),
      json::field(&RevisionBrief::Kind, "kind"), json::field(&RevisionBrief::Origin, "origin"),
      json::field(&RevisionBrief::SessionKey, "session_key"), json::field(&RevisionBrief::Label, "label"),
      json::field(&RevisionBrief::OpCount, "op_count"), json::field(&RevisionBrief::CreatedAt, "created_at"));
}

// Where a reader of a session's messages stands: the last seq it read and the change counts
// of the database at that time.
struct MessageMark {
  int64_t LastSeq = 0;
  int64_t DataVersion = -1;  // the connection's count of writes by other connections
  int64_t Rewrites = -1;     // the session's changes other than messages added at its end
  bool operator==(const MessageMark&) const = default;
};

struct MessageDelta {
  bool Whole = false;  // Messages is the whole list: what the reader held is void
  std::vector<Message> Messages;
  MessageMark Mark;  // the reader's mark after taking Messages
};

class Repo : public canvas::Repo {
 public:
  // `db` is the shared connection of the local store; the tables come from EnsureSchema.
  explicit Repo(std::shared_ptr<store::Conn> db);

  // The canvas row's document; none without a row or with an empty document.
  Result<std::optional<canvas::Canvas>> LoadCanvas(const std::string& canvas_id) override;
  // Inserts or replaces the canvas row.
  Result<void> SaveCanvas(const canvas::Canvas& c) override;
  // Inserts one revision row as given.
  Result<void> AppendRevision(const canvas::Revision& rev) override;
  Result<void> CommitPatch(const canvas::Revision& patch_row, const canvas::Canvas& c, std::string_view canvas_json,
                           bool snapshot) override;
  Result<void> CommitHead(const canvas::Revision& row, const canvas::Canvas& c) override;

  // Revision rows of a canvas, newest first (a limit of 0 or less means 100).
  Result<std::vector<RevisionBrief>> ListRevisions(const std::string& canvas_id, int limit);
  // The canvas as it stood at `revision`: the nearest snapshot at or below it and the patch
  // rows after it replayed in order. Writes nothing.
  Result<canvas::Canvas> RestoreRevision(const std::string& canvas_id, int64_t revision);
  // Whether a patch the user sent (origin "user", on any canvas) holds `text` as a whole
  // JSON string value.
  Result<bool> UserPatchMentions(const std::string& text);
  // Whether the assistant placed `path` as a local file: a patch of origin "agent" (on any
  // canvas) that carries the tool call which made it (only the tools that place local media
  // and their own products record it) and adds a node with "local_source" true and `path` as
  // "url" or "local_path". Node data the model writes through other tools never count.
  Result<bool> AgentPlacedLocalFile(const std::string& path);
  // Every canvas id with its project id.
  Result<std::map<std::string, int64_t>> ListCanvasIDs();

  // Records that result `seq` of task `task_id` belongs to the node; a second record of the
  // same node and result only changes the status.
  Result<void> SaveNodeTask(const std::string& canvas_id, const std::string& node_id, int64_t task_id, int seq,
                            const std::string& kind, const std::string& status);
  // The canvas and node that recorded the task's result; two empty texts when none did.
  Result<std::pair<std::string, std::string>> FindNodeByTask(const std::string& kind, int64_t task_id, int seq);

  // --- Messages and tool calls ---

  // Appends the message as the session's next seq (filled in, with CreatedAt when 0) and
  // moves the session's updated time to the message's; returns and fills in the new id.
  Result<int64_t> AppendMessage(Message& m);
  // Every message of the session in seq order.
  Result<std::vector<Message>> ListMessages(const std::string& session_key);
  // The session's messages after those a reader already holds, in seq order, when nothing
  // but messages added after the session's last one changed it since the reader's mark was
  // taken; otherwise (a message changed, removed or put between others, a write from
  // another database connection, or a default mark) every message, with Whole set.
  Result<MessageDelta> MessagesSince(const std::string& session_key, const MessageMark& since);
  Result<void> UpdateMessage(int64_t id, const std::string& content, const std::string& reasoning,
                             const std::string& usage_json, int64_t patch_revision);
  Result<int64_t> CountMessages(const std::string& session_key);
  // Removes the messages after `seq` and the tool calls linked to them.
  Result<void> TruncateAfter(const std::string& session_key, int64_t seq);
  // Copies the messages up to `last_seq` into the target session, keeping their seqs.
  Result<void> CopyMessages(const std::string& from_key, const std::string& to_key, int64_t last_seq);
  // Records a call; a second save of the same (session, call id) only completes its result,
  // error, approval status and duration.
  Result<void> SaveToolCall(ToolCall& c);
  // The session's tool calls in the order they were recorded.
  Result<std::vector<ToolCall>> ListToolCalls(const std::string& session_key);

  // --- Sessions ---

  // Inserts the session, or overwrites the settings of an existing key (its project,
  // canvas revision, creation time, saved state and deletion time stay). Fills in the
  // times and the default status and exec mode.
  Result<void> CreateSession(Session& s);
  // The live session with its message count; none for a missing or deleted one.
  Result<std::optional<Session>> GetSession(const std::string& session_key);
  // The project's live sessions, last updated first.
  Result<std::vector<Session>> ListSessions(int64_t project_id);
  Result<void> UpdateSessionTitle(const std::string& session_key, const std::string& title);
  Result<void> UpdateSessionModel(const std::string& session_key, int64_t model_id, const std::string& model_format,
                                  bool support_reasoning);
  Result<void> UpdateSessionReasoningEffort(const std::string& session_key, const std::string& effort);
  Result<void> UpdateSessionExecMode(const std::string& session_key, const std::string& exec_mode);
  Result<void> UpdateSessionStatus(const std::string& session_key, const std::string& status);
  Result<void> SaveSessionState(const std::string& session_key, const std::string& state_json);
  // The saved state, also of a deleted session; empty when none.
  Result<std::string> LoadSessionState(const std::string& session_key);
  // Marks the session deleted; its messages, tool calls and state stay.
  Result<void> DeleteSession(const std::string& session_key);
  // Every live session left "running" becomes "interrupted" (its updated time stays).
  Result<void> MarkRunningInterrupted();

 private:
  // One-column update; `clause` is one of the fixed "column = ?" texts of this file.
  Result<void> updateSession(const std::string& session_key, const char* clause, const std::string& value);

  std::shared_ptr<store::Conn> db_;
  std::atomic<bool> watching_{false};  // the connection counts every session's rewrites
};

}  // namespace corvanta::history
