#include "internal/store/db.h"

#include <sys/stat.h>

#include "base/gofmt.h"

namespace corvanta::store {

const char* const kAssetCacheSchema = R"sql(
CREATE TABLE IF NOT EXISTS asset_cache (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  task_id INTEGER NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  remote_url TEXT NOT NULL DEFAULT '',
  local_path TEXT NOT NULL DEFAULT '',
  checksum TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'remote_only',
  error_msg TEXT NOT NULL DEFAULT '',
  rule TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(kind, task_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_asset_cache_status ON asset_cache(kind, status);
CREATE INDEX IF NOT EXISTS idx_asset_cache_created ON asset_cache(kind, created_at DESC);
)sql";

std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

Result<bool> HasColumn(Session& s, const std::string& table, const std::string& column) {
  auto st = s.query("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column);
  if (!st) return fail(errorf("查询表结构失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("查询表结构失败: %w", row.error()));
  return *row && st->int64(0) > 0;
}

Result<void> ApplyColumnMigrations(Session& s, const std::vector<ColumnMigration>& list) {
  for (const auto& m : list) {
    auto has = HasColumn(s, m.table, m.column);
    if (!has) return fail(has.error());
    if (*has || m.statement.empty()) continue;
    if (auto r = s.exec_script(m.statement); !r)
      return fail(errorf("迁移 %s.%s 失败: %w", m.table, m.column, r.error()));
  }
  return {};
}

Result<void> DB::migrate(Session& s) {
  // A table from before the rule column gains it with '' in every row.
  if (auto r = ApplyColumnMigrations(
          s, {{"asset_cache", "rule", "ALTER TABLE asset_cache ADD COLUMN rule TEXT NOT NULL DEFAULT ''"}});
      !r)
    return r;
  // A table without an id column cannot be brought forward: it is made again, empty.
  auto has_id = HasColumn(s, "asset_cache", "id");
  if (!has_id) return fail(has_id.error());
  if (!*has_id) {
    if (auto r = s.exec_script("DROP TABLE IF EXISTS asset_cache"); !r)
      return fail(errorf("删除旧表失败: %w", r.error()));
    if (auto r = s.exec_script(kAssetCacheSchema); !r) return fail(errorf("重建表失败: %w", r.error()));
  }
  return {};
}

namespace {

// Sizes the page cache and the log's checkpoint interval to the file's page size, which an
// older file may have made smaller.
Result<void> tune_log(Session& s) {
  int64_t page = 4096;
  {
    auto st = s.query("PRAGMA page_size");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row && st->int64(0) > 0) page = st->int64(0);
  }
  // A whole canvas row and the one it replaces stay in the cache, so a patch neither spills
  // pages to the log mid-transaction nor reads the old row back to free it.
  for (const std::string& pragma :
       {std::string("PRAGMA cache_size=-16384"), sprintf("PRAGMA wal_autocheckpoint=%d", kLogCheckpointBytes / page),
        sprintf("PRAGMA journal_size_limit=%d", kLogCheckpointBytes)}) {
    if (auto r = s.exec_script(pragma); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<DB>> DB::Open(const std::string& path) {
  auto conn = Conn::open(path);
  if (!conn) return fail(errorf("打开本地数据库失败: %w", conn.error()));
  // The assistant's conversations and tool results are the user's alone; the log files the
  // engine makes next take the database file's permissions.
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077))
    (void)::chmod(path.c_str(), st.st_mode & 0700);
  auto db = std::make_shared<DB>(*conn, path);
  auto setup = [&]() -> Result<void> {
    auto s = db->db_->session();
    if (!s) return fail(errorf("打开本地数据库失败: %w", s.error()));
    // The page size only takes on a file that has no table yet, so it comes first.
    const std::string page_size = sprintf("PRAGMA page_size=%d", kNewPageSize);
    // Freed pages are zeroed only where that costs no extra write: zeroing every page a
    // rewritten canvas row leaves behind would double what each patch writes.
    for (const char* pragma : {page_size.c_str(), "PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=5000",
                               "PRAGMA synchronous=NORMAL", "PRAGMA secure_delete=FAST"}) {
      if (auto r = s->exec_script(pragma); !r) return fail(errorf("打开本地数据库失败: %w", r.error()));
    }
    if (auto r = tune_log(*s); !r) return fail(errorf("打开本地数据库失败: %w", r.error()));
    if (auto r = s->exec_script(kAssetCacheSchema); !r) return fail(errorf("初始化数据库表失败: %w", r.error()));
    return db->migrate(*s);
  };
  if (auto r = setup(); !r) {
    (void)db->db_->close();
    return fail(r.error());
  }
  return db;
}

Result<void> DB::Close() {
  if (!db_) return {};
  return db_->close();
}

}  // namespace corvanta::store
