// Self-check of local copies, orphan marking, and removal of cached results.
#include <unistd.h>

#include "internal/localasset/fsutil.h"
#include "internal/localasset/manager.h"

namespace corvanta::localasset {

Expected<int> Manager::SelfCheck(std::string_view kind_in) {
  std::string kind = NormalizeKind(kind_in);
  auto rows = db_->ListByStatus(kind, {store::kStatusReady}, 0);
  if (!rows) return fail(rows.error());
  std::vector<Entry> invalid;
  for (auto& e : *rows) {
    // Presence and size are the whole test; the checksum is not recomputed.
    auto fi = e.LocalPath.empty() ? Expected<fsutil::FileInfo>(fail(Error("empty path"))) : fsutil::stat(e.LocalPath);
    const char* why = nullptr;
    if (!fi) why = "本地文件已丢失";
    else if (e.SizeBytes > 0 && fi->size != e.SizeBytes) why = "本地文件不完整";
    if (!why) continue;
    (void)db_->MarkInvalid(e.key(), why);
    e.Status = store::kStatusInvalid;
    e.LocalPath.clear();
    e.Checksum.clear();
    e.SizeBytes = 0;
    e.ErrorMsg = why;
    invalid.push_back(e);
  }
  Prefetch(invalid);
  return static_cast<int>(invalid.size());
}

Expected<int64_t> Manager::MarkOrphans(std::string_view kind, const std::vector<int64_t>& task_ids) {
  int64_t lowest = 0;
  for (int64_t id : task_ids)
    if (id > 0 && (lowest == 0 || id < lowest)) lowest = id;
  return db_->MarkOrphans(NormalizeKind(kind), task_ids, lowest);
}

Expected<int> Manager::removeByStatus(std::string_view kind_in, const std::vector<std::string>& statuses) {
  std::string kind = NormalizeKind(kind_in);
  std::vector<std::string> kinds = kind.empty() ? Kinds() : std::vector<std::string>{kind};
  int count = 0;
  for (const auto& k : kinds) {
    // A later kind's failure still tells how many rows the earlier kinds lost.
    auto rows = db_->ListByStatus(k, statuses, 0);
    if (!rows) return fail(with_partial(rows.error(), CountSoFar{count}));
    std::vector<Key> keys;
    for (const auto& e : *rows) {
      if (!e.LocalPath.empty()) ::unlink(e.LocalPath.c_str());
      keys.push_back(e.key());
    }
    if (auto r = db_->Delete(keys); !r) return fail(with_partial(r.error(), CountSoFar{count}));
    count += static_cast<int>(rows->size());
  }
  return count;
}

Expected<int> Manager::CleanupOrphans(std::string_view kind) { return removeByStatus(kind, {store::kStatusOrphaned}); }

Expected<int> Manager::Clear(std::string_view kind) {
  return removeByStatus(kind, {store::kStatusRemoteOnly, store::kStatusReady, store::kStatusInvalid,
                               store::kStatusOrphaned});
}

Expected<void> Manager::Recover() {
  for (const auto& k : Kinds())
    if (auto r = db_->ResetDownloading(k); !r) return fail(r.error());
  return {};
}

}  // namespace corvanta::localasset
