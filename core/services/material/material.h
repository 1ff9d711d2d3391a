// The bound Material service: picking and importing videos, joining videos, material
// classes, listing, renaming, deleting and clearing materials (managed copies are removed
// only inside the materials folder), and the local parse queue whose progress reaches the
// UI as "material:parse" events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/services/material/queue.h"
#include "internal/apiclient/client.h"
#include "internal/material/import.h"
#include "platform/shell/binding.h"
#include "platform/shell/frontend.h"

namespace corvanta::services::material {

using corvanta::material::ImportFailure;

// Stops the local clip jobs of deleted clip tasks (the clip service).
class clipCanceller {
 public:
  virtual ~clipCanceller() = default;
  virtual void CancelMany(const std::vector<int64_t>& taskIDs) = 0;
};

// Any service with CancelMany(ids) seen as a clipCanceller.
template <class T>
std::shared_ptr<clipCanceller> CancellerOf(std::shared_ptr<T> svc);

struct PickedFile {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
};
inline auto json_fields(const PickedFile*) {
  return json::fields(json::field(&PickedFile::Path, "Path"), json::field(&PickedFile::Name, "Name"),
                      json::field(&PickedFile::Size, "Size"));
}

struct ImportFile {
  std::string path;
  std::string name;
};
inline auto json_fields(const ImportFile*) {
  return json::fields(json::field(&ImportFile::path, "path"), json::field(&ImportFile::name, "name"));
}

struct AddMaterialsRequest {
  int64_t class_id = 0;
  int64_t type = 0;
  std::string remarks;
  std::vector<std::string> tags;
  bool parse_now = false;
  int64_t parse_type = 0;
  std::vector<ImportFile> files;
};
inline auto json_fields(const AddMaterialsRequest*) {
  using T = AddMaterialsRequest;
  return json::fields(json::field(&T::class_id, "class_id"), json::field(&T::type, "type"),
                      json::field(&T::remarks, "remarks"), json::field(&T::tags, "tags"),
                      json::field(&T::parse_now, "parse_now"), json::field(&T::parse_type, "parse_type"),
                      json::field(&T::files, "files"));
}

struct AddMaterialsResult {
  std::vector<apiclient::Material> list;
  std::vector<ImportFailure> failed;
  std::vector<ImportFailure> existed;
};
inline auto json_fields(const AddMaterialsResult*) {
  using T = AddMaterialsResult;
  return json::fields(json::field(&T::list, "list"), json::field(&T::failed, "failed"),
                      json::field(&T::existed, "existed"));
}

struct ParseProgressEvent {
  int64_t material_id = 0;
  std::string stage;
  int64_t progress = 0;
  std::string message;
};
inline auto json_fields(const ParseProgressEvent*) {
  using T = ParseProgressEvent;
  return json::fields(json::field(&T::material_id, "material_id"), json::field(&T::stage, "stage"),
                      json::field(&T::progress, "progress"), json::field(&T::message, "message"));
}

struct ClearMaterialsResult {
  int64_t deleted = 0;
  std::vector<int64_t> material_ids;
  int64_t tasks_deleted = 0;
  int64_t files_failed = 0;
};
inline auto json_fields(const ClearMaterialsResult*) {
  using T = ClearMaterialsResult;
  return json::fields(json::field(&T::deleted, "deleted"), json::field(&T::material_ids, "material_ids"),
                      json::field(&T::tasks_deleted, "tasks_deleted"), json::field(&T::files_failed, "files_failed"));
}

struct MergeRequest {
  std::vector<std::string> Paths;
  std::string OutputName;
};
inline auto json_fields(const MergeRequest*) {
  return json::fields(json::field(&MergeRequest::Paths, "Paths"), json::field(&MergeRequest::OutputName, "OutputName"));
}

struct MergeResult {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  std::string Mode;
};
inline auto json_fields(const MergeResult*) {
  return json::fields(json::field(&MergeResult::Path, "Path"), json::field(&MergeResult::Name, "Name"),
                      json::field(&MergeResult::Size, "Size"), json::field(&MergeResult::Mode, "Mode"));
}

struct VideoProbe {
  std::string codec;
  std::string format;
  bool has_video = false;
};
inline auto json_fields(const VideoProbe*) {
  return json::fields(json::field(&VideoProbe::codec, "codec"), json::field(&VideoProbe::format, "format"),
                      json::field(&VideoProbe::has_video, "has_video"));
}

// Every bound method may be called from any thread at once; only the parse queue and the
// application's facilities are shared, and each keeps its own lock. Calls block for their
// backend request or dialog, MergeMaterials and ProbeVideo also for ffmpeg, and AddMaterials
// for the copies and probes of its files. A parse runs on the queue's threads; its events
// are emitted there, never under a lock, the outcome last.
class Service {
 public:
  // The application's facilities, set when it starts (tests set fakes).
  struct App {
    std::function<Result<std::vector<std::string>>(const shell::DialogOptions&)> open_files;
    std::function<Result<std::optional<std::string>>(const shell::DialogOptions&)> open_file;
    std::function<Result<std::vector<std::string>>(const shell::DialogOptions&)> choose_folders;
    std::function<void(const std::string&, const json::Value&)> emit;
  };

