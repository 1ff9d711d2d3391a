// The local asset manager: keeps a local copy of every generation result the cloud
// reports, answers whether a result can be used from disk, and downloads the rest in the
// background (at most three at a time).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/store/db.h"

namespace corvanta::http {
class Client;
}

namespace corvanta::localasset {

// This package's `Result` is a record, so the error-or-value type is named here.
template <class T = void>
using Expected = corvanta::Result<T>;

using store::Entry;
using store::Key;

// The asset kinds, in the order every visit of all kinds follows.
inline const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> k = {"image", "video", "audio", "asr", "music"};
  return k;
}

// Trims and lower-cases a kind.
std::string NormalizeKind(std::string_view kind);

// One result as a producer reports it.
struct Ref {
  int64_t TaskID = 0;
  int Seq = 0;
  std::string URL;
  std::string Rule;
};
inline auto json_fields(const Ref*) {
  return json::fields(json::field(&Ref::TaskID, "task_id"), json::field(&Ref::Seq, "seq"),
                      json::field(&Ref::URL, "url"), json::field(&Ref::Rule, "rule").omitempty());
}

// The answer for one result: its local file when ready, else its remote URL.
struct Result : Key {
  std::string Path;
  bool IsLocal = false;
  std::string Status;
  std::string ErrMsg;
};
inline auto json_fields(const Result*) {
  return json::fields(json::field(&Result::Kind, "kind"), json::field(&Result::TaskID, "task_id"),
                      json::field(&Result::Seq, "seq"), json::field(&Result::Path, "path"),
                      json::field(&Result::IsLocal, "is_local"), json::field(&Result::Status, "status"),
                      json::field(&Result::ErrMsg, "err_msg").omitempty());
}
Result ResultOf(const Entry& e);

struct LocalAssetItem {
  int64_t ID = 0;
  std::string Kind;
  int64_t TaskID = 0;
  int Seq = 0;
  std::string LocalPath;
  std::string Rule;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
};
inline auto json_fields(const LocalAssetItem*) {
  return json::fields(json::field(&LocalAssetItem::ID, "id"), json::field(&LocalAssetItem::Kind, "kind"),
                      json::field(&LocalAssetItem::TaskID, "task_id"), json::field(&LocalAssetItem::Seq, "seq"),
                      json::field(&LocalAssetItem::LocalPath, "local_path"), json::field(&LocalAssetItem::Rule, "rule"),
                      json::field(&LocalAssetItem::CreatedAt, "created_at"),
                      json::field(&LocalAssetItem::UpdatedAt, "updated_at"));
}

struct LocalAssetListResult {
  std::vector<LocalAssetItem> Items;
  int Total = 0;
};
inline auto json_fields(const LocalAssetListResult*) {
  return json::fields(json::field(&LocalAssetListResult::Items, "items"),
                      json::field(&LocalAssetListResult::Total, "total"));
}

// A finished download.
struct downloadResult {
  std::string Path;
  std::string Checksum;
  int64_t Size = 0;
};

// Beside the error of CleanupOrphans or Clear that broke off after some kinds were done:
// the rows removed before it.
struct CountSoFar {
  int Count = 0;
};

struct ManagerOptions {
  // kind → folder of its local copies, asked at every download.
  std::function<std::string(const std::string& kind)> dirFor;
  // Client for downloads; a client with a 600 s time-out when empty.
  std::shared_ptr<http::Client> http;
  // Client for the reference images of a backup; 60 s when empty.
  std::shared_ptr<http::Client> refHttp;
  // Largest reference image a backup downloads.
  int64_t refImageLimit = 50LL << 20;
  // Background download workers.
  int workers = 3;
};

class Manager;
namespace detail {
// The manager's own asset store, for tests that plant or read rows directly.
const std::shared_ptr<store::DB>& db(const Manager& m);
}  // namespace detail

