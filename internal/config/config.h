// The one process-wide configuration record, stored in config.json. Relative paths in the
// file resolve against the file's own folder, so a portable installation keeps its data
// beside its configuration.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::config {

struct StorageConfig {
  std::string Database;
  std::string AssetsDir;
  std::map<std::string, std::string> Kinds;
  std::string SkillsDir;
  std::string MCPDir;
  std::string MediaTempDir;
  std::string StorageMode;
  std::string MaterialsDir;
  std::string HistoryDir;
  std::string OutputDir;
  std::string DraftRootDir;
  std::string TTSCacheDir;
  std::string PostCacheDir;
};

struct MediaConfig {
  std::string FFmpegPath;
  std::string FFprobePath;
  bool GPUAcceleration = false;
  std::string GPUEncoder;
};

struct GeneralConfig {
  std::string Language;
  bool RemoveWatermark = false;
  bool AutoLaunch = false;
  bool TrayIcon = true;
  bool PreventSleep = false;
  bool Notify = true;
  bool NotifySuccess = true;
  bool NotifyFail = true;
};

struct ClipConfig {
  int TaskConcurrency = 2;
};

struct Config {
  std::string ServerBaseURL;  // deployment setting; never read from or written to the file
  StorageConfig Storage;
  MediaConfig Media;
  GeneralConfig General;
  ClipConfig Clip;
  std::string path;  // the file this record was loaded from or saved to

  std::string AssetDir(const std::string& kind) const;
  int ClipConcurrency() const;
  int PostConcurrency() const;
  const std::string& OutputDir() const { return Storage.OutputDir; }
  const std::string& MaterialsPath() const { return Storage.MaterialsDir; }
  const std::string& DraftRootDir() const { return Storage.DraftRootDir; }
  const std::string& TTSCacheDir() const { return Storage.TTSCacheDir; }
  const std::string& PostCacheDir() const { return Storage.PostCacheDir; }
  const std::string& DatabasePath() const { return Storage.Database; }
  const std::string& Path() const { return path; }
  std::string DataRoot() const;
  std::vector<std::string> ProcessingCacheDirs() const;
  std::string OutputDayDir(std::chrono::system_clock::time_point t) const;
  std::string ManagedDayDir(std::chrono::system_clock::time_point t) const;
  std::string HistoryPath(const std::string& name) const;
  std::string DefaultOutputPath() const;
  std::string DefaultMaterialsPath() const;
  // Creates the storage folders that are missing, for the user alone (0700).
  Result<void> EnsureDirs() const;
  // Makes what earlier versions left readable to others the user's alone: the default
  // layout's folders beside the configuration file (0700), the configuration file and the
  // database with its log files (0600). Links and what cannot be changed are left as they are.
  void TightenPrivate() const;
};

// The file's form: keys in declaration order; ServerBaseURL and path are never in it.
inline auto json_fields(const StorageConfig*) {
  using S = StorageConfig;
  return json::fields(json::field(&S::Database, "database"), json::field(&S::AssetsDir, "assets_dir"),
                      json::field(&S::Kinds, "kinds").omitempty(), json::field(&S::SkillsDir, "skills_dir"),
                      json::field(&S::MCPDir, "mcp_dir"), json::field(&S::MediaTempDir, "media_temp_dir"),
                      json::field(&S::StorageMode, "storage_mode"), json::field(&S::MaterialsDir, "materials_dir"),
                      json::field(&S::HistoryDir, "history_dir"), json::field(&S::OutputDir, "output_dir"),
                      json::field(&S::DraftRootDir, "draft_root_dir"), json::field(&S::TTSCacheDir, "tts_cache_dir"),
                      json::field(&S::PostCacheDir, "post_cache_dir"));
}
inline auto json_fields(const MediaConfig*) {
  using M = MediaConfig;
  return json::fields(json::field(&M::FFmpegPath, "ffmpeg_path"), json::field(&M::FFprobePath, "ffprobe_path"),
                      json::field(&M::GPUAcceleration, "gpu_acceleration"),
                      json::field(&M::GPUEncoder, "gpu_encoder").omitempty());
}
inline auto json_fields(const GeneralConfig*) {
  using G = GeneralConfig;
  return json::fields(json::field(&G::Language, "language"), json::field(&G::RemoveWatermark, "remove_watermark"),
                      json::field(&G::AutoLaunch, "auto_launch"), json::field(&G::TrayIcon, "tray_icon"),
                      json::field(&G::PreventSleep, "prevent_sleep"), json::field(&G::Notify, "notify"),
                      json::field(&G::NotifySuccess, "notify_success"), json::field(&G::NotifyFail, "notify_fail"));
}
inline auto json_fields(const ClipConfig*) {
  return json::fields(json::field(&ClipConfig::TaskConcurrency, "task_concurrency"));
}
inline auto json_fields(const Config*) {
  return json::fields(json::field(&Config::Storage, "storage"), json::field(&Config::Media, "media"),
                      json::field(&Config::General, "general"), json::field(&Config::Clip, "clip"));
}

using ConfigPtr = std::shared_ptr<const Config>;

// The current record (loads once on first use). Shared and read-only: change it with
// Update or Save.
ConfigPtr Get();
// Loads once, then creates the data folders.
Result<void> Init();
// Copies the current record, lets `edit` change the copy, and saves it. Updates are
// serialised, so overlapping updates never lose an edit.
Result<void> Update(const std::function<void(Config&)>& edit);
// Normalises and writes the record, creates its folders, then publishes it.
Result<void> Save(std::shared_ptr<Config> cfg);

Config Default();
std::string NormalizeStorageMode(const std::string& mode);
// The deployment setting: CORVANTA_SERVER_URL, else the compiled-in default.
std::string ServerBaseURL();

// Internals, open to tests (a fresh load needs a fresh process otherwise).
namespace detail {
// Where the file is: config.json in the working folder, else beside the executable,
// else a new one in the working folder.
std::string resolvePath();
// Forgets the loaded record, so the next Get/Init/Update loads again.
void reset();
void normalizeValues(Config& c);
void normalize(Config& c, const std::string& path);
// A path made absolute against the folder of the configuration file `config_path`.
std::string absPath(const std::string& p, const std::string& config_path);
}  // namespace detail

}  // namespace corvanta::config