  // `runner` may be null: deleted clip tasks then stop no local jobs.
  Service(std::shared_ptr<apiclient::Client> client, std::shared_ptr<clipCanceller> runner);
  ~Service();

  Result<std::vector<PickedFile>> PickVideoFiles();
  Result<std::vector<PickedFile>> PickVideoDirectory();
  Result<MergeResult> MergeMaterials(MergeRequest req);
  Result<std::optional<PickedFile>> PickAudioFile();
  Result<std::vector<apiclient::MaterialClass>> ListMaterialClasses();
  Result<apiclient::MaterialClass> CreateMaterialClass(std::string name);
  Result<void> RenameMaterialClass(int64_t id, std::string name);
  Result<void> DeleteMaterialClass(int64_t id);
  Result<apiclient::MaterialList> ListMaterials(apiclient::MaterialQuery q);
  Result<std::vector<apiclient::Material>> GetMaterials(std::vector<int64_t> ids);
  Result<apiclient::MaterialDetail> GetMaterial(int64_t id);
  Result<apiclient::MaterialAudioResult> GetMaterialAudio(int64_t id);
  Result<void> RenameMaterial(int64_t id, std::string title);
  Result<void> DeleteMaterial(int64_t id);
  Result<ClearMaterialsResult> ClearMaterials(apiclient::MaterialClearRequest req);
  Result<AddMaterialsResult> AddMaterials(AddMaterialsRequest req);
  Result<void> StartMaterialParse(int64_t id);
  Result<int64_t> StartMaterialParseBatch(std::vector<int64_t> ids);
  std::vector<int64_t> ListRunningParseIDs();
  Result<VideoProbe> ProbeVideo(std::string path);
  // Removes a file MergeMaterials made in this run that no import has taken since: the page
  // closed its import without keeping it. Any other path is refused and nothing is removed.
  Result<void> DiscardMergedMaterial(std::string path);

  void setApp(App app);
  // Cancels running parses and waits for them, and removes the merged files no import took
  // (the shell's shut-down).
  void shutdown();
  // Settles, on a thread of its own, what imports killed part-way left in the materials
  // folder (material::RecoverInterruptedImports, asking the library which copies it holds);
  // imports wait for it. Called once at start-up; returns at once.
  void recoverImports();

  // The parse queue's run function: RunParse under a one-hour limit, reported as events.
  std::function<void()> runMaterialParse(int64_t id, const Context& ctx);

  // Tests replace the run function (before any parse is added: the queue is not guarded).
  void setRunForTest(ParseQueue::Run run);

 private:
  void emitParseProgress(int64_t id, const std::string& stage, int64_t progress, const std::string& message);
  // Deletes a file the backend named, only inside the materials folder; others are logged
  // and kept. Answers the removal's error, if any.
  Result<void> removeManagedCopy(const std::string& path);
  // A parse that failed here never reached the backend, which still lists the material as
  // pending: until it is parsed again, it is shown failed, with the reason.
  void showLocalFailure(apiclient::Material& m) const;
  void forgetLocalFailure(int64_t id);

  std::shared_ptr<apiclient::Client> client_;
  std::shared_ptr<clipCanceller> runner_;
  std::unique_ptr<ParseQueue> queue_;
  mutable std::mutex failed_mu_;           // guards failed_
  std::map<int64_t, std::string> failed_;  // material id → why its last parse here failed
  mutable std::mutex app_mu_;              // guards app_
  std::optional<App> app_;
  std::mutex merged_mu_;          // guards merged_
  std::set<std::string> merged_;  // MergeMaterials' outputs of this run that no import took yet
  std::mutex recovery_mu_;        // guards recovering_
  std::condition_variable recovery_cv_;
  bool recovering_ = false;  // the start-up settling of earlier imports runs; imports wait
  std::jthread recovery_;
};

// The service over the process-wide client.
std::shared_ptr<Service> NewService(std::shared_ptr<clipCanceller> runner);

std::vector<PickedFile> toPickedFiles(const std::vector<std::string>& paths);
// "*.mp3;*.wav;..." for the background-music dialog.
std::string AudioPattern();

shell::BoundService bind(std::shared_ptr<Service> svc);

// ---- template bodies

namespace detail {
template <class T>
class CancellerAdapter : public clipCanceller {
 public:
  explicit CancellerAdapter(std::shared_ptr<T> s) : s_(std::move(s)) {}
  void CancelMany(const std::vector<int64_t>& ids) override { s_->CancelMany(ids); }

 private:
  std::shared_ptr<T> s_;
};
}  // namespace detail

template <class T>
std::shared_ptr<clipCanceller> CancellerOf(std::shared_ptr<T> svc) {
  if (!svc) return nullptr;
  if constexpr (std::is_base_of_v<clipCanceller, T>)
    return svc;
  else
    return std::make_shared<detail::CancellerAdapter<T>>(std::move(svc));
}

}  // namespace corvanta::services::material
