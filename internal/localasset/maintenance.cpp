// Self-check of local copies, orphan marking, and removal of cached results.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/filepath.h"
#include "internal/localasset/fsutil.h"
#include "internal/localasset/manager.h"

namespace corvanta::localasset {

// Rows that fail the check are marked invalid in the database, then handed to Prefetch in one
// batch to be downloaded again. The count returned is that of the rows found invalid, whether or
// not their new downloads succeed.
Expected<int> Manager::SelfCheck(std::string_view kind_in) {
  std::string kind = NormalizeKind(kind_in);
  auto rows = db_->ListByStatus(kind, {store::kStatusReady}, 0);
  if (!rows) return fail(rows.error());
  std::vector<Entry> invalid;
  for (auto& e : *rows) {
    // Presence and size are the whole test; the checksum is not recomputed.
    auto fi = e.LocalPath.empty() ? Expected<fsutil::FileInfo>(fail(Error("empty path"))) : fsutil::stat(e.LocalPath);
    const char* why = nullptr;
    // A recorded size of 0 gives nothing to compare with, so such a row passes as long as its file
    // exists.
    if (!fi)
      why = "本地文件已丢失";
    else if (e.SizeBytes > 0 && fi->size != e.SizeBytes)
      why = "本地文件不完整";
    if (!why) continue;
    (void)db_->MarkInvalid(e.key(), why);
    // The list was read before the row was marked, so this copy is brought in line by hand before
    // Prefetch receives it.
    e.Status = store::kStatusInvalid;
    e.LocalPath.clear();
    e.Checksum.clear();
    e.SizeBytes = 0;
    e.ErrorMsg = why;
    invalid.push_back(e);
  }
  Prefetch(invalid);
  if (opts_.dirFor) removeStaleParts(opts_.dirFor(kind));
  return static_cast<int>(invalid.size());
}

namespace {

// The downloader's own temporary name: "<task>_<seq>" (decimal, maybe negative), a dot, the
// six characters mkstemps chose, and ".part". A browser's or another program's ".part" file
// never has this shape.
bool is_download_part(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  // The seven extra characters are the dot and the six random ones, which also keeps the substr
  // below in range. "42_0.a1B2c3.part" leaves "a1B2c3" as the random part and "42_0" as the
  // numbers.
  if (!name.ends_with(kSuffix) || name.size() < kSuffix.size() + 7) return false;
  name.remove_suffix(kSuffix.size());
  std::string_view random = name.substr(name.size() - 6);
  name.remove_suffix(6);
  if (!name.ends_with('.')) return false;
  name.remove_suffix(1);
  for (char c : random)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  auto number = [](std::string_view n) {
    if (n.starts_with('-')) n.remove_prefix(1);
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The split is at the first underscore, so "1_2_3" fails: its second half "2_3" is not a number.
  size_t us = name.find('_');
  return us != std::string_view::npos && number(name.substr(0, us)) && number(name.substr(us + 1));
}

}  // namespace

void Manager::removeStaleParts(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  // Held for the whole scan, so no download can create a file that the scan sees before parts_
  // lists it.
  std::lock_guard lk(partsMu_);
  while (dirent* e = ::readdir(d)) {
    if (!is_download_part(e->d_name)) continue;
    std::string path = filepath::join({folder, e->d_name});
    struct stat st;
    // Ownership is matched on the path text. lstat does not follow links, so a symbolic link with
    // a matching name stays.
    if (parts_.contains(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(path.c_str());
  }
  ::closedir(d);
}

Expected<int64_t> Manager::MarkOrphans(std::string_view kind, const std::vector<int64_t>& task_ids) {
  // Stays 0 when no id is positive; {0, 7, -3, 5} gives 5.
  int64_t lowest = 0;
  for (int64_t id : task_ids)
    if (id > 0 && (lowest == 0 || id < lowest)) lowest = id;
  return db_->MarkOrphans(NormalizeKind(kind), task_ids, lowest);
}

Expected<int> Manager::removeByStatus(std::string_view kind_in, const std::vector<std::string>& statuses) {
  std::string kind = NormalizeKind(kind_in);
  // An empty kind stands for all kinds.
  std::vector<std::string> kinds = kind.empty() ? Kinds() : std::vector<std::string>{kind};
  int count = 0;
  for (const auto& k : kinds) {
    // A later kind's failure still tells how many rows the earlier kinds lost.
    auto rows = db_->ListByStatus(k, statuses, 0);
    if (!rows) return fail(with_partial(rows.error(), CountSoFar{count}));
    std::vector<Key> keys;
    for (const auto& e : *rows) {
      // The file goes before its row, because the row holds the path. A file that is already gone
      // does not stop the removal.
      if (!e.LocalPath.empty()) ::unlink(e.LocalPath.c_str());
      keys.push_back(e.key());
    }
    if (auto r = db_->Delete(keys); !r) return fail(with_partial(r.error(), CountSoFar{count}));
    count += static_cast<int>(rows->size());
  }
  return count;
}

Expected<int> Manager::CleanupOrphans(std::string_view kind) { return removeByStatus(kind, {store::kStatusOrphaned}); }

// Rows being downloaded are not among these statuses, so they stay.
Expected<int> Manager::Clear(std::string_view kind) {
  return removeByStatus(kind,
                        {store::kStatusRemoteOnly, store::kStatusReady, store::kStatusInvalid, store::kStatusOrphaned});
}

// The reset goes by kind alone and cannot tell a leftover row from a running download, so it
// belongs before any download starts.
Expected<void> Manager::Recover() {
  for (const auto& k : Kinds())
    if (auto r = db_->ResetDownloading(k); !r) return fail(r.error());
  return {};
}

}  // namespace corvanta::localasset
