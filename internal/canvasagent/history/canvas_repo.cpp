/*
 * Stores canvas documents, their revision history and the links from nodes to generation tasks.
 * The canvas table holds the current document; canvas_revision holds patch rows with operations
 * and snapshot rows with a whole document, from which a past state is rebuilt by replaying patches
 * onto the nearest snapshot. Methods take a session from the shared connection, or a transaction
 * where a revision row and the canvas row must change together. Database failures come back
 * wrapped in a message that names the operation.
 */
#include <chrono>
#include <string_view>

#include "base/gofmt.h"
#include "base/timefmt.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/store/sqlite.h"

namespace corvanta::history {

namespace {

// Inserts a revision row whose snapshot text is `snapshot_json`, bound without a copy: a
// snapshot runs to megabytes.
Result<void> insert_revision(store::Session& s, const canvas::Revision& r, std::string_view snapshot_json) {
  // Parameters count from 1: bind_all fills 1 to 5, the snapshot is 6 and the rest follow as 7 to
  // 11. A change to the column list has to move these numbers too.
  auto st = s.prepare(
      "INSERT INTO canvas_revision (canvas_id, revision, parent_revision, kind, ops_json, snapshot_json, origin, "
      "session_key, call_id, label, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return fail(errorf("写画布修订失败: %w", st.error()));
  auto bound = st->bind_all(r.CanvasID, r.Rev, r.ParentRevision, r.Kind, r.OpsJSON);
  // The statement only borrows this text, so it must stay alive until exec has run. Each later
  // bind is skipped once one has failed, which keeps the first error for the check below.
  if (bound) bound = st->bind_borrowed(6, snapshot_json);
  if (bound) bound = st->bind(7, r.Origin);
  if (bound) bound = st->bind(8, r.SessionKey);
  if (bound) bound = st->bind(9, r.CallID);
  if (bound) bound = st->bind(10, r.Label);
  if (bound) bound = st->bind(11, r.CreatedAt);
  if (!bound) return fail(errorf("写画布修订失败: %w", bound.error()));
  if (auto n = st->exec(); !n) return fail(errorf("写画布修订失败: %w", n.error()));
  return {};
}

// For rows that carry their own snapshot text. The overload above ignores r.SnapshotJSON and
// stores the text it is handed.
Result<void> insert_revision(store::Session& s, const canvas::Revision& r) {
  return insert_revision(s, r, r.SnapshotJSON);
}

// Inserts or replaces the canvas row; `json` (the whole document) is bound without a copy. An
// existing row is updated in place first: an insert that turns into an update builds the
// megabytes of the row twice.
Result<void> upsert_canvas(store::Session& s, const canvas::Canvas& c, std::string_view json) {
  {
    auto st = s.prepare(
        "UPDATE canvas SET project_id = ?, schema_version = ?, revision = ?, snapshot_json = ?, updated_at = ? "
        "WHERE id = ?");
    if (!st) return fail(errorf("保存画布失败: %w", st.error()));
    auto bound = st->bind_all(c.ProjectID, c.SchemaVersion, c.Revision);
    if (bound) bound = st->bind_borrowed(4, json);
    if (bound) bound = st->bind(5, timefmt::unix_millis(std::chrono::system_clock::now()));
    if (bound) bound = st->bind(6, c.CanvasID);
    if (!bound) return fail(errorf("保存画布失败: %w", bound.error()));
    auto n = st->exec();
    if (!n) return fail(errorf("保存画布失败: %w", n.error()));
    // SQLite counts a matched row as changed even when its values stay the same, so zero means
    // that no row has this id and the insert is needed.
    if (*n > 0) return {};
  }
  // The conflict clause still matters after the failed update: without a surrounding transaction
  // another connection can add the row between the two statements.
  auto st = s.prepare(
      "INSERT INTO canvas (id, project_id, schema_version, revision, snapshot_json, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET project_id = excluded.project_id, "
      "schema_version = excluded.schema_version, revision = excluded.revision, "
      "snapshot_json = excluded.snapshot_json, updated_at = excluded.updated_at");
  if (!st) return fail(errorf("保存画布失败: %w", st.error()));
  // The id is the first parameter here but the last in the update, so the document is number 5
  // instead of 4.
  auto bound = st->bind_all(c.CanvasID, c.ProjectID, c.SchemaVersion, c.Revision);
  if (bound) bound = st->bind_borrowed(5, json);
  if (bound) bound = st->bind(6, timefmt::unix_millis(std::chrono::system_clock::now()));
  if (!bound) return fail(errorf("保存画布失败: %w", bound.error()));
  if (auto n = st->exec(); !n) return fail(errorf("保存画布失败: %w", n.error()));
  return {};
}

// A blank canvas owned by the project of the canvas row (0 without a row).
Result<canvas::Canvas> canvasMeta(store::Session& s, const std::string& canvas_id) {
  // A missing row is not an error, so the history of a canvas without a current document can still
  // be rebuilt, with project 0.
  auto st = s.query("SELECT project_id FROM canvas WHERE id = ?", canvas_id);
  if (!st) return fail(errorf("读画布归属失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("读画布归属失败: %w", row.error()));
  return canvas::NewCanvas(canvas_id, *row ? st->int64(0) : 0);
}

// The starting point of a replay: a document and the revision it stands at. With a blank canvas
// the revision stays 0, so patches from 1 on apply. The canvas is unset when the chosen snapshot
// has an empty text.
struct Base {
  std::optional<canvas::Canvas> canvas;
  int64_t revision = 0;
};

// The newest snapshot at or below `revision`, or the blank canvas at 0 without one.
Result<Base> nearestSnapshot(store::Session& s, const std::string& canvas_id, int64_t revision) {
  Base b;
  {
    // When several snapshots share a revision, the one with the highest id wins.
    auto st = s.query(
        "SELECT revision, snapshot_json FROM canvas_revision WHERE canvas_id = ? AND kind = 'snapshot' "
        "AND revision <= ? ORDER BY revision DESC, id DESC LIMIT 1",
        canvas_id, revision);
    if (!st) return fail(errorf("读画布快照失败: %w", st.error()));
    auto row = st->step();
    if (!row) return fail(errorf("读画布快照失败: %w", row.error()));
    if (*row) {
      b.revision = st->int64(0);
      // An empty text decodes to no canvas without an error. It is returned like that and no older
      // snapshot is tried; RestoreRevision turns it into a failure.
      auto c = canvas::UnmarshalCanvas(st->text(1));
      if (!c) return fail(c.error());
      b.canvas = std::move(*c);
      return b;
    }
  }
  auto blank = canvasMeta(s, canvas_id);
  if (!blank) return fail(blank.error());
  b.canvas = std::move(*blank);
  return b;
}

}  // namespace

Repo::Repo(std::shared_ptr<store::Conn> db) : db_(std::move(db)) {}

Result<std::optional<canvas::Canvas>> Repo::LoadCanvas(const std::string& canvas_id) {
  auto s = db_->session();
  if (!s) return fail(errorf("读画布失败: %w", s.error()));
  auto st = s->query("SELECT snapshot_json FROM canvas WHERE id = ?", canvas_id);
  if (!st) return fail(errorf("读画布失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("读画布失败: %w", row.error()));
  if (!*row) return std::optional<canvas::Canvas>();
  return canvas::UnmarshalCanvas(st->text(0));
}

Result<void> Repo::SaveCanvas(const canvas::Canvas& c) {
  // Serializing comes first, so a document that cannot be written, such as one with a NaN
  // position, fails before any row is touched and without holding the shared connection.
  auto json = canvas::MarshalCanvas(c);
  if (!json) return fail(json.error());
  auto s = db_->session();
  if (!s) return fail(errorf("保存画布失败: %w", s.error()));
  return upsert_canvas(*s, c, *json);
}

// Leaves the canvas row alone. A revision that must appear together with its document goes through
// CommitPatch or CommitHead.
Result<void> Repo::AppendRevision(const canvas::Revision& rev) {
  auto s = db_->session();
  if (!s) return fail(errorf("写画布修订失败: %w", s.error()));
  return insert_revision(*s, rev);
}

// The id, project and revision columns come from c but the document from canvas_json, so the
// caller must pass the serialized text of that same canvas, and keep it alive for the whole call.
Result<void> Repo::CommitPatch(const canvas::Revision& patch_row, const canvas::Canvas& c, std::string_view canvas_json,
                               bool snapshot) {
  auto tx = db_->begin();
  if (!tx) return fail(errorf("写画布修订失败: %w", tx.error()));
  // Dropping the transaction on any failure below rolls every row back.
  if (auto r = insert_revision(tx->session(), patch_row); !r) return r;
  // Every write goes through the transaction's own session, which is what makes the rows succeed
  // or fail as one.
  if (auto r = upsert_canvas(tx->session(), c, canvas_json); !r) return r;
  if (snapshot) {
    // The snapshot holds the same text as the canvas row, bound from the same string.
    canvas::Revision snap;
    // A snapshot changes nothing, so its parent is its own revision: patch 4 to 5 is followed by
    // snapshot 5 to 5. A later restore of 5 starts from the snapshot and replays only patches
    // above 5, so patch 5 is not applied twice. Inserted after the patch row, it also sorts ahead
    // of it in the newest-first list.
    snap.CanvasID = c.CanvasID;
    snap.Rev = c.Revision;
    snap.ParentRevision = c.Revision;
    snap.Kind = canvas::kRevisionSnapshot;
    snap.CreatedAt = patch_row.CreatedAt;
    if (auto r = insert_revision(tx->session(), snap, canvas_json); !r) return r;
  }
  if (auto r = tx->commit(); !r) return fail(errorf("写画布修订失败: %w", r.error()));
  return {};
}

// Works like CommitPatch without a snapshot of its own, but serializes c itself, before the
// transaction begins. A snapshot text already in `row` is stored with it.
Result<void> Repo::CommitHead(const canvas::Revision& row, const canvas::Canvas& c) {
  auto json = canvas::MarshalCanvas(c);
  if (!json) return fail(json.error());
  auto tx = db_->begin();
  if (!tx) return fail(errorf("写画布修订失败: %w", tx.error()));
  if (auto r = insert_revision(tx->session(), row); !r) return r;
  if (auto r = upsert_canvas(tx->session(), c, *json); !r) return r;
  if (auto r = tx->commit(); !r) return fail(errorf("写画布修订失败: %w", r.error()));
  return {};
}

Result<bool> Repo::UserPatchMentions(const std::string& text) {
  // The operations are stored as JSON text, so the needle is the whole string as JSON writes it.
  if (text.empty()) return false;
  // The quotes are part of the needle: a.png is searched as "a.png" with its quotes, so a stored
  // "xa.png" does not match. This relies on the operations being written with the same escaping.
  auto needle = json::marshal(text);
  if (!needle) return false;
  auto s = db_->session();
  if (!s) return fail(errorf("查询画布修订失败: %w", s.error()));
  auto st = s->query(
      "SELECT 1 FROM canvas_revision WHERE kind = 'patch' AND origin = 'user' AND instr(ops_json, ?) > 0 LIMIT 1",
      *needle);
  if (!st) return fail(errorf("查询画布修订失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("查询画布修订失败: %w", row.error()));
  return *row;
}

// The inner select finds candidate patches by text, json_each then yields one row per operation,
// and json_extract tests its type, local mark and path. The raw path is bound twice because
// extracted values are already unescaped. JSON true extracts as 1, and IS makes a missing mark
// false instead of null. The json_valid test is there because json_each raises an error on
// malformed text.
Result<bool> Repo::AgentPlacedLocalFile(const std::string& path) {
  if (path.empty()) return false;
  // A text hit alone proves little: a patch whose update_node operation sets the path as "url"
  // also contains it, and is dropped only by the add_node test.
  auto needle = json::marshal(path);
  if (!needle) return false;
  auto s = db_->session();
  if (!s) return fail(errorf("查询画布修订失败: %w", s.error()));
  // The text search narrows the rows before their operations are decoded.
  auto st = s->query(
      "SELECT 1 FROM (SELECT ops_json FROM canvas_revision WHERE kind = 'patch' AND origin = 'agent' "
      "AND call_id <> '' AND instr(ops_json, ?) > 0 AND json_valid(ops_json)) r, json_each(r.ops_json) o "
      "WHERE json_extract(o.value, '$.type') = 'add_node' "
      "AND json_extract(o.value, '$.node.data.local_source') IS 1 "
      "AND (json_extract(o.value, '$.node.data.url') = ? OR json_extract(o.value, '$.node.data.local_path') = ?) "
      "LIMIT 1",
      *needle, path, path);
  if (!st) return fail(errorf("查询画布修订失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("查询画布修订失败: %w", row.error()));
  return *row;
}

Result<std::vector<RevisionBrief>> Repo::ListRevisions(const std::string& canvas_id, int limit) {
  if (limit <= 0) limit = 100;
  auto s = db_->session();
  if (!s) return fail(errorf("读画布修订列表失败: %w", s.error()));
  // snapshot_json is left out because it can be megabytes; ops_json is read just to count its
  // operations.
  auto st = s->query(
      "SELECT revision, parent_revision, kind, ops_json, origin, session_key, label, created_at "
      "FROM canvas_revision WHERE canvas_id = ? ORDER BY revision DESC, id DESC LIMIT ?",
      canvas_id, limit);
  if (!st) return fail(errorf("读画布修订列表失败: %w", st.error()));
  std::vector<RevisionBrief> out;
  for (;;) {
    auto row = st->step();
    // A row that fails to read discards the whole list, unlike operations that fail to decode,
    // which only leave that row's count at 0.
    if (!row) return fail(errorf("解析画布修订失败: %w", row.error()));
    if (!*row) break;
    RevisionBrief b;
    b.Revision = st->int64(0);
    b.ParentRevision = st->int64(1);
    b.Kind = st->text(2);
    // A list that no longer decodes counts as no operations.
    if (auto ops = canvas::UnmarshalOps(st->text(3))) b.OpCount = static_cast<int>(ops->size());
    b.Origin = st->text(4);
    b.SessionKey = st->text(5);
    b.Label = st->text(6);
    b.CreatedAt = st->int64(7);
    out.push_back(std::move(b));
  }
  return out;
}

// With patches 1 to 5 and a snapshot at 3, asking for 5 loads the snapshot and replays 4 and 5.
// Asking for 2 starts from a blank canvas and replays 1 and 2.
Result<canvas::Canvas> Repo::RestoreRevision(const std::string& canvas_id, int64_t revision) {
  auto s = db_->session();
  if (!s) return fail(errorf("读画布快照失败: %w", s.error()));
  auto base = nearestSnapshot(*s, canvas_id, revision);
  if (!base) return fail(base.error());
  if (!base->canvas) return fail(sprintf("修订 %d 无可用快照，无法恢复", revision));
  canvas::Canvas c = std::move(*base->canvas);
  // The lower bound is exclusive because the base already contains its own revision. Replay
  // changes c in place and each patch builds on the ones before, so the ascending order is
  // essential.
  auto st = s->query(
      "SELECT revision, ops_json, origin, session_key FROM canvas_revision WHERE canvas_id = ? AND kind = 'patch' "
      "AND revision > ? AND revision <= ? ORDER BY revision ASC, id ASC",
      canvas_id, base->revision, revision);
  if (!st) return fail(errorf("读回放补丁失败: %w", st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return fail(errorf("解析回放补丁失败: %w", row.error()));
    if (!*row) break;
    const int64_t rev = st->int64(0);
    auto ops = canvas::UnmarshalOps(st->text(1));
    if (!ops) return fail(ops.error());
    // The row's origin and session key go along with the operations: a node added by an agent
    // patch comes back with Origin "agent" even if the stored operation names none.
    if (auto r = canvas::Replay(c, *ops, st->text(2), st->text(3)); !r)
      return fail(errorf("重放修订 %d 失败: %w", rev, r.error()));
    // Takes the revision of the patch just applied, not the requested one. Asking for 9 when the
    // newest patch is 5 returns a canvas at 5.
    c.Revision = rev;
  }
  return c;
}

Result<std::map<std::string, int64_t>> Repo::ListCanvasIDs() {
  auto s = db_->session();
  if (!s) return fail(errorf("列画布失败: %w", s.error()));
  auto st = s->query("SELECT id, project_id FROM canvas");
  if (!st) return fail(errorf("列画布失败: %w", st.error()));
  std::map<std::string, int64_t> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(errorf("遍历画布记录失败: %w", row.error()));
    if (!*row) break;
    out[st->text(0)] = st->int64(1);
  }
  return out;
}

Result<void> Repo::SaveNodeTask(const std::string& canvas_id, const std::string& node_id, int64_t task_id, int seq,
                                const std::string& kind, const std::string& status) {
  auto s = db_->session();
  if (!s) return fail(errorf("保存节点任务映射失败: %w", s.error()));
  // The conflict key is canvas, node, task and seq. Kind and created_at keep their first values:
  // saving "image", "queued" and then "video", "running" leaves "image" with "running".
  auto n = s->exec(
      "INSERT INTO canvas_node_task (canvas_id, node_id, task_id, seq, kind, status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(canvas_id, node_id, task_id, seq) DO UPDATE SET status = "
      "excluded.status",
      canvas_id, node_id, task_id, seq, kind, status, timefmt::unix_millis(std::chrono::system_clock::now()));
  if (!n) return fail(errorf("保存节点任务映射失败: %w", n.error()));
  return {};
}

// The kind must be the one first recorded, since SaveNodeTask does not change it later. The query
// sets no order, so when several nodes recorded the same result, which of them is returned is
// unspecified.
Result<std::pair<std::string, std::string>> Repo::FindNodeByTask(const std::string& kind, int64_t task_id, int seq) {
  auto s = db_->session();
  if (!s) return fail(errorf("反查节点任务失败: %w", s.error()));
  auto st =
      s->query("SELECT canvas_id, node_id FROM canvas_node_task WHERE kind = ? AND task_id = ? AND seq = ? LIMIT 1",
               kind, task_id, seq);
  if (!st) return fail(errorf("反查节点任务失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("反查节点任务失败: %w", row.error()));
  if (!*row) return std::pair<std::string, std::string>();
  return std::pair{st->text(0), st->text(1)};
}

}  // namespace corvanta::history
