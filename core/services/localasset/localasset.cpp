/*
 * Exposes the local asset cache to the UI and ties it to the application's start and stop.
 * `ServiceStartup` obtains the shared manager, prepares it and publishes it in `mgr_`, which the
 * bound methods load on each call. While `mgr_` is empty, queries give empty answers and
 * operations that need the cache fail with `ErrCacheUnavailable`. A background thread checks the
 * cached files after start-up, and shutdown stops it before closing the shared store.
 */
#include "core/services/localasset/localasset.h"

#include "base/guard.h"
#include "base/log.h"
#include "internal/localasset/shell.h"
#include "platform/shell/application.h"

namespace corvanta::services::localasset {

// Returns a reference to one static object, built on first use, so callers share the same
// sentinel.
const Error& ErrCacheUnavailable() {
  static const Error e = Error::sentinel("本地缓存不可用，已临时改用远程加载");
  return e;
}

// Covers a service destroyed without `ServiceShutdown`. After a normal shutdown the thread has
// been joined and this does nothing.
Service::~Service() {
  if (check_.joinable()) {
    check_.request_stop();
    check_.join();
  }
}

corvanta::Result<std::vector<la::Result>> Service::Sync(const std::string& kind, const std::vector<la::Ref>& refs) {
  // The manager is loaded once into a local, so the test and the call below use the same one even
  // if start-up publishes it in between. The other methods follow this pattern.
  auto m = mgr_.load();
  if (!m) return std::vector<la::Result>{};
  return m->Sync(kind, refs);
}

corvanta::Result<std::optional<la::Result>> Service::Resolve(const std::string& kind, int64_t task_id, int seq) {
  auto m = mgr_.load();
  // An empty optional reports no local copy, so a missing cache is not an error for this lookup.
  if (!m) return std::optional<la::Result>();
  return m->Resolve(kind, task_id, seq);
}

corvanta::Result<std::string> Service::GetRule(const std::string& kind, int64_t task_id, int seq) {
  auto m = mgr_.load();
  if (!m) return std::string();
  return m->GetRule(kind, task_id, seq);
}

corvanta::Result<la::Result> Service::Fetch(const std::string& kind, int64_t task_id, int seq) {
  auto m = mgr_.load();
  // A fetch has to produce a local file, so without a manager there is no honest empty answer and
  // it fails.
  if (!m) return fail(ErrCacheUnavailable());
  return m->Fetch(kind, task_id, seq);
}

// Works on a path alone and needs no manager, so it can be called even when the cache failed to
// start.
corvanta::Result<void> Service::Reveal(const std::string& path) { return la::Reveal(path); }

corvanta::Result<int64_t> Service::MarkOrphans(const std::string& kind, const std::vector<int64_t>& task_ids) {
  auto m = mgr_.load();
  if (!m) return int64_t(0);
  return m->MarkOrphans(kind, task_ids);
}

corvanta::Result<int> Service::CleanupOrphans(const std::string& kind) {
  auto m = mgr_.load();
  // Fails rather than returning 0, which would read as a clean-up that ran and found nothing.
  if (!m) return fail(ErrCacheUnavailable());
  return m->CleanupOrphans(kind);
}

corvanta::Result<int> Service::Clear(const std::string& kind) {
  auto m = mgr_.load();
  if (!m) return fail(ErrCacheUnavailable());
  return m->Clear(kind);
}

corvanta::Result<int> Service::SelfCheck(const std::string& kind) {
  auto m = mgr_.load();
  if (!m) return fail(ErrCacheUnavailable());
  return m->SelfCheck(kind);
}

corvanta::Result<store::Stats> Service::GetStats(const std::string& kind) {
  auto m = mgr_.load();
  if (!m) {
    // The counters keep their defaults, but the kind is filled in so the UI can match the answer
    // to its request.
    store::Stats s;
    s.Kind = kind;
    return s;
  }
  return m->Stats(kind);
}

corvanta::Result<la::LocalAssetListResult> Service::ListLocal(const std::string& kind, const std::string& keyword,
                                                              int offset, int limit) {
  auto m = mgr_.load();
  if (!m) return la::LocalAssetListResult{};
  return m->ListLocal(kind, keyword, offset, limit);
}

corvanta::Result<int> Service::CountLocal(const std::string& kind) {
  auto m = mgr_.load();
  if (!m) return 0;
  return m->CountLocal(kind);
}

corvanta::Result<void> Service::DeleteTask(const std::string& kind, int64_t task_id) {
  auto m = mgr_.load();
  if (!m) return fail(ErrCacheUnavailable());
  return m->DeleteTask(kind, task_id);
}

corvanta::Result<void> Service::DeleteByID(int64_t id) {
  auto m = mgr_.load();
  if (!m) return fail(ErrCacheUnavailable());
  return m->DeleteByID(id);
}

corvanta::Result<void> Service::ServiceStartup(Emitter emit) {
  auto shared = la::Shared();
  if (!shared) {
    // A cache that cannot open is logged and start-up still succeeds; `mgr_` stays empty and the
    // methods use their no-cache answers for this run.
    log::warn("[本地资产] 初始化失败，本次运行仅走远程直连: %v", shared.error());
    return {};
  }
  auto m = *shared;
  // Set before `Recover` and before the manager is published, so entries that become ready from
  // then on find the handler in place.
  m->SetReadyHandler([emit = std::move(emit)](const store::Entry& e) {
    if (emit) emit("localasset:ready", json::to_value(e));
  });
  // A failed recovery is just logged; the manager is still published and used.
  if (auto r = m->Recover(); !r) log::warn("[本地资产] 回收下载状态失败: %v", r.error());
  // Published after the handler and recovery steps, so UI calls do not reach a manager that is
  // half prepared.
  mgr_.store(m);
  // The check runs beside the UI; a fault in it is written to the crash log and ends only
  // the check.
  check_ = guard::thread("localasset.selfcheck", [m](std::stop_token st) {
    for (const auto& kind : la::Kinds()) {
      // Stop is looked at between kinds. A check already running for one kind finishes first, and
      // a join waits for it.
      if (st.stop_requested()) return;
      auto n = m->SelfCheck(kind);
      if (!n)
        log::warn("[本地资产] %s 自检失败: %v", kind, n.error());
      else if (*n > 0)
        log::info("[本地资产] %s 自检发现 %d 条本地文件失效", kind, *n);
    }
  });
  return {};
}

// Waits for the check to run to its end without asking it to stop. Afterwards the thread is no
// longer joinable, so shutdown skips its own join.
void Service::waitSelfCheck() {
  if (check_.joinable()) check_.join();
}

corvanta::Result<void> Service::ServiceShutdown() {
  // The check uses the manager, so it must have ended before `la::Close` runs below.
  if (check_.joinable()) {
    check_.request_stop();
    check_.join();
  }
  return la::Close();
}

// Start-up and shutdown are registered as hooks, not as UI methods. The emitter holds the
// application by reference, so the application must outlive the ready handler. The start-up result
// is dropped, which loses nothing because `ServiceStartup` logs its failures and returns success.
shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("localasset"), "Service")
      .method("Sync", &Service::Sync)
      .method("Resolve", &Service::Resolve)
      .method("GetRule", &Service::GetRule)
      .method("Fetch", &Service::Fetch)
      .method("Reveal", &Service::Reveal)
      .method("MarkOrphans", &Service::MarkOrphans)
      .method("CleanupOrphans", &Service::CleanupOrphans)
      .method("Clear", &Service::Clear)
      .method("SelfCheck", &Service::SelfCheck)
      .method("GetStats", &Service::GetStats)
      .method("ListLocal", &Service::ListLocal)
      .method("CountLocal", &Service::CountLocal)
      .method("DeleteTask", &Service::DeleteTask)
      .method("DeleteByID", &Service::DeleteByID)
      .on_startup([](Service& s, shell::Application& app) {
        (void)s.ServiceStartup([&app](const std::string& name, const json::Value& data) { app.emit(name, data); });
      })
      .on_shutdown([](Service& s) {
        if (auto r = s.ServiceShutdown(); !r) log::warn("[本地资产] 关闭数据库失败: %v", r.error());
      })
      .build();
}

}  // namespace corvanta::services::localasset
