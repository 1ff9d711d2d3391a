/*
 * Stores and reads sessions, messages and tool calls through SQL on one shared connection. Writes
 * that must succeed together run in a transaction; single statements go straight to the
 * connection. Messages are ordered by a per-session seq that appending continues from the highest
 * stored value, and incremental reads rely on that order plus counters kept by temporary triggers.
 * Reads map columns to fields by position, so each column list and its reader must change
 * together. Updates do not report a key that matches no row.
 */
#include <chrono>

#include "base/gofmt.h"
#include "base/timefmt.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/store/sqlite.h"

namespace corvanta::history {

namespace {

int64_t now_ms() { return timefmt::unix_millis(std::chrono::system_clock::now()); }

// The order is fixed by read_message, which reads by index: id is 0 and created_at is 10. A column
// inserted in the middle shifts each later index.
constexpr const char* kMessageColumns =
    "id, session_key, seq, role, content, reasoning, tool_calls_json, tool_call_id, usage_json, patch_revision, "
    "created_at";

// Same contract as above, with read_tool_call as the reader.
constexpr const char* kToolCallColumns =
    "id, session_key, call_id, message_id, tool_name, arguments_json, result_json, error, approval_status, "
    "duration_ms, created_at";

// Ends in a space so that callers can append their WHERE clause, which must use the alias s. The
// correlated subquery supplies column 12, the message count, and gives 0 for a session without
// messages.
constexpr const char* kSessionSelect =
    "SELECT s.session_key, s.project_id, s.title, s.model_id, s.model_format, s.reasoning_effort, "
    "s.support_reasoning, s.exec_mode, s.status, s.canvas_revision, s.created_at, s.updated_at, "
    "(SELECT COUNT(1) FROM agent_message m WHERE m.session_key = s.session_key) FROM agent_session s ";

Message read_message(const store::Stmt& st) {
  Message m;
  m.ID = st.int64(0);
  m.SessionKey = st.text(1);
  m.Seq = st.int64(2);
  m.Role = st.text(3);
  m.Content = st.text(4);
  m.Reasoning = st.text(5);
  m.ToolCallsJSON = st.text(6);
  m.ToolCallID = st.text(7);
  m.UsageJSON = st.text(8);
  m.PatchRevision = st.int64(9);
  m.CreatedAt = st.int64(10);
  return m;
}

ToolCall read_tool_call(const store::Stmt& st) {
  ToolCall c;
  c.ID = st.int64(0);
  c.SessionKey = st.text(1);
  c.CallID = st.text(2);
  c.MessageID = st.int64(3);
  c.ToolName = st.text(4);
  c.ArgumentsJSON = st.text(5);
  c.ResultJSON = st.text(6);
  c.Error = st.text(7);
  c.ApprovalStatus = st.text(8);
  c.DurationMs = st.int64(9);
  c.CreatedAt = st.int64(10);
  return c;
}

Session read_session(const store::Stmt& st) {
  Session s;
  s.SessionKey = st.text(0);
  s.ProjectID = st.int64(1);
  s.Title = st.text(2);
  s.ModelID = st.int64(3);
  s.ModelFormat = st.text(4);
  s.ReasoningEffort = st.text(5);
  // SQLite has no boolean type; the flag is written as 1 or 0 and any non-zero value reads as
  // true.
  s.SupportReasoning = st.int64(6) != 0;
  s.ExecMode = st.text(7);
  s.Status = st.text(8);
  s.CanvasRevision = st.int64(9);
  s.CreatedAt = st.int64(10);
  s.UpdatedAt = st.int64(11);
  s.MessageCount = static_cast<int>(st.int64(12));
  return s;
}

// Steps through a query's rows; a failing step ends the list with the rows read so far
// beside the error.
template <class T, class Read>
Result<std::vector<T>> read_rows(store::Stmt& st, Read read, const char* row_text) {
  std::vector<T> out;
  for (;;) {
    // A step has three outcomes: an error, false once the rows are used up, or true with a row
    // ready to read. A query without matches therefore returns an empty list, not an error.
    auto row = st.step();
    if (!row) return fail(with_partial(errorf(row_text, row.error()), out));
    if (!*row) return out;
    out.push_back(read(st));
  }
}

}  // namespace

std::string NormalizeExecMode(const std::string& mode) {
  return mode == kExecModeConfirm ? kExecModeConfirm : kExecModeAuto;
}

bool ValidExecMode(const std::string& mode) { return mode == kExecModeAuto || mode == kExecModeConfirm; }

// --- Messages and tool calls ---

Result<int64_t> Repo::AppendMessage(Message& m) {
  // Zero means "not set"; a time given by the caller is kept and also becomes the session's
  // updated_at below.
  if (m.CreatedAt == 0) m.CreatedAt = now_ms();
  auto tx = db_->begin();
  if (!tx) return fail(errorf("开启事务失败: %w", tx.error()));
  // Dropping the transaction on any failure below rolls it back.
  {
    // COALESCE turns the NULL of an empty session into 0, so the first message gets seq 1. Using
    // MAX and not a count keeps new messages last even with gaps: after 1, 2, 5 comes 6. The read
    // shares the transaction with the insert, so the number cannot be taken in between by another
    // user of this connection.
    auto st =
        tx->session().query("SELECT COALESCE(MAX(seq), 0) FROM agent_message WHERE session_key = ?", m.SessionKey);
    if (!st) return fail(errorf("读消息序号失败: %w", st.error()));
    auto row = st->step();
    if (!row) return fail(errorf("读消息序号失败: %w", row.error()));
    m.Seq = st->int64(0) + 1;
  }
  auto n = tx->session().exec(
      "INSERT INTO agent_message (session_key, seq, role, content, reasoning, tool_calls_json, tool_call_id, "
      "usage_json, patch_revision, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      m.SessionKey, m.Seq, m.Role, m.Content, m.Reasoning, m.ToolCallsJSON, m.ToolCallID, m.UsageJSON, m.PatchRevision,
      m.CreatedAt);
  if (!n) return fail(errorf("写消息失败: %w", n.error()));
  // Read before the transaction ends, while no other insert on this connection can replace the
  // value.
  const int64_t id = tx->session().last_insert_rowid();
  if (id <= 0) return fail(errorf("读消息 id 失败: %w", Error("no row id")));
  // Moves the session up in ListSessions, which sorts by updated_at. A session key without a row
  // updates nothing and the message is still stored.
  auto u =
      tx->session().exec("UPDATE agent_session SET updated_at = ? WHERE session_key = ?", m.CreatedAt, m.SessionKey);
  if (!u) return fail(errorf("更新会话时间失败: %w", u.error()));
  if (auto c = tx->commit(); !c) return fail(errorf("提交事务失败: %w", c.error()));
  // Set only after the commit, so a failed append never leaves an id in m. Seq and CreatedAt may
  // already have been changed by then.
  m.ID = id;
  return id;
}

Result<std::vector<Message>> Repo::ListMessages(const std::string& session_key) {
  auto s = db_->session();
  if (!s) return fail(errorf("读消息列表失败: %w", s.error()));
  // sprintf inserts just the constant column list; the session key is bound as a parameter.
  auto st = s->query(sprintf("SELECT %s FROM agent_message WHERE session_key = ? ORDER BY seq ASC", kMessageColumns),
                     session_key);
  if (!st) return fail(errorf("读消息列表失败: %w", st.error()));
  return read_rows<Message>(*st, read_message, "解析消息失败: %w");
}

// Counts, per session, every change to its messages but one that adds a message after all
// the others: those a reader of the messages added since its last read would miss. The counts
// live in the connection's temporary schema (the file's own tables stay as they are) and
// cover every writer of this connection; writes of another connection show in its data
// version instead.
constexpr const char* kWatchRewrites = R"sql(
CREATE TEMP TABLE IF NOT EXISTS agent_message_rewrites (
  session_key TEXT NOT NULL PRIMARY KEY,
  count INTEGER NOT NULL DEFAULT 0
);
CREATE TEMP TRIGGER IF NOT EXISTS agent_message_rewrites_insert AFTER INSERT ON main.agent_message
WHEN EXISTS (SELECT 1 FROM main.agent_message WHERE session_key = NEW.session_key AND seq >= NEW.seq AND id <> NEW.id)
BEGIN
  INSERT INTO agent_message_rewrites (session_key, count) VALUES (NEW.session_key, 1)
  ON CONFLICT(session_key) DO UPDATE SET count = count + 1;
END;
CREATE TEMP TRIGGER IF NOT EXISTS agent_message_rewrites_update AFTER UPDATE ON main.agent_message
BEGIN
  INSERT INTO agent_message_rewrites (session_key, count) VALUES (OLD.session_key, 1)
  ON CONFLICT(session_key) DO UPDATE SET count = count + 1;
  INSERT INTO agent_message_rewrites (session_key, count) VALUES (NEW.session_key, 1)
  ON CONFLICT(session_key) DO UPDATE SET count = count + 1;
END;
CREATE TEMP TRIGGER IF NOT EXISTS agent_message_rewrites_delete AFTER DELETE ON main.agent_message
BEGIN
  INSERT INTO agent_message_rewrites (session_key, count) VALUES (OLD.session_key, 1)
  ON CONFLICT(session_key) DO UPDATE SET count = count + 1;
END;
)sql";

