// The bound local-asset service: the local asset manager and the file-manager action in
// front of the UI. Its start-up hook opens the process's database, repairs downloads the
// previous run left half done and checks the local copies; its shut-down hook closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/localasset/manager.h"
#include "platform/shell/binding.h"

namespace corvanta::services::localasset {

namespace la = corvanta::localasset;

// The answer of the actions that need local files while the cache is unavailable.
const Error& ErrCacheUnavailable();

class Service {
 public:
  using Emitter = std::function<void(const std::string& name, const json::Value& data)>;

  Service() = default;
  ~Service();

  // The service's name for the shell (not bound for the UI).
  std::string ServiceName() const { return "本地资产缓存"; }

  corvanta::Result<std::vector<la::Result>> Sync(const std::string& kind, const std::vector<la::Ref>& refs);
  corvanta::Result<std::optional<la::Result>> Resolve(const std::string& kind, int64_t task_id, int seq);
  corvanta::Result<std::string> GetRule(const std::string& kind, int64_t task_id, int seq);
  corvanta::Result<la::Result> Fetch(const std::string& kind, int64_t task_id, int seq);
  corvanta::Result<void> Reveal(const std::string& path);
  corvanta::Result<int64_t> MarkOrphans(const std::string& kind, const std::vector<int64_t>& task_ids);
  corvanta::Result<int> CleanupOrphans(const std::string& kind);
  corvanta::Result<int> Clear(const std::string& kind);
  corvanta::Result<int> SelfCheck(const std::string& kind);
  corvanta::Result<store::Stats> GetStats(const std::string& kind);
  corvanta::Result<la::LocalAssetListResult> ListLocal(const std::string& kind, const std::string& keyword, int offset,
                                                       int limit);
  corvanta::Result<int> CountLocal(const std::string& kind);
  corvanta::Result<void> DeleteTask(const std::string& kind, int64_t task_id);
  corvanta::Result<void> DeleteByID(int64_t id);

  // Start-up: never fails, so a broken cache never stops the program. `emit` sends a named
  // event to the UI (empty when there is no application).
  corvanta::Result<void> ServiceStartup(Emitter emit);
  // Shut-down: stops the check and the downloads, then closes the shared database.
  corvanta::Result<void> ServiceShutdown();

  // The manager after start-up, or null (before it, or for a run whose database failed).
  std::shared_ptr<la::Manager> manager() const { return mgr_.load(); }
  // Waits for the start-up self-check to finish (tests).
  void waitSelfCheck();

 private:
  std::atomic<std::shared_ptr<la::Manager>> mgr_;
  std::jthread check_;
};

// The service's bound methods; the object may be null when only the table is wanted.
shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::localasset
