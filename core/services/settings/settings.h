// The bound preferences service ("偏好设置"): reads and saves the user-facing part of the
// configuration, switches GPU-accelerated encoding after testing the machine, opens folder
// choosers, reports and clears storage while no job or parse runs, finds the Jianying draft
// folder, and lends the clip-configuration dialog its preset store. Bound calls may run
// concurrently: the service has no lock of its own, since configuration changes go through
// config::Update and the busy guard is a snapshot taken when a clearing starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/cliphistory/cliphistory.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/encoder.h"
#include "internal/storage/storage.h"
#include "platform/shell/binding.h"
#include "platform/shell/frontend.h"

namespace corvanta::services::settings {

// Whether any job of a runner is running or waiting (the clip and post-production services).
class jobChecker {
 public:
  virtual ~jobChecker() = default;
  virtual bool BusyAny() = 0;
};

// The material ids whose parse is running or waiting (the material service).
class parseChecker {
 public:
  virtual ~parseChecker() = default;
  virtual std::vector<int64_t> ListRunningParseIDs() = 0;
};

// A checker over any service that offers the operation; null (idle) for a null service.
template <class T>
std::shared_ptr<jobChecker> JobCheckerOf(std::shared_ptr<T> svc);
template <class T>
std::shared_ptr<parseChecker> ParseCheckerOf(std::shared_ptr<T> svc);

using General = config::GeneralConfig;

// The record exchanged with the preferences dialog.
struct Settings {
  std::string StorageMode;
  std::string MaterialsDir;
  std::string DefaultMaterialsDir;
  std::string OutputDir;
  std::string DefaultOutputDir;
  std::string DraftRootDir;
  std::string DetectedDraftRootDir;
  int ClipConcurrency = 0;
  int ClipConcurrencyMin = 0;
  int ClipConcurrencyMax = 0;
  bool GPUAcceleration = false;
  settings::General General;
};
inline auto json_fields(const Settings*) {
  using S = Settings;
  return json::fields(
      json::field(&S::StorageMode, "storage_mode"), json::field(&S::MaterialsDir, "materials_dir"),
      json::field(&S::DefaultMaterialsDir, "default_materials_dir"), json::field(&S::OutputDir, "output_dir"),
      json::field(&S::DefaultOutputDir, "default_output_dir"), json::field(&S::DraftRootDir, "draft_root_dir"),
      json::field(&S::DetectedDraftRootDir, "detected_draft_root_dir"),
      json::field(&S::ClipConcurrency, "clip_concurrency"), json::field(&S::ClipConcurrencyMin, "clip_concurrency_min"),
      json::field(&S::ClipConcurrencyMax, "clip_concurrency_max"), json::field(&S::GPUAcceleration, "gpu_acceleration"),
      json::field(&S::General, "general"));
}

struct StorageUsage {
  std::string Dir;
  int64_t Bytes = 0;
  int64_t Files = 0;
  bool Exists = false;
};
inline auto json_fields(const StorageUsage*) {
  return json::fields(json::field(&StorageUsage::Dir, "dir"), json::field(&StorageUsage::Bytes, "bytes"),
                      json::field(&StorageUsage::Files, "files"), json::field(&StorageUsage::Exists, "exists"));
}

// The folders cleared, in order, and the freed totals; `failed` counts entries that stayed.
struct CleanupResult {
  std::vector<std::string> Dirs;
  int64_t Bytes = 0;
  int64_t Files = 0;
  int64_t Failed = 0;
};
inline auto json_fields(const CleanupResult*) {
  return json::fields(json::field(&CleanupResult::Dirs, "dirs"), json::field(&CleanupResult::Bytes, "bytes"),
                      json::field(&CleanupResult::Files, "files"), json::field(&CleanupResult::Failed, "failed"));
}

class Service {
 public:
  // The application's folder chooser; set by the start-up hook.
  struct Dialogs {
    std::function<Result<std::optional<std::string>>(const shell::DialogOptions&)> choose_folder;
  };
  using GPUDetector = std::function<ffmpeg::GPUInfo(const Context&)>;

  // Absent checkers count as idle.
  Service(std::shared_ptr<jobChecker> clipBusy, std::shared_ptr<jobChecker> postBusy,
          std::shared_ptr<parseChecker> parseBusy, std::shared_ptr<cliphistory::Service> history);

  std::string ServiceName() const { return "偏好设置"; }