// Returns either the messages after since.LastSeq or, when that could miss a change, the entire
// list with Whole set. Two values decide: the data version reveals commits by other connections,
// and the rewrite count reveals edits, deletions and out-of-order inserts on this one. Plain
// appends change neither of them, so they cost just the new rows. UpdateMessage and TruncateAfter
// fire the triggers for the rows they touch and so lead to a full read. Callers pass the returned
// Mark to the next call.
Result<MessageDelta> Repo::MessagesSince(const std::string& session_key, const MessageMark& since) {
  auto s = db_->session();
  if (!s) return fail(errorf("读消息列表失败: %w", s.error()));
  // The triggers must be in place before the first mark is handed out, or later rewrites would go
  // uncounted. The flag is set after the script succeeds, so a failed attempt is repeated on the
  // next call; running the script twice is harmless because of IF NOT EXISTS.
  if (!watching_.load()) {
    if (auto r = s->exec_script(kWatchRewrites); !r) return fail(errorf("读消息列表失败: %w", r.error()));
    watching_.store(true);
  }
  // The counts and the rows are read under one hold of the connection, so no writer of this
  // process comes between them.
  MessageDelta out;
  auto read_count = [&](std::string_view sql, int64_t& into) -> Result<void> {
    auto st = s->query(sql, session_key);
    if (!st) return fail(errorf("读消息列表失败: %w", st.error()));
    auto row = st->step();
    if (!row) return fail(errorf("读消息列表失败: %w", row.error()));
    // A session gets a counter row with its first rewrite, so no row means 0.
    into = *row ? st->int64(0) : 0;
    return {};
  };
  {
    // SQLite changes this value when another connection commits to the file, not for commits of
    // this connection. It is read ahead of the rows on purpose: if another process commits in
    // between, the mark holds the older version and the next call reads everything again instead
    // of missing the change.
    auto st = s->query("PRAGMA data_version");
    if (!st) return fail(errorf("读消息列表失败: %w", st.error()));
    auto row = st->step();
    if (!row) return fail(errorf("读消息列表失败: %w", row.error()));
    out.Mark.DataVersion = *row ? st->int64(0) : 0;
  }
  if (auto r = read_count("SELECT count FROM temp.agent_message_rewrites WHERE session_key = ?", out.Mark.Rewrites); !r)
    return fail(r.error());
  // With a mark of version 3, 1 rewrite and LastSeq 8, unchanged values give after = 8 and the
  // rows from seq 9 on. If the count is now 2, Whole is true and after is 0, which takes in all
  // rows numbered by AppendMessage, since those start at 1. The test is for inequality, not for
  // growth, so a mark from another connection with a higher count also leads to a full read.
  out.Whole = since.DataVersion != out.Mark.DataVersion || since.Rewrites != out.Mark.Rewrites;
  const int64_t after = out.Whole ? 0 : since.LastSeq;
  auto st = s->query(
      sprintf("SELECT %s FROM agent_message WHERE session_key = ? AND seq > ? ORDER BY seq ASC", kMessageColumns),
      session_key, after);
  if (!st) return fail(errorf("读消息列表失败: %w", st.error()));
  auto rows = read_rows<Message>(*st, read_message, "解析消息失败: %w");
  if (!rows) return fail(rows.error());
  out.Messages = std::move(*rows);
  // With no new rows the old position is kept. After a full read that finds nothing it becomes 0,
  // so a message then appended with seq 1 is still picked up.
  out.Mark.LastSeq = out.Messages.empty() ? after : out.Messages.back().Seq;
  return out;
}

