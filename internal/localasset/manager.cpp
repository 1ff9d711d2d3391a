/*
 * Records remote assets as database rows and answers from them, giving a disk path when a copy is
 * ready and the remote URL otherwise. Sync stores what a producer reports and queues the rows that
 * lack a copy through Prefetch, while Fetch downloads one asset on the caller's thread and reads
 * its row again for the answer. Kinds are normalized on entry, so the caller's spelling does not
 * change the key. Shared builds the process-wide instance on first use, and Close stops its
 * downloads before closing the database they depend on.
 */
#include "internal/localasset/manager.h"

#include <unistd.h>

#include <set>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "internal/config/config.h"
#include "platform/http/http.h"

namespace corvanta::localasset {

std::string NormalizeKind(std::string_view kind) { return utf8::to_lower(utf8::trim_space(kind)); }

Result ResultOf(const Entry& e) {
  Result r;
  // Result derives from Key, so this one assignment fills the kind, task and sequence number.
  static_cast<Key&>(r) = e.key();
  // A ready row without a path is answered with its URL yet keeps the ready status, so callers
  // should go by IsLocal. The disk is not consulted here; SelfCheck does that.
  if (e.Status == store::kStatusReady && !e.LocalPath.empty()) {
    r.Path = e.LocalPath;
    r.IsLocal = true;
    r.Status = store::kStatusReady;
  } else {
    r.Path = e.RemoteURL;
    r.IsLocal = false;
    r.Status = e.Status;
    r.ErrMsg = e.ErrorMsg;
  }
  return r;
}

namespace {

LocalAssetItem itemOf(const Entry& e) {
  // The values are matched by position, so their order must follow the declaration of
  // LocalAssetItem. Swapping the two times would still compile.
  return LocalAssetItem{e.ID, e.Kind, e.TaskID, e.Seq, e.LocalPath, e.Rule, e.CreatedAt, e.UpdatedAt};
}

}  // namespace

Manager::Manager(std::shared_ptr<store::DB> db, ManagerOptions opts)
    : db_(std::move(db)), opts_(std::move(opts)), life_(with_cancel(Context::background())) {
  if (!opts_.http) opts_.http = std::make_shared<http::Client>(http::ClientOptions{std::chrono::seconds(600), {}});
  if (!opts_.refHttp) opts_.refHttp = std::make_shared<http::Client>(http::ClientOptions{std::chrono::seconds(60), {}});
  // The configuration is asked at each call instead of being captured once.
  if (!opts_.dirFor) opts_.dirFor = [](const std::string& kind) { return config::Get()->AssetDir(kind); };
  // With no worker at all, queued downloads would never run.
  if (opts_.workers < 1) opts_.workers = 1;
}

Manager::~Manager() { Shutdown(); }

// The answer covers the stored rows of every task mentioned, so it can hold more results than
// there were refs. It shows their state before the downloads queued here have run.
Expected<std::vector<Result>> Manager::Sync(std::string_view kind_in, const std::vector<Ref>& refs) {
  std::string kind = NormalizeKind(kind_in);
  std::vector<Entry> entries;
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (const auto& ref : refs) {
    std::string url(utf8::trim_space(ref.URL));
    // Unusable refs are skipped without an error.
    if (ref.TaskID <= 0 || url.empty()) continue;
    Entry e;
    e.Kind = kind;
    e.TaskID = ref.TaskID;
    e.Seq = ref.Seq;
    e.RemoteURL = url;
    e.Rule = std::string(utf8::trim_space(ref.Rule));
    entries.push_back(std::move(e));
    // Each task is looked up once: refs (7,0), (7,1) and (9,0) make three entries but only the ids
    // 7 and 9.
    if (seen.insert(ref.TaskID).second) ids.push_back(ref.TaskID);
  }
  if (entries.empty()) return std::vector<Result>{};
  if (auto r = db_->Upsert(entries); !r) return fail(r.error());
  auto rows = db_->ListByTasks(kind, ids);
  if (!rows) return fail(rows.error());
  std::vector<Result> out;
  std::vector<Entry> due;
  for (const auto& row : *rows) {
    out.push_back(ResultOf(row));
    // Orphaned rows are not queued here; a direct Fetch can bring one back.
    if (row.Status == store::kStatusRemoteOnly || row.Status == store::kStatusInvalid) due.push_back(row);
  }
  Prefetch(due);
  return out;
}

// A missing row is an empty optional, not an error.
Expected<std::optional<Result>> Manager::Resolve(std::string_view kind, int64_t task_id, int seq) {
  auto e = db_->Get({NormalizeKind(kind), task_id, seq});
  if (!e) return fail(e.error());
  if (!*e) return std::optional<Result>();
  return std::optional<Result>(ResultOf(**e));
}

Expected<std::string> Manager::GetRule(std::string_view kind, int64_t task_id, int seq) {
  auto e = db_->Get({NormalizeKind(kind), task_id, seq});
  if (!e) return fail(e.error());
  // Callers cannot tell a missing row from one with an empty rule.
  if (!*e) return std::string();
  return (*e)->Rule;
}

Expected<Result> Manager::Fetch(std::string_view kind_in, int64_t task_id, int seq) {
  Key key{NormalizeKind(kind_in), task_id, seq};
  auto e = db_->Get(key);
  if (!e) return fail(e.error());
  if (!*e) return fail(Error("缓存记录不存在，请先刷新列表"));
  if ((*e)->Status == store::kStatusOrphaned) {
    // Done before the download starts, so that CleanupOrphans no longer selects this row while it
    // is being fetched.
    if (auto r = db_->SetStatus(key, store::kStatusRemoteOnly); !r) return fail(r.error());
    (*e)->Status = store::kStatusRemoteOnly;
  }
  // The manager's own context is used, which lets Shutdown cancel a direct fetch too.
  if (auto r = fetch(life_.ctx, **e); !r) return fail(r.error());
  auto res = Resolve(key.Kind, task_id, seq);
  if (!res) return fail(res.error());
  if (!*res) return fail(Error("缓存记录不存在，请先刷新列表"));  // deleted meanwhile
  return **res;
}

void Manager::SetReadyHandler(std::function<void(const Entry&)> handler) {
  std::unique_lock lk(mu_);
  onReady_ = std::move(handler);
}

void Manager::notifyReady(const Entry& e) {
  std::function<void(const Entry&)> h;
  {
    std::shared_lock lk(mu_);
    // The handler is copied under the lock and called after it is released, so it may call
    // SetReadyHandler without deadlock. A handler replaced in between can still run once more.
    h = onReady_;
  }
  if (h) h(e);
}

Expected<store::Stats> Manager::Stats(std::string_view kind) { return db_->Stats(NormalizeKind(kind)); }

Expected<LocalAssetListResult> Manager::ListLocal(std::string_view kind, const std::string& keyword, int offset,
                                                  int limit) {
  auto r = db_->ListLocalAssets(NormalizeKind(kind), keyword, offset, limit);
  if (!r) return fail(r.error());
  LocalAssetListResult out;
  out.Total = r->Total;
  for (const auto& e : r->Entries) out.Items.push_back(itemOf(e));
  return out;
}

Expected<int> Manager::CountLocal(std::string_view kind) { return db_->CountLocalAssets(NormalizeKind(kind)); }

Expected<std::optional<LocalAssetItem>> Manager::GetByID(int64_t id) {
  auto e = db_->GetByID(id);
  if (!e) return fail(e.error());
  if (!*e) return std::optional<LocalAssetItem>();
  return std::optional<LocalAssetItem>(itemOf(**e));
}

Expected<void> Manager::DeleteByID(int64_t id) {
  auto e = db_->GetByID(id);
  if (!e) return fail(e.error());
  // An unknown id counts as success, so deleting twice is harmless.
  if (!*e) return {};
  if (!(*e)->LocalPath.empty()) ::unlink((*e)->LocalPath.c_str());
  return db_->DeleteByID(id);
}

Expected<void> Manager::DeleteTask(std::string_view kind_in, int64_t task_id) {
  std::string kind = NormalizeKind(kind_in);
  // The paths are collected before the rows go; if this lookup fails, nothing is deleted.
  auto ready = db_->GetLocalAssetsByTaskIDs(kind, {task_id});
  if (!ready) return fail(ready.error());
  for (const auto& e : *ready)
    if (!e.LocalPath.empty()) ::unlink(e.LocalPath.c_str());
  return db_->DeleteByTaskID(kind, task_id);
}

// ---------------------------------------------------------------------------------------
// The shared manager

namespace {

struct SharedState {
  std::once_flag once;
  std::shared_ptr<Manager> mgr;
  std::shared_ptr<store::DB> db;
  std::optional<Error> err;
};

// Never destroyed: background downloads may still hold it while the process exits.
SharedState& shared_state() {
  static auto* s = new SharedState();
  return *s;
}

}  // namespace

Expected<std::shared_ptr<Manager>> Shared() {
  auto& s = shared_state();
  // A failed open returns normally, which completes the once flag, so the error has to be stored
  // for later callers.
  std::call_once(s.once, [&] {
    auto cfg = config::Get();
    auto db = store::DB::Open(cfg ? cfg->DatabasePath() : std::string());
    if (!db) {
      s.err = db.error();
      return;
    }
    s.db = *db;
    s.mgr = std::make_shared<Manager>(*db, ManagerOptions{});
  });
  if (s.err) return fail(*s.err);
  return s.mgr;
}

Expected<std::shared_ptr<store::DB>> SharedDB() {
  // Going through Shared makes sure the database pointer has been set before it is read.
  auto m = Shared();
  if (!m) return fail(m.error());
  return shared_state().db;
}

Expected<void> Close() {
  auto& s = shared_state();
  // Nothing is opened merely to be closed.
  if (!s.db) return {};
  // Shutdown waits for the workers, so none of them is still using the database when it closes.
  if (s.mgr) s.mgr->Shutdown();
  return s.db->Close();
}

}  // namespace corvanta::localasset
