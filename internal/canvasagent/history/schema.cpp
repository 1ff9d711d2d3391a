/*
 * Runs one repeatable DDL script and then a list of column migrations on the same database
 * session. The script adds absent tables and indexes but cannot alter a table that exists, so a
 * column change needs a migration entry as well as an edit of the script. Whether an entry runs is
 * decided from the table's present columns, not from a stored version number. The first failure
 * ends the run and is returned to the caller.
 */
#include "internal/canvasagent/history/schema.h"

#include "base/gofmt.h"
#include "internal/store/sqlite.h"

namespace corvanta::history {

namespace {

// An index here may name only columns that older tables already have: this script runs before the
// migrations, so an index on a column that a migration adds would fail on an older database. The
// columns that ColumnMigrations adds appear here with the same type and default, so new and
// migrated tables agree on them.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS canvas (
  id TEXT NOT NULL PRIMARY KEY,
  project_id INTEGER NOT NULL DEFAULT 0,
  schema_version INTEGER NOT NULL DEFAULT 1,
  revision INTEGER NOT NULL DEFAULT 0,
  snapshot_json TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS canvas_revision (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  canvas_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  parent_revision INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT 'patch',
  ops_json TEXT NOT NULL DEFAULT '',
  snapshot_json TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT '',
  session_key TEXT NOT NULL DEFAULT '',
  call_id TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_canvas_revision_canvas ON canvas_revision(canvas_id, revision);
CREATE INDEX IF NOT EXISTS idx_canvas_revision_kind ON canvas_revision(canvas_id, kind, revision);
CREATE TABLE IF NOT EXISTS agent_session (
  session_key TEXT NOT NULL PRIMARY KEY,
  project_id INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  model_id INTEGER NOT NULL DEFAULT 0,
  model_format TEXT NOT NULL DEFAULT '',
  reasoning_effort TEXT NOT NULL DEFAULT '',
  support_reasoning INTEGER NOT NULL DEFAULT 0,
  exec_mode TEXT NOT NULL DEFAULT 'auto',
  status TEXT NOT NULL DEFAULT 'active',
  canvas_revision INTEGER NOT NULL DEFAULT 0,
  session_state_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_agent_session_project ON agent_session(project_id, deleted_at, updated_at);
CREATE TABLE IF NOT EXISTS agent_message (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_key TEXT NOT NULL,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  reasoning TEXT NOT NULL DEFAULT '',
  tool_calls_json TEXT NOT NULL DEFAULT '',
  tool_call_id TEXT NOT NULL DEFAULT '',
  usage_json TEXT NOT NULL DEFAULT '',
  patch_revision INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_message_session ON agent_message(session_key, seq);
CREATE TABLE IF NOT EXISTS agent_tool_call (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_key TEXT NOT NULL,
  call_id TEXT NOT NULL,
  message_id INTEGER NOT NULL DEFAULT 0,
  tool_name TEXT NOT NULL,
  arguments_json TEXT NOT NULL DEFAULT '',
  result_json TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  approval_status TEXT NOT NULL DEFAULT 'auto',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_tool_call_session ON agent_tool_call(session_key, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_tool_call_callid ON agent_tool_call(session_key, call_id);
CREATE TABLE IF NOT EXISTS canvas_node_task (
  canvas_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  task_id INTEGER NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (canvas_id, node_id, task_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_canvas_node_task_task ON canvas_node_task(kind, task_id, seq);
)sql";

// The table-valued form of table_info lets the table name be a bound parameter. An unknown table
// gives a count of 0, the same as an unknown column.
Result<bool> column_present(store::Session& s, const std::string& table, const std::string& column) {
  auto st = s.query("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row && st->int64(0) > 0;
}

Result<void> migrate(store::Session& s) {
  for (const auto& m : ColumnMigrations()) {
    auto present = column_present(s, m.table, m.column);
    if (!present) return fail(errorf("查询 %s 表结构失败: %w", m.table, present.error()));
    // For reasoning_effort run_if_present is false: an absent column (false == false) is added, a
    // present one is skipped. For episode_id it is true, so the drop runs while the column is
    // still there. Either way the statement flips the column's presence, which makes the next run
    // skip it.
    if (*present != m.run_if_present) continue;
    if (auto r = s.exec_script(m.sql); !r) return fail(errorf("迁移 %s.%s 失败: %w", m.table, m.column, r.error()));
  }
  return {};
}

}  // namespace

// SQLite refuses to drop a column that an index uses, hence the DROP INDEX ahead of each DROP
// COLUMN. It accepts a new NOT NULL column only with a non-null default, which existing rows then
// take.
const std::vector<ColumnMigration>& ColumnMigrations() {
  static const std::vector<ColumnMigration> list = {
      {"agent_session", "reasoning_effort", false,
       "ALTER TABLE agent_session ADD COLUMN reasoning_effort TEXT NOT NULL DEFAULT ''"},
      {"agent_session", "support_reasoning", false,
       "ALTER TABLE agent_session ADD COLUMN support_reasoning INTEGER NOT NULL DEFAULT 0"},
      {"agent_session", "exec_mode", false,
       "ALTER TABLE agent_session ADD COLUMN exec_mode TEXT NOT NULL DEFAULT 'auto'"},
      {"canvas", "episode_id", true,
       "DROP INDEX IF EXISTS idx_canvas_episode;\n    ALTER TABLE canvas DROP COLUMN episode_id"},
      {"agent_session", "episode_id", true,
       "DROP INDEX IF EXISTS idx_agent_session_episode;\n    ALTER TABLE agent_session DROP COLUMN episode_id"},
  };
  return list;
}

Result<void> EnsureSchema(const std::shared_ptr<store::Conn>& db) {
  if (!db) return fail("数据库句柄为空");
  auto s = db->session();
  if (!s) return fail(errorf("初始化画布 Agent 表失败: %w", s.error()));
  if (auto r = s->exec_script(kSchema); !r) return fail(errorf("初始化画布 Agent 表失败: %w", r.error()));
  // The tables must exist by now: on an empty database an entry with run_if_present false would
  // otherwise find no column and run ALTER TABLE on a missing table.
  return migrate(*s);
}

}  // namespace corvanta::history