// Replaces the four given columns and leaves seq, role and the tool-call columns alone. The
// session's updated_at does not move, and an unknown id counts as success.
Result<void> Repo::UpdateMessage(int64_t id, const std::string& content, const std::string& reasoning,
                                 const std::string& usage_json, int64_t patch_revision) {
  auto n =
      db_->exec("UPDATE agent_message SET content = ?, reasoning = ?, usage_json = ?, patch_revision = ? WHERE id = ?",
                content, reasoning, usage_json, patch_revision, id);
  if (!n) return fail(errorf("更新消息失败: %w", n.error()));
  return {};
}

Result<int64_t> Repo::CountMessages(const std::string& session_key) {
  auto s = db_->session();
  if (!s) return fail(errorf("统计消息失败: %w", s.error()));
  auto st = s->query("SELECT COUNT(1) FROM agent_message WHERE session_key = ?", session_key);
  if (!st) return fail(errorf("统计消息失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("统计消息失败: %w", row.error()));
  // COUNT without GROUP BY yields exactly one row, so the row flag needs no test here.
  return st->int64(0);
}

// Keeps messages up to and including seq: with 5 messages and seq 3, numbers 4 and 5 go and the
// next append is 4 again. Because numbers are reused this way, MessagesSince cannot rely on
// LastSeq alone. Passing 0 clears the messages AppendMessage stored.
Result<void> Repo::TruncateAfter(const std::string& session_key, int64_t seq) {
  auto tx = db_->begin();
  if (!tx) return fail(errorf("开启事务失败: %w", tx.error()));
  // Must run before the messages are deleted, since the subquery finds the calls through those
  // rows. Calls with message_id 0 are linked to no message and stay.
  auto calls = tx->session().exec(
      "DELETE FROM agent_tool_call WHERE session_key = ? AND message_id IN "
      "(SELECT id FROM agent_message WHERE session_key = ? AND seq > ?)",
      session_key, session_key, seq);
  if (!calls) return fail(errorf("清理工具调用记录失败: %w", calls.error()));
  auto msgs = tx->session().exec("DELETE FROM agent_message WHERE session_key = ? AND seq > ?", session_key, seq);
  if (!msgs) return fail(errorf("截断消息失败: %w", msgs.error()));
  if (auto c = tx->commit(); !c) return fail(errorf("提交事务失败: %w", c.error()));
  return {};
}

// Copies the messages with seq up to last_seq under their old numbers, with new ids. The target
// should have no messages yet: the index on (session_key, seq) is not unique and would let numbers
// repeat. Tool-call records are not copied.
Result<void> Repo::CopyMessages(const std::string& from_key, const std::string& to_key, int64_t last_seq) {
  auto tx = db_->begin();
  if (!tx) return fail(errorf("开启事务失败: %w", tx.error()));
  // ORDER BY makes ids rise with seq and adds each row behind the ones before it. The insert
  // trigger therefore counts no rewrite when the target starts out empty.
  auto n = tx->session().exec(
      "INSERT INTO agent_message (session_key, seq, role, content, reasoning, tool_calls_json, tool_call_id, "
      "usage_json, patch_revision, created_at) SELECT ?, seq, role, content, reasoning, tool_calls_json, "
      "tool_call_id, usage_json, patch_revision, created_at FROM agent_message WHERE session_key = ? AND seq <= ? "
      "ORDER BY seq ASC",
      to_key, from_key, last_seq);
  if (!n) return fail(errorf("复制消息失败: %w", n.error()));
  if (auto c = tx->commit(); !c) return fail(errorf("提交事务失败: %w", c.error()));
  return {};
}

// Can be called again for the same call, for example once when it starts and once with its result:
// the unique index on (session_key, call_id) turns the second insert into an update. That update
// replaces result, error, approval status and duration; the tool name, arguments, message link and
// creation time stay as first stored. c.ID is not filled in.
Result<void> Repo::SaveToolCall(ToolCall& c) {
  if (c.CreatedAt == 0) c.CreatedAt = now_ms();
  auto n = db_->exec(
      "INSERT INTO agent_tool_call (session_key, call_id, message_id, tool_name, arguments_json, result_json, error, "
      "approval_status, duration_ms, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(session_key, call_id) DO UPDATE SET result_json = excluded.result_json, error = excluded.error, "
      "approval_status = excluded.approval_status, duration_ms = excluded.duration_ms",
      c.SessionKey, c.CallID, c.MessageID, c.ToolName, c.ArgumentsJSON, c.ResultJSON, c.Error, c.ApprovalStatus,
      c.DurationMs, c.CreatedAt);
  if (!n) return fail(errorf("写工具调用记录失败: %w", n.error()));
  return {};
}

Result<std::vector<ToolCall>> Repo::ListToolCalls(const std::string& session_key) {
  auto s = db_->session();
  if (!s) return fail(errorf("读工具调用列表失败: %w", s.error()));
  // Several calls can share one millisecond, so id settles their order.
  auto st = s->query(
      sprintf("SELECT %s FROM agent_tool_call WHERE session_key = ? ORDER BY created_at ASC, id ASC", kToolCallColumns),
      session_key);
  if (!st) return fail(errorf("读工具调用列表失败: %w", st.error()));
  return read_rows<ToolCall>(*st, read_tool_call, "解析工具调用失败: %w");
}

// --- Sessions ---

Result<void> Repo::CreateSession(Session& s) {
  // One reading of the clock serves both times, so a new session without a given CreatedAt starts
  // with equal values. UpdatedAt is overwritten even if the caller set it.
  const int64_t now = now_ms();
  if (s.CreatedAt == 0) s.CreatedAt = now;
  s.UpdatedAt = now;
  if (s.Status.empty()) s.Status = kSessionActive;
  if (s.ExecMode.empty()) s.ExecMode = kExecModeAuto;
  // An existing key is updated instead of rejected. Columns outside the SET list keep their stored
  // values, among them project_id, canvas_revision and created_at, so s may then differ from the
  // row.
  auto n = db_->exec(
      "INSERT INTO agent_session (session_key, project_id, title, model_id, model_format, reasoning_effort, "
      "support_reasoning, exec_mode, status, canvas_revision, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(session_key) DO UPDATE SET title = excluded.title, "
      "model_id = excluded.model_id, model_format = excluded.model_format, "
      "reasoning_effort = excluded.reasoning_effort, support_reasoning = excluded.support_reasoning, "
      "exec_mode = excluded.exec_mode, status = excluded.status, updated_at = excluded.updated_at",
      s.SessionKey, s.ProjectID, s.Title, s.ModelID, s.ModelFormat, s.ReasoningEffort, s.SupportReasoning ? 1 : 0,
      s.ExecMode, s.Status, s.CanvasRevision, s.CreatedAt, s.UpdatedAt);
  if (!n) return fail(errorf("创建会话失败: %w", n.error()));
  return {};
}

Result<std::optional<Session>> Repo::GetSession(const std::string& session_key) {
  auto s = db_->session();
  if (!s) return fail(errorf("读会话失败: %w", s.error()));
  auto st = s->query(std::string(kSessionSelect) + "WHERE s.session_key = ? AND s.deleted_at = 0", session_key);
  if (!st) return fail(errorf("读会话失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("读会话失败: %w", row.error()));
  // An unknown or deleted session is a success with an empty optional; errors are left for
  // database failures.
  if (!*row) return std::optional<Session>();
  return std::optional<Session>(read_session(*st));
}

Result<std::vector<Session>> Repo::ListSessions(int64_t project_id) {
  auto s = db_->session();
  if (!s) return fail(errorf("读会话列表失败: %w", s.error()));
  // Most recently updated first. The filter and the sort match the columns of
  // idx_agent_session_project in order.
  auto st =
      s->query(std::string(kSessionSelect) + "WHERE s.project_id = ? AND s.deleted_at = 0 ORDER BY s.updated_at DESC",
               project_id);
  if (!st) return fail(errorf("读会话列表失败: %w", st.error()));
  return read_rows<Session>(*st, read_session, "解析会话失败: %w");
}

// The clause becomes part of the SQL text, so it must be a fixed string with exactly one
// placeholder. "title = ?" gives "SET title = ?, updated_at = ? WHERE session_key = ?", which the
// arguments fill in that order: value, time, key.
Result<void> Repo::updateSession(const std::string& session_key, const char* clause, const std::string& value) {
  auto n = db_->exec(sprintf("UPDATE agent_session SET %s, updated_at = ? WHERE session_key = ?", clause), value,
                     now_ms(), session_key);
  if (!n) return fail(errorf("更新会话失败: %w", n.error()));
  return {};
}

Result<void> Repo::UpdateSessionTitle(const std::string& session_key, const std::string& title) {
  return updateSession(session_key, "title = ?", title);
}

Result<void> Repo::UpdateSessionReasoningEffort(const std::string& session_key, const std::string& effort) {
  return updateSession(session_key, "reasoning_effort = ?", effort);
}

// Stores the mode as given; NormalizeExecMode and ValidExecMode are not applied here.
Result<void> Repo::UpdateSessionExecMode(const std::string& session_key, const std::string& exec_mode) {
  return updateSession(session_key, "exec_mode = ?", exec_mode);
}

// The status alone does not hide a session: GetSession and ListSessions filter on deleted_at,
// which DeleteSession sets.
Result<void> Repo::UpdateSessionStatus(const std::string& session_key, const std::string& status) {
  return updateSession(session_key, "status = ?", status);
}

// Saving the state also counts as activity and moves the session up in the list.
Result<void> Repo::SaveSessionState(const std::string& session_key, const std::string& state_json) {
  return updateSession(session_key, "session_state_json = ?", state_json);
}

// Writes the three model columns in one statement, so no reader sees a new model id with the old
// format. The shared helper takes a single value and cannot do this.
Result<void> Repo::UpdateSessionModel(const std::string& session_key, int64_t model_id, const std::string& model_format,
                                      bool support_reasoning) {
  auto n = db_->exec(
      "UPDATE agent_session SET model_id = ?, model_format = ?, support_reasoning = ?, updated_at = ? "
      "WHERE session_key = ?",
      model_id, model_format, support_reasoning ? 1 : 0, now_ms(), session_key);
  if (!n) return fail(errorf("更新会话模型失败: %w", n.error()));
  return {};
}

// Returns an empty string both for an unknown session and for one whose state was never saved.
// There is no deleted_at filter, so the state of a deleted session can still be read.
Result<std::string> Repo::LoadSessionState(const std::string& session_key) {
  auto s = db_->session();
  if (!s) return fail(errorf("读会话状态失败: %w", s.error()));
  auto st = s->query("SELECT session_state_json FROM agent_session WHERE session_key = ?", session_key);
  if (!st) return fail(errorf("读会话状态失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("读会话状态失败: %w", row.error()));
  if (!*row) return std::string();
  return st->text(0);
}

// Marks the row and removes nothing: messages, tool calls and saved state stay in the database.
// Setting deleted_at is what takes the session out of the reads.
Result<void> Repo::DeleteSession(const std::string& session_key) {
  const int64_t now = now_ms();
  auto n = db_->exec("UPDATE agent_session SET status = ?, deleted_at = ?, updated_at = ? WHERE session_key = ?",
                     kSessionDeleted, now, now, session_key);
  if (!n) return fail(errorf("删除会话失败: %w", n.error()));
  return {};
}

// Covers the running sessions of every project, so it belongs at a time when no run is active; a
// live run would be marked too. updated_at is left alone, which keeps the list order.
Result<void> Repo::MarkRunningInterrupted() {
  auto n = db_->exec("UPDATE agent_session SET status = ? WHERE status = ? AND deleted_at = 0", kSessionInterrupted,
                     kSessionRunning);
  if (!n) return fail(errorf("标记中断会话失败: %w", n.error()));
  return {};
}

}  // namespace corvanta::history
