// The asset_cache table: one row per generation result. Every value reaches SQL as a
// bound parameter; only fixed status words and placeholder lists are part of the text.
#include <ctime>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "internal/store/db.h"

namespace corvanta::store {

namespace {

// read_entry reads by position, so a change of this order or a new column must be made there too.
constexpr const char* kColumns =
    "id, kind, task_id, seq, remote_url, local_path, checksum, size_bytes, status, error_msg, rule, "
    "created_at, updated_at";

// Whole seconds, so rows written within the same second carry equal times.
int64_t now_unix() { return static_cast<int64_t>(std::time(nullptr)); }

// Expects a row selected with kColumns; each index is the column's place in that list.
Entry read_entry(const Stmt& st) {
  Entry e;
  e.ID = st.int64(0);
  e.Kind = st.text(1);
  e.TaskID = st.int64(2);
  e.Seq = static_cast<int>(st.int64(3));
  e.RemoteURL = st.text(4);
  e.LocalPath = st.text(5);
  e.Checksum = st.text(6);
  e.SizeBytes = st.int64(7);
  e.Status = st.text(8);
  e.ErrorMsg = st.text(9);
  e.Rule = st.text(10);
  e.CreatedAt = st.int64(11);
  e.UpdatedAt = st.int64(12);
  return e;
}

// One bound value per id, to go with placeholders(ids.size()).
std::vector<Value> ids_values(const std::vector<int64_t>& ids) {
  std::vector<Value> v;
  v.reserve(ids.size());
  for (int64_t id : ids) v.emplace_back(id);
  return v;
}

// Runs a statement and reads every row into an Entry, in the order returned.
Result<std::vector<Entry>> query(Conn& conn, const std::string& sql, const std::vector<Value>& args) {
  auto s = conn.session();
  if (!s) return fail(errorf("查询缓存记录失败: %w", s.error()));
  auto st = s->prepare(sql);
  if (!st) return fail(errorf("查询缓存记录失败: %w", st.error()));
  if (auto b = st->bind_list(args); !b) return fail(errorf("查询缓存记录失败: %w", b.error()));
  std::vector<Entry> out;
  for (;;) {
    auto row = st->step();
    if (!row) {
      // The first step runs the query; a later failure ends the iteration.
      if (out.empty()) return fail(errorf("查询缓存记录失败: %w", row.error()));
      // Unwrapped: the same text and identity, with the rows read so far beside it.
      return fail(with_partial(row.error(), RowsSoFar{std::move(out)}));
    }
    if (!*row) break;
    out.push_back(read_entry(*st));
  }
  return out;
}

// No row is an empty optional, not an error. The first row is taken; the callers look up by id or
// by the full key, so they expect one at most.
Result<std::optional<Entry>> query_one(Conn& conn, const std::string& sql, const std::vector<Value>& args) {
  auto rows = query(conn, sql, args);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Entry>();
  return std::optional<Entry>(std::move(rows->front()));
}

// Runs one writing statement and returns the number of rows it changed. `what` opens the text of
// any error, so each caller's failures can be told apart.
Result<int64_t> update(Conn& conn, std::string_view what, const std::string& sql, const std::vector<Value>& args) {
  auto s = conn.session();
  if (!s) return fail(errorf("%s: %w", what, s.error()));
  auto st = s->prepare(sql);
  if (!st) return fail(errorf("%s: %w", what, st.error()));
  if (auto b = st->bind_list(args); !b) return fail(errorf("%s: %w", what, b.error()));
  auto n = st->exec();
  if (!n) return fail(errorf("%s: %w", what, n.error()));
  return *n;
}

// The order is that of "kind = ? AND task_id = ? AND seq = ?".
std::vector<Value> key_values(const Key& k) { return {k.Kind, k.TaskID, int64_t(k.Seq)}; }

// Appends the values from left to right, so the arguments of SET come first and those of WHERE
// after them, as the question marks stand in the text.
template <class... V>
std::vector<Value> concat(std::vector<Value> a, V&&... more) {
  (a.emplace_back(std::forward<V>(more)), ...);
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing

Result<void> DB::Upsert(const std::vector<Entry>& entries) {
  // An empty batch opens no transaction.
  if (entries.empty()) return {};
  // Taken once, so all rows of a batch share one time.
  int64_t now = now_unix();
  auto tx = db_->begin();
  if (!tx) return fail(errorf("开启事务失败: %w", tx.error()));
  {
    // A new key starts as 'remote_only'. For a known key the address is replaced, an empty rule
    // keeps the stored one, and the status stays, so a 'ready' row remains ready. An 'orphaned'
    // row comes back to life: with a local path it is 'ready' again, without one 'remote_only'.
    // Local path, checksum and size are not touched. The statement lives in its own block and is
    // gone before the commit.
    auto st = tx->session().prepare(
        "INSERT INTO asset_cache (kind, task_id, seq, remote_url, rule, status, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 'remote_only', ?, ?) "
        "ON CONFLICT(kind, task_id, seq) DO UPDATE SET "
        "remote_url = excluded.remote_url, "
        "rule = CASE WHEN excluded.rule <> '' THEN excluded.rule ELSE asset_cache.rule END, "
        "status = CASE WHEN asset_cache.status = 'orphaned' THEN "
        "(CASE WHEN asset_cache.local_path <> '' THEN 'ready' ELSE 'remote_only' END) "
        "ELSE asset_cache.status END, "
        "updated_at = excluded.updated_at");
    if (!st) return fail(errorf("准备写入语句失败: %w", st.error()));  // the transaction rolls back
    for (const auto& e : entries) {
      // The statement is used again for each entry and must be reset before new values are bound.
      st->reset();
      auto r = st->bind_all(e.Kind, e.TaskID, int64_t(e.Seq), e.RemoteURL, e.Rule, now, now);
      // A failed bind takes the place of the result of exec, so one check covers both.
      Result<int64_t> n = r ? st->exec() : Result<int64_t>(fail(r.error()));
      // Leaving before the commit drops the whole batch, including the entries already written.
      if (!n) return fail(errorf("写入缓存记录失败: %w", n.error()));
    }
  }
  return tx->commit();
}

// Test and change are one statement, so when two callers try the same key only one gets true.
// False means that the row is missing or in another state, such as 'ready' or already
// 'downloading'.
Result<bool> DB::ClaimDownload(const Key& key) {
  auto n = update(*db_, "占位下载状态失败",
                  "UPDATE asset_cache SET status = 'downloading', error_msg = '', updated_at = ? "
                  "WHERE kind = ? AND task_id = ? AND seq = ? AND status IN ('remote_only', 'invalid')",
                  concat({now_unix()}, key.Kind, key.TaskID, int64_t(key.Seq)));
  if (!n) return fail(n.error());
  return *n > 0;
}

// Stores the file's data and the status together. The former status is not checked, and a key
// without a row is no error.
Result<void> DB::MarkReady(const Key& key, const std::string& local_path, const std::string& checksum, int64_t size) {
  auto n = update(*db_, "更新缓存记录失败",
                  "UPDATE asset_cache SET status = 'ready', local_path = ?, checksum = ?, size_bytes = ?, "
                  "error_msg = '', updated_at = ? WHERE kind = ? AND task_id = ? AND seq = ?",
                  concat({local_path, checksum, size, now_unix()}, key.Kind, key.TaskID, int64_t(key.Seq)));
  if (!n) return fail(n.error());
  return {};
}

// Back to 'remote_only', from where ClaimDownload can take the row again; the message stays until
// a later status change clears it.
Result<void> DB::MarkFailed(const Key& key, const std::string& message) {
  auto n = update(*db_, "更新缓存记录失败",
                  "UPDATE asset_cache SET status = 'remote_only', error_msg = ?, updated_at = ? "
                  "WHERE kind = ? AND task_id = ? AND seq = ?",
                  concat({message, now_unix()}, key.Kind, key.TaskID, int64_t(key.Seq)));
  if (!n) return fail(n.error());
  return {};
}

// Forgets the local file's data, unlike MarkFailed, which leaves it alone. An 'invalid' row can
// also be claimed for a new download.
Result<void> DB::MarkInvalid(const Key& key, const std::string& message) {
  auto n = update(*db_, "更新缓存记录失败",
                  "UPDATE asset_cache SET status = 'invalid', local_path = '', checksum = '', size_bytes = 0, "
                  "error_msg = ?, updated_at = ? WHERE kind = ? AND task_id = ? AND seq = ?",
                  concat({message, now_unix()}, key.Kind, key.TaskID, int64_t(key.Seq)));
  if (!n) return fail(n.error());
  return {};
}

// Writes the given status as it is, without checking it against the known words, and clears the
// last error.
Result<void> DB::SetStatus(const Key& key, const std::string& status) {
  auto n = update(*db_, "更新缓存记录失败",
                  "UPDATE asset_cache SET status = ?, error_msg = '', updated_at = ? "
                  "WHERE kind = ? AND task_id = ? AND seq = ?",
                  concat({status, now_unix()}, key.Kind, key.TaskID, int64_t(key.Seq)));
  if (!n) return fail(n.error());
  return {};
}

// Marks rows whose task is not in `task_ids`, but only from `lowest_id` upwards, since the list
// says nothing about older tasks. With ids 10 and 12 and lowest id 10, a row of task 11 is marked
// and one of task 9 is left. Rows being downloaded are passed over. Returns the number of rows
// newly marked.
Result<int64_t> DB::MarkOrphans(const std::string& kind, const std::vector<int64_t>& task_ids, int64_t lowest_id) {
  // An empty list would exclude no task and so mark every row in range.
  if (task_ids.empty() || lowest_id <= 0) return int64_t(0);
  // Bound in the order of the text: time, kind, lowest id, then the listed ids.
  std::vector<Value> args = {now_unix(), kind, lowest_id};
  for (int64_t id : task_ids) args.emplace_back(id);
  return update(*db_, "标记孤儿缓存失败",
                "UPDATE asset_cache SET status = 'orphaned', updated_at = ? "
                "WHERE kind = ? AND task_id >= ? AND status NOT IN ('downloading', 'orphaned') "
                "AND task_id NOT IN (" +
                    placeholders(task_ids.size()) + ")",
                args);
}

// ClaimDownload does not accept 'downloading', so a row left in that state by an interrupted
// download would stay stuck. Call it while no download of this kind is running, or a row in work
// could be claimed a second time.
Result<int64_t> DB::ResetDownloading(const std::string& kind) {
  return update(*db_, "重置下载中状态失败",
                "UPDATE asset_cache SET status = 'remote_only', updated_at = ? "
                "WHERE kind = ? AND status = 'downloading'",
                {now_unix(), kind});
}

// All keys go in one transaction, so either the whole list is deleted or nothing is. A key without
// a row is no error.
Result<void> DB::Delete(const std::vector<Key>& keys) {
  if (keys.empty()) return {};
  auto tx = db_->begin();
  if (!tx) return fail(errorf("开启事务失败: %w", tx.error()));
  {
    auto st = tx->session().prepare("DELETE FROM asset_cache WHERE kind = ? AND task_id = ? AND seq = ?");
    // As in Upsert, leaving before the commit undoes the deletions made so far.
    if (!st) return fail(errorf("准备删除语句失败: %w", st.error()));
    for (const auto& k : keys) {
      st->reset();
      auto r = st->bind_all(k.Kind, k.TaskID, int64_t(k.Seq));
      Result<int64_t> n = r ? st->exec() : Result<int64_t>(fail(r.error()));
      if (!n) return fail(errorf("删除缓存记录失败: %w", n.error()));
    }
  }
  return tx->commit();
}

Result<void> DB::DeleteByID(int64_t id) {
  auto n = update(*db_, "删除缓存记录失败", "DELETE FROM asset_cache WHERE id = ?", {id});
  if (!n) return fail(n.error());
  return {};
}

// One statement for the whole list; ids without a row are ignored.
Result<void> DB::DeleteByIDs(const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto n = update(*db_, "批量删除缓存记录失败",
                  "DELETE FROM asset_cache WHERE id IN (" + placeholders(ids.size()) + ")", ids_values(ids));
  if (!n) return fail(n.error());
  return {};
}

// Removes the rows of every seq of the task.
Result<void> DB::DeleteByTaskID(const std::string& kind, int64_t task_id) {
  auto n =
      update(*db_, "删除任务缓存记录失败", "DELETE FROM asset_cache WHERE kind = ? AND task_id = ?", {kind, task_id});
  if (!n) return fail(n.error());
  return {};
}

// ---------------------------------------------------------------------------------------
// Reading

Result<std::optional<Entry>> DB::Get(const Key& key) {
  // The column list is a fixed text; the key itself is bound.
  return query_one(*db_,
                   std::string("SELECT ") + kColumns + " FROM asset_cache WHERE kind = ? AND task_id = ? AND seq = ?",
                   key_values(key));
}

Result<std::optional<Entry>> DB::GetByID(int64_t id) {
  return query_one(*db_, std::string("SELECT ") + kColumns + " FROM asset_cache WHERE id = ?", {id});
}

// The rows come in no promised order, and a task without rows is simply absent, so match them by
// TaskID and Seq rather than by position.
Result<std::vector<Entry>> DB::ListByTasks(const std::string& kind, const std::vector<int64_t>& task_ids) {
  if (task_ids.empty()) return std::vector<Entry>{};
  std::vector<Value> args = {kind};
  for (int64_t id : task_ids) args.emplace_back(id);
  return query(*db_,
               std::string("SELECT ") + kColumns + " FROM asset_cache WHERE kind = ? AND task_id IN (" +
                   placeholders(task_ids.size()) + ")",
               args);
}

Result<std::vector<Entry>> DB::ListByStatus(const std::string& kind, const std::vector<std::string>& statuses,
                                            int limit) {
  if (statuses.empty()) return std::vector<Entry>{};
  std::vector<Value> args = {kind};
  for (const auto& s : statuses) args.emplace_back(s);
  std::string sql = std::string("SELECT ") + kColumns + " FROM asset_cache WHERE kind = ? AND status IN (" +
                    placeholders(statuses.size()) + ") ORDER BY task_id DESC";
  // A limit of zero or less returns every match. %d can write nothing but an integer into the
  // text.
  if (limit > 0) sql += sprintf(" LIMIT %d", limit);
  return query(*db_, sql, args);
}

// Only 'ready' rows: the highest task id first, and within a task in order of seq.
Result<std::vector<Entry>> DB::GetLocalAssetsByTaskIDs(const std::string& kind, const std::vector<int64_t>& task_ids) {
  if (task_ids.empty()) return std::vector<Entry>{};
  std::vector<Value> args = {kind};
  for (int64_t id : task_ids) args.emplace_back(id);
  return query(*db_,
               std::string("SELECT ") + kColumns +
                   " FROM asset_cache WHERE kind = ? AND status = 'ready' AND task_id IN (" +
                   placeholders(task_ids.size()) + ") ORDER BY task_id DESC, seq ASC",
               args);
}

// Returns one page of 'ready' rows and the total of all matches. The same condition and arguments
// serve the count and the page, so both apply the same filter.
Result<ListLocalResult> DB::ListLocalAssets(const std::string& kind, const std::string& keyword, int offset,
                                            int limit) {
  std::string where = "kind = ? AND status = 'ready'";
  std::vector<Value> args = {kind};
  std::string kw(utf8::trim_space(keyword));
  // A keyword of blanks alone does not filter.
  if (!kw.empty()) {
    std::string esc;
    for (char c : kw) {
      // Makes the wildcards of LIKE match as plain characters: the keyword 50%_a becomes 50\%\_a,
      // and the pattern %50\%\_a%. Going byte by byte is fine for UTF-8, where no byte of a longer
      // character equals one of these three.
      if (c == '\\' || c == '%' || c == '_') esc += '\\';
      esc += c;
    }
    std::string pattern = "%" + esc + "%";
    // A rule that is not JSON has no prompt or model name: it cannot match, and it does
    // not make the search fail.
    where +=
        " AND ((CASE WHEN json_valid(rule) THEN json_extract(rule, '$.prompt') END) LIKE ? ESCAPE '\\'"
        " OR (CASE WHEN json_valid(rule) THEN json_extract(rule, '$.model_name') END) LIKE ? ESCAPE '\\')";
    // Bound twice, once for the prompt and once for the model name.
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  ListLocalResult out;
  {
    auto s = db_->session();
    if (!s) return fail(errorf("统计本地资产失败: %w", s.error()));
    auto st = s->prepare("SELECT COUNT(*) FROM asset_cache WHERE " + where);
    if (!st) return fail(errorf("统计本地资产失败: %w", st.error()));
    if (auto b = st->bind_list(args); !b) return fail(errorf("统计本地资产失败: %w", b.error()));
    auto row = st->step();
    if (!row) return fail(errorf("统计本地资产失败: %w", row.error()));
    // Counts every match, not just those of the page.
    out.Total = *row ? static_cast<int>(st->int64(0)) : 0;
  }
  // Without a usable limit a page has 24 rows, and a negative offset starts at the first.
  if (limit <= 0) limit = 24;
  if (offset < 0) offset = 0;
  // Added only after the count, whose text has no place for them; LIMIT comes before OFFSET.
  args.emplace_back(int64_t(limit));
  args.emplace_back(int64_t(offset));
  // The id breaks ties among rows of one batch (same second), so pages neither repeat
  // nor skip rows.
  auto rows = query(*db_,
                    std::string("SELECT ") + kColumns + " FROM asset_cache WHERE " + where +
                        " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                    args);
  if (!rows) return fail(rows.error());
  out.Entries = std::move(*rows);
  return out;
}

// The same condition as ListLocalAssets without a keyword, so the two totals agree on unchanged
// data.
Result<int> DB::CountLocalAssets(const std::string& kind) {
  auto s = db_->session();
  if (!s) return fail(errorf("统计本地资产数量失败: %w", s.error()));
  auto st = s->query("SELECT COUNT(*) FROM asset_cache WHERE kind = ? AND status = 'ready'", kind);
  if (!st) return fail(errorf("统计本地资产数量失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("统计本地资产数量失败: %w", row.error()));
  return *row ? static_cast<int>(st->int64(0)) : 0;
}

// Gathers all figures in one pass over the table. Pending takes 'remote_only' and 'downloading'
// together. COALESCE is needed because SUM over no rows gives NULL, where a zero is wanted.
Result<store::Stats> DB::Stats(const std::string& kind) {
  std::string sql =
      "SELECT COUNT(*), "
      "COALESCE(SUM(CASE WHEN status = 'ready' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status IN ('remote_only', 'downloading') THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status = 'invalid' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status = 'orphaned' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status = 'ready' THEN size_bytes ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status = 'orphaned' THEN size_bytes ELSE 0 END), 0) "
      "FROM asset_cache";
  std::vector<Value> args;
  // An empty kind leaves out the condition and totals the rows of every kind.
  if (!kind.empty()) {
    sql += " WHERE kind = ?";
    args.emplace_back(kind);
  }
  store::Stats out;
  out.Kind = kind;
  auto s = db_->session();
  if (!s) return fail(errorf("统计缓存失败: %w", s.error()));
  auto st = s->prepare(sql);
  if (!st) return fail(errorf("统计缓存失败: %w", st.error()));
  if (auto b = st->bind_list(args); !b) return fail(errorf("统计缓存失败: %w", b.error()));
  auto row = st->step();
  if (!row) return fail(errorf("统计缓存失败: %w", row.error()));
  if (*row) {
    // The indexes follow the order of the SELECT list above.
    out.Total = st->int64(0);
    out.Ready = st->int64(1);
    out.Pending = st->int64(2);
    out.Invalid = st->int64(3);
    out.Orphaned = st->int64(4);
    out.ReadyBytes = st->int64(5);
    out.OrphanBytes = st->int64(6);
  }
  return out;
}

}  // namespace corvanta::store
