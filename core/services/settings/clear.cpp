// Storage figures and the guarded clearing of the processing caches and exported videos.
#include <set>

#include "base/filepath.h"
#include "core/services/settings/settings.h"
#include "platform/os/folders.h"

namespace corvanta::services::settings {

// The first busy runner decides the message returned. `checkParse` is true for the processing
// caches and false for the outputs, so a running parse does not hold up the clearing of exported
// videos.
Result<void> Service::ensureIdle(bool checkParse) {
  if (clipBusy_ && clipBusy_->BusyAny()) return fail(Error("有剪辑任务正在执行，请等待任务结束后再清理"));
  if (postBusy_ && postBusy_->BusyAny()) return fail(Error("有后期任务正在执行，请等待任务结束后再清理"));
  if (checkParse && parseBusy_ && !parseBusy_->ListRunningParseIDs().empty())
    return fail(Error("有素材正在解析，请等待解析结束后再清理"));
  return {};
}

// A missing configuration is not an error here: the folder name is simply empty. Exists is asked
// separately, so zero totals need not be read as a missing folder.
Result<StorageUsage> Service::GetMaterialsUsage() {
  auto cfg = config::Get();
  std::string dir = cfg ? cfg->Storage.MaterialsDir : std::string();
  auto u = storage::DirUsage(dir);
  return StorageUsage{u.Dir, u.Bytes, u.Files, storage::DirExists(dir)};
}

Result<CleanupResult> Service::ClearProcessingCache() {
  if (auto r = ensureIdle(true); !r) return fail(r.error());
  auto cfg = config::Get();
  if (!cfg) return fail(Error("配置未初始化"));
  auto protect = detail::criticalPaths(*cfg);
  // criticalPaths leaves the output folder out because ClearOutputs has to target it. Each
  // clearing therefore adds the other one's folders to its own protected list.
  protect.push_back(cfg->Storage.OutputDir);
  return detail::clearDirs(cfg->ProcessingCacheDirs(), protect, storage::ClearDir);
}

Result<CleanupResult> Service::ClearOutputs() {
  if (auto r = ensureIdle(false); !r) return fail(r.error());
  auto cfg = config::Get();
  if (!cfg) return fail(Error("配置未初始化"));
  auto protect = detail::criticalPaths(*cfg);
  for (const auto& d : cfg->ProcessingCacheDirs()) protect.push_back(d);
  // Only the dated videos and their manifests: the output folder is the user's choice and
  // may hold anything else.
  return detail::clearDirs({cfg->Storage.OutputDir}, protect, storage::ClearOutputFiles);
}

namespace detail {

std::vector<std::string> criticalPaths(const config::Config& c) {
  const auto& s = c.Storage;
  std::vector<std::string> out = {c.path,       s.Database,  s.MaterialsDir, s.AssetsDir,
                                  s.HistoryDir, s.SkillsDir, s.MCPDir,       s.DraftRootDir};
  for (const auto& [kind, dir] : s.Kinds) out.push_back(dir);
  // Clearing the home folder or one above it would take the user's own files with it.
  if (auto home = os::home_dir(); home && !home->empty()) out.push_back(*home);
  return out;
}

Result<CleanupResult> clearDirs(const std::vector<std::string>& targets, const std::vector<std::string>& protect,
                                const ClearFn& clear) {
  // Two passes: a bad second target returns its error while the first folder is still untouched.
  // Repeats are matched on the path CheckClearTarget returns, not on the configured text, so
  // targets resolving to A, B, A leave A, B.
  std::vector<std::string> checked;
  std::set<std::string> seen;
  for (const auto& t : targets) {
    auto c = storage::CheckClearTarget(t, protect);
    if (!c) return fail(c.error());
    if (seen.insert(*c).second) checked.push_back(*c);
  }
  CleanupResult out;
  for (const auto& t : checked) {
    auto r = clear(t, protect);
    // An error ends the run and drops the totals, but folders handled earlier stay cleared.
    // Entries that merely could not be removed are added to Failed instead.
    if (!r) return fail(r.error());
    out.Dirs.push_back(r->Dir);
    out.Bytes += r->Bytes;
    out.Files += r->Files;
    out.Failed += r->Failed;
  }
  return out;
}

}  // namespace detail
}  // namespace corvanta::services::settings
