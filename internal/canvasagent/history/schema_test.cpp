/*
 * Checks the schema setup against real SQLite files: a new database, one with an older layout, and
 * input that must fail. Each test opens its own database through Fixture, so no stored state
 * passes between tests. Results are mostly read back from SQLite's own catalogue and compared as
 * lists of strings.
 */
#include "internal/canvasagent/history/schema.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "internal/store/db.h"

namespace corvanta::history {
namespace {

struct Fixture {
  // Declared before db and so destroyed after it: the fixture lets go of the database before the
  // directory that holds its file.
  testkit::TempDir dir{"assistant_schema"};
  std::shared_ptr<store::DB> db;
  Fixture() {
    auto d = store::DB::Open((dir.path() / "app.db").string());
    EXPECT_TRUE(d) << d.error().what();
    db = *d;
  }
  // One text per row, the columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    auto s = db->SQL()->session();
    auto st = s->query(sql);
    EXPECT_TRUE(st) << st.error().what();
    std::vector<std::string> out;
    while (*st->step()) out.push_back(st->text(0));
    return out;
  }
};

TEST(AssistantSchema, FreshDatabaseGetsTheTablesAndIndexesAndASecondRunChangesNothing) {
  Fixture f;
  ASSERT_TRUE(EnsureSchema(f.db->SQL()));
  // sqlite_sequence is SQLite's own table, created because of the AUTOINCREMENT columns;
  // asset_cache is not one of the assistant's tables.
  const std::string tables =
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('asset_cache', 'sqlite_sequence') "
      "ORDER BY name";
  // The name pattern leaves out the sqlite_autoindex_ entries that SQLite makes for TEXT primary
  // keys.
  const std::string indexes =
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' AND tbl_name != 'asset_cache' "
      "ORDER BY name";
  const std::vector<std::string> want_tables = {"agent_message", "agent_session",    "agent_tool_call",
                                                "canvas",        "canvas_node_task", "canvas_revision"};
  const std::vector<std::string> want_indexes = {"idx_agent_message_session",  "idx_agent_session_project",
                                                 "idx_agent_tool_call_callid", "idx_agent_tool_call_session",
                                                 "idx_canvas_node_task_task",  "idx_canvas_revision_canvas",
                                                 "idx_canvas_revision_kind"};
  EXPECT_EQ(f.rows(tables), want_tables);
  EXPECT_EQ(f.rows(indexes), want_indexes);
  // Automatic indexes have a NULL sql, so the filter keeps the objects that have a CREATE text.
  // Comparing that text would also reveal a column added or dropped by the second run.
  auto layout = f.rows("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
  ASSERT_TRUE(EnsureSchema(f.db->SQL()));
  EXPECT_EQ(f.rows("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"), layout);

  // The tool-call id is unique within a session.
  const char* insert =
      "INSERT INTO agent_tool_call (session_key, call_id, tool_name, created_at) VALUES ('s', 'c1', 't', 1)";
  ASSERT_TRUE(f.db->SQL()->exec(insert));
  // The row id is generated afresh, so only the pair (session_key, call_id) can collide.
  auto dup = f.db->SQL()->exec(insert);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().what().find("UNIQUE"), std::string::npos) << dup.error().what();
}

TEST(AssistantSchema, OlderLayoutsAreMigrated) {
  Fixture f;
  // agent_session lacks the three added columns, and both tables still carry episode_id. Only
  // canvas has its episode index, so DROP INDEX IF EXISTS is tried with and without an index to
  // drop. The inserted row is there to receive the new defaults.
  ASSERT_TRUE(f.db->SQL()->exec_script(R"sql(
    CREATE TABLE agent_session (session_key TEXT NOT NULL PRIMARY KEY, project_id INTEGER NOT NULL DEFAULT 0,
      title TEXT NOT NULL DEFAULT '', model_id INTEGER NOT NULL DEFAULT 0, model_format TEXT NOT NULL DEFAULT '',
      status TEXT NOT NULL DEFAULT 'active', canvas_revision INTEGER NOT NULL DEFAULT 0,
      session_state_json TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
      deleted_at INTEGER NOT NULL DEFAULT 0, episode_id INTEGER NOT NULL DEFAULT 0);
    INSERT INTO agent_session (session_key, created_at, updated_at) VALUES ('7:aaaaaaaaaaaa', 1, 1);
    CREATE TABLE canvas (id TEXT NOT NULL PRIMARY KEY, project_id INTEGER NOT NULL DEFAULT 0,
      episode_id INTEGER NOT NULL DEFAULT 0, schema_version INTEGER NOT NULL DEFAULT 1,
      revision INTEGER NOT NULL DEFAULT 0, snapshot_json TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL);
    CREATE INDEX idx_canvas_episode ON canvas(episode_id);
  )sql"));
  ASSERT_TRUE(EnsureSchema(f.db->SQL()));
  // An empty effort, 0 and auto joined by bars give "|0|auto".
  EXPECT_EQ(f.rows("SELECT reasoning_effort || '|' || support_reasoning || '|' || exec_mode FROM agent_session"),
            std::vector<std::string>{"|0|auto"});
  EXPECT_TRUE(f.rows("SELECT name FROM pragma_table_info('canvas') WHERE name = 'episode_id'").empty());
  EXPECT_TRUE(f.rows("SELECT name FROM pragma_table_info('agent_session') WHERE name = 'episode_id'").empty());
  EXPECT_TRUE(f.rows("SELECT name FROM sqlite_master WHERE name = 'idx_canvas_episode'").empty());
}

TEST(AssistantSchema, Failures) {
  auto none = EnsureSchema(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "数据库句柄为空");

  Fixture f;
  // A view in the way of a table makes the schema text fail.
  ASSERT_TRUE(f.db->SQL()->exec_script("CREATE VIEW canvas_revision AS SELECT 1 AS x"));
  // CREATE TABLE IF NOT EXISTS accepts a view of the same name; the failure comes from the CREATE
  // INDEX that follows, as a view cannot be indexed.
  auto r = EnsureSchema(f.db->SQL());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("初始化画布 Agent 表失败: ")) << r.error().what();
}

}  // namespace
}  // namespace corvanta::history
