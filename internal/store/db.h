// The local database of the process: one SQLite file, one connection for every table in
// it (the asset cache here, the upload mapping and the canvas assistant's tables of their
// owners), and the asset cache's rows and operations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/store/sqlite.h"

namespace corvanta::store {

// Status values of an asset_cache row.
inline constexpr const char* kStatusRemoteOnly = "remote_only";
inline constexpr const char* kStatusDownloading = "downloading";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusInvalid = "invalid";
inline constexpr const char* kStatusOrphaned = "orphaned";

// The identity of one generation result.
struct Key {
  std::string Kind;
  int64_t TaskID = 0;
  int Seq = 0;
  bool operator==(const Key&) const = default;
};
inline auto json_fields(const Key*) {
  return json::fields(json::field(&Key::Kind, "kind"), json::field(&Key::TaskID, "task_id"),
                      json::field(&Key::Seq, "seq"));
}

// One asset_cache row. The key is embedded: its members stand at the top level in JSON.
struct Entry : Key {
  int64_t ID = 0;
  std::string RemoteURL;
  std::string LocalPath;
  std::string Checksum;
  int64_t SizeBytes = 0;
  std::string Status;
  std::string ErrorMsg;
  std::string Rule;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  const Key& key() const { return *this; }
};
inline auto json_fields(const Entry*) {
  return json::fields(json::field(&Entry::ID, "id"), json::field(&Entry::Kind, "kind"),
                      json::field(&Entry::TaskID, "task_id"), json::field(&Entry::Seq, "seq"),
                      json::field(&Entry::RemoteURL, "remote_url"), json::field(&Entry::LocalPath, "local_path"),
                      json::field(&Entry::Checksum, "checksum"), json::field(&Entry::SizeBytes, "size_bytes"),
                      json::field(&Entry::Status, "status"), json::field(&Entry::ErrorMsg, "error_msg"),
                      json::field(&Entry::Rule, "rule"), json::field(&Entry::CreatedAt, "created_at"),
                      json::field(&Entry::UpdatedAt, "updated_at"));
}

// Carried (as<RowsSoFar>()) by the error of a list reader whose iteration broke off after
// the query ran: the rows read before it.
struct RowsSoFar {
  std::vector<Entry> Entries;
};

struct Stats {
  std::string Kind;
  int64_t Total = 0;
  int64_t Ready = 0;
  int64_t Pending = 0;
  int64_t Invalid = 0;
  int64_t Orphaned = 0;
  int64_t ReadyBytes = 0;
  int64_t OrphanBytes = 0;
};
inline auto json_fields(const Stats*) {
  return json::fields(json::field(&Stats::Kind, "kind"), json::field(&Stats::Total, "total"),
                      json::field(&Stats::Ready, "ready"), json::field(&Stats::Pending, "pending"),
                      json::field(&Stats::Invalid, "invalid"), json::field(&Stats::Orphaned, "orphaned"),
                      json::field(&Stats::ReadyBytes, "ready_bytes"), json::field(&Stats::OrphanBytes, "orphan_bytes"));
}

struct ListLocalResult {
  std::vector<Entry> Entries;
  int Total = 0;
};
inline auto json_fields(const ListLocalResult*) {
  return json::fields(json::field(&ListLocalResult::Entries, "entries"), json::field(&ListLocalResult::Total, "total"));
}

// A column that a table gains when it lacks it: `statement` runs when the probe finds no
// such column.
struct ColumnMigration {
  std::string table;
  std::string column;
  std::string statement;
};

// Whether `table` has `column` ("查询表结构失败: %w" on failure).
Result<bool> HasColumn(Session& s, const std::string& table, const std::string& column);
// Applies plain column migrations in order; stops at the first failure
// ("迁移 %s.%s 失败: %w").
Result<void> ApplyColumnMigrations(Session& s, const std::vector<ColumnMigration>& list);

// The text of n question marks joined by commas.
std::string placeholders(size_t n);

// The page size a new database file is made with. Canvas rows run to megabytes, and every page
// of a changed row is written to the log, checksummed and copied back: larger pages mean far
// fewer of those steps, while a small change still writes whole pages, so the size is a middle
// one. A file made earlier keeps the size it was made with.
inline constexpr int kNewPageSize = 8192;
// The log is copied back into the database once it holds this many bytes (checkpoints cost a
// sync each, so a row written many times is copied back once per interval), and a log that
// grew past it in one large transaction is cut back to it afterwards.
inline constexpr int64_t kLogCheckpointBytes = int64_t{64} << 20;

class DB {
 public:
  // Opens the file at `path` (its folder must exist), sets write-ahead logging, a busy
  // time-out of 5000 ms and synchronous NORMAL, creates and migrates asset_cache. A new
  // file gets pages of kNewPageSize bytes. Closing the last connection copies the log back
  // and removes it.
  static corvanta::Result<std::shared_ptr<DB>> Open(const std::string& path);

  corvanta::Result<void> Close();
  const std::string& Path() const { return path_; }
  // The connection, for owners of other tables in the same file.
  std::shared_ptr<Conn> SQL() const { return db_; }

  // Writing.
  corvanta::Result<void> Upsert(const std::vector<Entry>& entries);
  corvanta::Result<bool> ClaimDownload(const Key& key);
  corvanta::Result<void> MarkReady(const Key& key, const std::string& local_path, const std::string& checksum,
                                   int64_t size);
  corvanta::Result<void> MarkFailed(const Key& key, const std::string& message);
  corvanta::Result<void> MarkInvalid(const Key& key, const std::string& message);
  corvanta::Result<void> SetStatus(const Key& key, const std::string& status);
  corvanta::Result<int64_t> MarkOrphans(const std::string& kind, const std::vector<int64_t>& task_ids,
                                        int64_t lowest_id);
  corvanta::Result<int64_t> ResetDownloading(const std::string& kind);
  corvanta::Result<void> Delete(const std::vector<Key>& keys);
  corvanta::Result<void> DeleteByID(int64_t id);
  corvanta::Result<void> DeleteByIDs(const std::vector<int64_t>& ids);
  corvanta::Result<void> DeleteByTaskID(const std::string& kind, int64_t task_id);

  // Reading.
  corvanta::Result<std::optional<Entry>> Get(const Key& key);
  corvanta::Result<std::optional<Entry>> GetByID(int64_t id);
  corvanta::Result<std::vector<Entry>> ListByTasks(const std::string& kind, const std::vector<int64_t>& task_ids);
  corvanta::Result<std::vector<Entry>> ListByStatus(const std::string& kind, const std::vector<std::string>& statuses,
                                                    int limit);
  corvanta::Result<std::vector<Entry>> GetLocalAssetsByTaskIDs(const std::string& kind,
                                                               const std::vector<int64_t>& task_ids);
  corvanta::Result<ListLocalResult> ListLocalAssets(const std::string& kind, const std::string& keyword, int offset,
                                                    int limit);
  corvanta::Result<int> CountLocalAssets(const std::string& kind);
  corvanta::Result<store::Stats> Stats(const std::string& kind);

  DB(std::shared_ptr<Conn> conn, std::string path) : db_(std::move(conn)), path_(std::move(path)) {}

 private:
  corvanta::Result<void> migrate(Session& s);
  std::shared_ptr<Conn> db_;
  std::string path_;
};

// The asset_cache schema script (table and both indexes).
extern const char* const kAssetCacheSchema;

}  // namespace corvanta::store
