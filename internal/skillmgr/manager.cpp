/*
 * Keeps the skill records in memory and swaps them when the folders change. LoadAll collects the
 * folder names first, then lets worker threads parse them and fill one map, which New and Reload
 * move into skills_. Readers take mu_ shared and get shared pointers to const records, so a record
 * still in use outlives its replacement. Install does the package work without mu_ and takes it
 * just to enter the new record. Shared wraps one such manager in a once-only first load.
 */
#include "internal/skillmgr/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/gofmt.h"
#include "base/log.h"
#include "internal/skillmgr/installer.h"

namespace corvanta::skillmgr {

namespace fs = std::filesystem;

namespace {
constexpr int64_t kDefaultConcurrency = 100;
}

Result<std::map<std::string, SkillPtr>> LoadAll(const Context& ctx, LoadOptions opts) {
  if (opts.Concurrency <= 0) opts.Concurrency = kDefaultConcurrency;
  std::error_code ec;
  std::vector<std::string> ids;
  fs::directory_iterator it(opts.BaseDir, ec);
  if (ec) return fail(errorf("读取技能目录失败: %w", Error(sprintf("open %s: %s", opts.BaseDir, ec.message()))));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(errorf("读取技能目录失败: %w", Error(ec.message())));
    std::string name = it->path().filename().string();
    std::error_code e2;
    // is_directory follows links, so is_symlink has to be asked as well to keep out a link that
    // points to a folder.
    if (it->is_symlink(e2) || !it->is_directory(e2) || isHidden(name)) continue;
    ids.push_back(name);
  }
  std::map<std::string, SkillPtr> out;
  if (ids.empty()) {
    log::record(log::Level::Warn, "技能目录为空", {{"path", opts.BaseDir}});
    return out;
  }
  auto start = std::chrono::steady_clock::now();
  std::mutex mu;  // guards out
  std::atomic<size_t> next{0};
  std::optional<Error> failed;
  auto work = [&] {
    // The atomic counter hands each index to one worker; a worker leaves when its number reaches
    // ids.size().
    for (size_t i = next++; i < ids.size(); i = next++) {
      if (ctx.done()) {
        std::lock_guard lock(mu);
        if (!failed) failed = *ctx.err();
        return;
      }
      const std::string& id = ids[i];
      // Parsing runs without mu, so the workers read files side by side and queue just for the
      // insert.
      auto s = ParseSkillFile(id, (fs::path(opts.BaseDir) / id).string());
      if (!s) {
        log::record(log::Level::Warn, "加载技能失败，已跳过", {{"id", id}, {"error", s.error().message()}});
        continue;
      }
      s->LoadedAt.t = std::chrono::system_clock::now();
      std::lock_guard lock(mu);
      out[id] = std::make_shared<const Skill>(std::move(*s));
    }
  };
  // Three folders start three threads even under a limit of 100.
  size_t n = std::min<size_t>(ids.size(), static_cast<size_t>(opts.Concurrency));
  std::vector<std::jthread> workers;
  for (size_t i = 0; i < n; ++i) workers.emplace_back(work);
  // Destroying the jthreads joins them, so failed and out can be read below without mu.
  workers.clear();
  if (failed) return fail(*failed);
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  log::record(
      log::Level::Info, "技能加载完成",
      {{"total", ids.size()}, {"success", out.size()}, {"failed", ids.size() - out.size()}, {"elapsed", elapsed}});
  return out;
}

Manager::Made Manager::New(const std::string& dir) {
  Made m{std::make_shared<Manager>(), std::nullopt};
  // No installation runs before the first load: what a killed one left is settled now.
  RecoverInterrupted(dir);
  auto loaded = LoadAll(Context::background(), {dir, kDefaultConcurrency});
  if (!loaded) {
    m.error = errorf("加载技能失败: %w", loaded.error());
  } else {
    m.manager->skills_ = std::move(*loaded);
  }
  return m;
}

std::vector<SkillPtr> Manager::List() const {
  std::shared_lock lock(mu_);
  std::vector<SkillPtr> out;
  out.reserve(skills_.size());
  for (const auto& [id, s] : skills_) out.push_back(s);
  return out;
}

SkillPtr Manager::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = skills_.find(id);
  return it == skills_.end() ? nullptr : it->second;
}

Result<std::string> Manager::GetContent(const std::string& id) const {
  auto s = Get(id);
  if (!s) return fail(sprintf("技能不存在: %s", id));
  return s->Content();
}

Result<void> Manager::Reload(const std::string& dir) {
  std::unique_lock installs(reload_mu_);
  // The folder is read before mu_ is taken, so List and Get go on serving the old map meanwhile,
  // and an error returns before skills_ is touched.
  auto loaded = LoadAll(Context::background(), {dir, kDefaultConcurrency});
  if (!loaded) return fail(loaded.error());
  std::unique_lock lock(mu_);
  skills_ = std::move(*loaded);
  return {};
}

std::shared_ptr<std::mutex> Manager::idLock(const std::string& id) {
  std::lock_guard lock(ids_mu_);
  // The map holds weak pointers, so a mutex lives as long as some caller keeps it. Overlapping
  // calls for one id share it, and an expired slot is filled anew.
  auto& slot = id_locks_[id];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

Result<SkillPtr> Manager::Install(const Context& ctx, const std::string& dir, const std::string& id,
                                  const std::string& url) {
  std::shared_lock reload(reload_mu_);
  auto one = idLock(id);
  // The guard is declared after one, so the mutex is unlocked before this call drops its share of
  // it.
  std::lock_guard same_id(*one);
  auto s = skillmgr::Install(ctx, dir, id, url);
  if (!s) return fail(s.error());
  auto rec = std::make_shared<const Skill>(std::move(*s));
  std::unique_lock lock(mu_);
  skills_[rec->ID] = rec;
  return rec;
}

Manager::Made Shared(const std::string& dir) {
  static std::once_flag once;
  static Manager::Made first;
  bool mine = false;
  std::call_once(once, [&] {
    first = Manager::New(dir);
    mine = true;
  });
  if (mine) return first;
  return {first.manager, std::nullopt};
}

}  // namespace corvanta::skillmgr