// Every method may be called from any thread. Work on the asset database and the local
// copies runs on the caller's thread; Sync, Prefetch and SelfCheck queue downloads for the
// workers and return without waiting for them. Fetch waits for its whole download,
// ExportAssetBackup for the reference images it downloads, and Shutdown for the workers to
// end. The ready handler runs on the thread that finished the download (a worker, or
// Fetch's caller), never under the manager's locks.
class Manager {
 public:
  Manager(std::shared_ptr<store::DB> db, ManagerOptions opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Expected<std::vector<Result>> Sync(std::string_view kind, const std::vector<Ref>& refs);
  Expected<std::optional<Result>> Resolve(std::string_view kind, int64_t task_id, int seq);
  Expected<std::string> GetRule(std::string_view kind, int64_t task_id, int seq);
  Expected<Result> Fetch(std::string_view kind, int64_t task_id, int seq);
  void SetReadyHandler(std::function<void(const Entry&)> handler);
  Expected<store::Stats> Stats(std::string_view kind);
  Expected<LocalAssetListResult> ListLocal(std::string_view kind, const std::string& keyword, int offset, int limit);
  Expected<int> CountLocal(std::string_view kind);
  Expected<std::optional<LocalAssetItem>> GetByID(int64_t id);
  Expected<void> DeleteByID(int64_t id);
  Expected<void> DeleteTask(std::string_view kind, int64_t task_id);

  // Queues background downloads for the workers.
  void Prefetch(const std::vector<Entry>& entries);

  // Maintenance. The self-check also removes the downloader's own temporaries
  // ("<task>_<seq>.<random>.part") in the kind's folder that no running download owns: what a
  // killed run left behind. Other ".part" files are never touched.
  Expected<int> SelfCheck(std::string_view kind);
  Expected<int64_t> MarkOrphans(std::string_view kind, const std::vector<int64_t>& task_ids);
  Expected<int> CleanupOrphans(std::string_view kind);
  Expected<int> Clear(std::string_view kind);
  // Rows left "downloading" by an earlier run go back to "remote_only".
  Expected<void> Recover();
  Expected<void> ExportAssetBackup(int64_t id, const std::string& dest);

  // Cancels running downloads, drops queued ones and stops the workers. Later prefetches
  // are ignored; direct fetches fail as cancelled.
  void Shutdown();

 private:
  friend const std::shared_ptr<store::DB>& detail::db(const Manager& m);
  // One download, direct (Fetch) or from a worker: the row's status follows it.
  Expected<void> fetch(const Context& ctx, const Entry& entry);
  Expected<downloadResult> download(const Context& ctx, const std::string& url, const std::string& folder,
                                    const std::string& base, const std::string& kind);
  void notifyReady(const Entry& e);
  void worker(std::stop_token st);
  Expected<int> removeByStatus(std::string_view kind, const std::vector<std::string>& statuses);
  Expected<std::string> downloadToTempFile(const std::string& url);
  // Creates a download's temporary file in `folder` and records it as owned; -1 and errno
  // on failure. releasePart forgets it once it is moved or removed.
  int createPart(const std::string& folder, const std::string& base, std::string& path);
  void releasePart(const std::string& path);
  void removeStaleParts(const std::string& folder);

  std::shared_ptr<store::DB> db_;
  ManagerOptions opts_;
  CancelableContext life_;

  std::shared_mutex mu_;  // guards onReady_
  std::function<void(const Entry&)> onReady_;

  std::mutex partsMu_;           // guards parts_; held while a part is created or swept
  std::set<std::string> parts_;  // temporaries of running downloads

  std::mutex qmu_;               // guards queue_, workers_ and stopping_
  std::condition_variable qcv_;  // signalled when a download is queued or the workers stop
  std::deque<Entry> queue_;
  std::vector<std::jthread> workers_;
  bool stopping_ = false;
};

// The process-wide manager and its database, opened once on first use; an open failure
// is kept and returned for the rest of the run.
Expected<std::shared_ptr<Manager>> Shared();
Expected<std::shared_ptr<store::DB>> SharedDB();
// Stops the shared manager's downloads and closes the shared database.
Expected<void> Close();

// The extension a download is stored under.
std::string resolveExt(const std::string& url, const std::string& content_type, const std::string& kind);

// Reference images of a backup: the URLs of the rule's `ref_images` (their positions
// give the entry numbers) and the text for "rule.json".
struct RefImages {
  std::vector<std::string> urls;
  std::vector<std::string> names;
  std::string rule;
};
RefImages extractRefImages(const std::string& rule);

inline const std::shared_ptr<store::DB>& detail::db(const Manager& m) { return m.db_; }

}  // namespace corvanta::localasset