  // Every bound method blocks its calling bridge thread until done.
  Result<Settings> GetSettings();
  Result<void> SaveSettings(const Settings& s);
  // Runs the encoder test (up to 20 s); a failed test is a result with `supported` false.
  ffmpeg::GPUInfo DetectGPUAcceleration();
  Result<ffmpeg::GPUInfo> SetGPUAcceleration(bool enabled);
  Result<std::string> PickMaterialsDir();
  Result<std::string> PickOutputDir();
  Result<std::string> PickDraftRootDir();
  Result<StorageUsage> GetMaterialsUsage();
  Result<CleanupResult> ClearProcessingCache();
  Result<CleanupResult> ClearOutputs();
  Result<void> InstallHEVCComponent();
  Result<std::vector<cliphistory::Entry>> ListClipHistories(const std::string& kind);
  Result<cliphistory::Entry> SaveClipHistory(const std::string& kind, const std::string& name, const json::Value& form);
  Result<void> DeleteClipHistory(const std::string& kind, const std::string& id);

  void setDialogs(Dialogs d) { dialogs_ = std::move(d); }

  // Test seam: the encoder test (ffmpeg's own by default).
  void setGPUDetector(GPUDetector d) { detectGPU_ = std::move(d); }

 private:
  Result<void> ensureIdle(bool checkParse);
  Result<std::string> pickDir(const std::string& title, const std::string& start);

  std::shared_ptr<cliphistory::Service> history_;
  std::shared_ptr<jobChecker> clipBusy_;
  std::shared_ptr<jobChecker> postBusy_;
  std::shared_ptr<parseChecker> parseBusy_;
  std::optional<Dialogs> dialogs_;  // set once by the start-up hook, before any bound call
  GPUDetector detectGPU_;
};

// Applies the saved GPU choice to the encoder at once, then builds the service with its
// preset store (system clock, the configuration's history folder).
std::shared_ptr<Service> NewService(std::shared_ptr<jobChecker> clipBusy, std::shared_ptr<jobChecker> postBusy,
                                    std::shared_ptr<parseChecker> parseBusy);

shell::BoundService bind(std::shared_ptr<Service> svc);

// Internals open to tests.
namespace detail {
// The Jianying draft folder found on this machine, or empty text.
std::string detectDraftRoot();
// The paths every clearing protects, in order, with the home folder last.
std::vector<std::string> criticalPaths(const config::Config& c);
// Checks every target before anything is deleted, drops repeated targets and clears the
// rest in order with `clear`.
using ClearFn = std::function<Result<storage::Cleared>(const std::string&, const std::vector<std::string>&)>;
Result<CleanupResult> clearDirs(const std::vector<std::string>& targets, const std::vector<std::string>& protect,
                                const ClearFn& clear);
}  // namespace detail

// ---- adapters ----------------------------------------------------------------------------

namespace detail {
template <class T>
class JobCheckerAdapter : public jobChecker {
 public:
  explicit JobCheckerAdapter(std::shared_ptr<T> s) : s_(std::move(s)) {}
  bool BusyAny() override { return s_->BusyAny(); }

 private:
  std::shared_ptr<T> s_;
};
template <class T>
class ParseCheckerAdapter : public parseChecker {
 public:
  explicit ParseCheckerAdapter(std::shared_ptr<T> s) : s_(std::move(s)) {}
  std::vector<int64_t> ListRunningParseIDs() override {
    auto ids = s_->ListRunningParseIDs();
    if constexpr (requires { ids.has_value(); }) {
      return ids ? std::vector<int64_t>(ids->begin(), ids->end()) : std::vector<int64_t>{};
    } else {
      return std::vector<int64_t>(ids.begin(), ids.end());
    }
  }

 private:
  std::shared_ptr<T> s_;
};
}  // namespace detail

template <class T>
std::shared_ptr<jobChecker> JobCheckerOf(std::shared_ptr<T> svc) {
  if (!svc) return nullptr;
  if constexpr (std::is_base_of_v<jobChecker, T>)
    return svc;
  else
    return std::make_shared<detail::JobCheckerAdapter<T>>(std::move(svc));
}
template <class T>
std::shared_ptr<parseChecker> ParseCheckerOf(std::shared_ptr<T> svc) {
  if (!svc) return nullptr;
  if constexpr (std::is_base_of_v<parseChecker, T>)
    return svc;
  else
    return std::make_shared<detail::ParseCheckerAdapter<T>>(std::move(svc));
}

}  // namespace corvanta::services::settings
