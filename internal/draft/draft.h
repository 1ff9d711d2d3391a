// The draft step of a clip job: loads the task's clip project, finds the Jianying draft
// library, grabs a cover frame, exports and installs the draft and tells the UI through
// "clip:draft" events ("start", then "done" or "failed"). Built once at start-up and handed
// to the clip service as its draft runner; it starts no threads and keeps no state between
// runs, so several tasks may export at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/clip/project.h"
#include "internal/clip/service.h"

namespace corvanta::apiclient {
class Client;
}

namespace corvanta::draft {

// The data of "clip:draft"; path only with "done", msg only with "failed".
struct Event {
  int64_t task_id = 0;
  std::string kind;  // "start", "done" or "failed"
  std::string path;
  std::string msg;
  bool operator==(const Event&) const = default;
};

struct Config {
  std::string Root;                                           // a fixed library folder; empty when unset
  std::function<std::string()> RootFunc;                      // the configured library folder, may be empty
  std::function<Result<clip::Project>(int64_t)> LoadProject;  // the task's project
  std::function<void(const Event&)> Notifier;
};

// "草稿导出依赖未装配".
const Error& ErrDepsMissing();

// Makes the draft folder and installs it; Root finds the library when none is configured.
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual Result<std::string> Export(const clip::Project& p, const std::string& library, const std::string& cover) = 0;
  virtual Result<std::string> Root() = 0;
};

// A cover frame of the project: the file's path (empty for none; the run deletes it) and a
// cleanup. The context bounds the grab.
struct Cover {
  std::string path;
  std::function<void()> cleanup;
};
using CoverFunc = std::function<Cover(const Context&, const clip::Project&)>;

// The longest a cover frame may take; a slower grab gives no cover.
inline constexpr std::chrono::seconds kCoverTimeout{60};

class Service : public clip::DraftRunner {
 public:
  // Uses the default cover (a frame of the main track's first clip) and the Jianying exporter.
  static std::shared_ptr<Service> NewService(Config cfg);
  explicit Service(Config cfg);

  // The draft step; blocks on the job's thread until the draft is installed or failed.
  Result<void> Run(const Context& ctx, int64_t taskID) override;

  // Settles what a draft install killed part-way left in the library (jianying::RecoverOnce):
  // called once at start-up, before the first run. Blocks on the file system.
  void Recover();

  // Meant for set-up before the first run; not synchronised.
  void SetNotifier(std::function<void(const Event&)> n) { notifier_ = std::move(n); }
  void SetCoverFunc(CoverFunc f) { coverFunc_ = std::move(f); }
  void SetExporter(std::shared_ptr<Exporter> e) { exporter_ = std::move(e); }

 private:
  Result<std::string> root();

  Config cfg_;
  std::function<void(const Event&)> notifier_;
  CoverFunc coverFunc_;
  std::shared_ptr<Exporter> exporter_;
};

// The task's stored clip project from the backend (its load and parse errors unchanged),
// with the task's post-production settings laid over it when the task can be read.
std::function<Result<clip::Project>(int64_t)> ProjectLoader(std::shared_ptr<apiclient::Client> client);

// The step itself with its collaborators; Service::Run assembles them.
Result<void> Run(
    const Context& ctx, int64_t taskID, const std::function<Result<clip::Project>(int64_t)>& load,
    const std::function<Result<std::string>()>& root,
    const std::function<Result<std::string>(const clip::Project&, const std::string&, const std::string&)>& exportDraft,
    const std::function<void(const Event&)>& notify, const CoverFunc& cover);

// The sentence the user sees for a failed export.
std::string message(const Error& err);

// A frame of the first clip of the enabled main video track, at its source start, grabbed
// into a work folder of the task (clip::clipWorkDir) that its cleanup removes.
Cover defaultCover(const Context& ctx, const clip::Project& p);

}  // namespace corvanta::draft
