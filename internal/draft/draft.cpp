/*
 * Turns a clip task's project into an installed Jianying draft and reports progress as events.
 * Service binds its configuration, exporter and cover function to the free Run, which does the
 * work in a fixed order: load, find the library, grab the cover, export, delete the cover, report.
 * A failed load returns with no event, and a missing library sends "failed" without a "start".
 * After "start", exactly one "done" or "failed" follows. The cover is optional: defaultCover
 * answers every problem with an empty Cover, and the export then gets an empty path.
 */
#include "internal/draft/draft.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "internal/apiclient/client.h"
#include "internal/clip/errors.h"
#include "internal/clip/road.h"
#include "internal/ffmpeg/extract.h"
#include "internal/jianying/export.h"

namespace corvanta::draft {

namespace {

constexpr const char* kCanceledText = "已取消导出";

class jianyingExporter : public Exporter {
 public:
  Result<std::string> Export(const clip::Project& p, const std::string& library, const std::string& cover) override {
    auto r = jianying::Export(&p, library, cover);
    if (!r) return fail(r.error());
    return r->Path;
  }
  Result<std::string> Root() override {
    // getenv gives null for an unset variable, so that case is passed on as empty text.
    const char* v = std::getenv("LOCALAPPDATA");
    return jianying::DetectRoot(v ? v : "");
  }
};

// Uses the error_code form of remove, so a file that is already gone or cannot be deleted neither
// throws nor fails the run.
void removeQuietly(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// An asset with the right id but no path is skipped and the search goes on, so a later entry with
// the same id can still supply the path. Empty text means none was found.
std::string assetPath(const clip::Project& p, const std::string& id) {
  for (const auto& a : p.assets)
    if (a.id == id && !a.path.empty()) return a.path;
  return {};
}

}  // namespace

const Error& ErrDepsMissing() {
  static const Error e = Error::sentinel("草稿导出依赖未装配");
  return e;
}

std::shared_ptr<Service> Service::NewService(Config cfg) { return std::make_shared<Service>(std::move(cfg)); }

// notifier_ is copied out of cfg_, which works because cfg_ is declared, and so initialised,
// first. Keep that order in the class.
Service::Service(Config cfg)
    : cfg_(std::move(cfg)),
      notifier_(cfg_.Notifier),
      coverFunc_(defaultCover),
      exporter_(std::make_shared<jianyingExporter>()) {}

// Order of precedence: the fixed folder, then a non-empty answer from RootFunc, then the
// exporter's own search. RootFunc is asked again on each call, so a changed setting counts from
// the next run.
Result<std::string> Service::root() {
  if (!cfg_.Root.empty()) return cfg_.Root;
  if (cfg_.RootFunc)
    if (std::string r = cfg_.RootFunc(); !r.empty()) return r;
  return exporter_->Root();
}

void Service::Recover() {
  if (auto library = root(); library) jianying::RecoverOnce(*library);
}

Result<void> Service::Run(const Context& ctx, int64_t taskID) {
  // A Service without a notifier gets a silent one, because the free Run treats an empty notify as
  // a missing dependency. An empty LoadProject is not replaced and ends in ErrDepsMissing.
  auto notify = notifier_ ? notifier_ : [](const Event&) {};
  auto exporter = exporter_;
  return draft::Run(
      ctx, taskID, cfg_.LoadProject, [this] { return root(); },
      [exporter](const clip::Project& p, const std::string& lib, const std::string& cover) {
        return exporter->Export(p, lib, cover);
      },
      notify, coverFunc_);
}

Result<void> Run(
    const Context& ctx, int64_t taskID, const std::function<Result<clip::Project>(int64_t)>& load,
    const std::function<Result<std::string>()>& root,
    const std::function<Result<std::string>(const clip::Project&, const std::string&, const std::string&)>& exportDraft,
    const std::function<void(const Event&)>& notify, const CoverFunc& cover) {
  if (!load || !root || !exportDraft || !notify) return fail(ErrDepsMissing());
  auto project = load(taskID);
  if (!project) return fail(project.error());
  // The draft's folder and the cover's work folder are named by the task this run is for:
  // a stored project need not name its task, and one task's draft must not replace another's.
  project->task.id = taskID;

  auto cancelled = [&]() -> Result<void> {
    notify(Event{taskID, "failed", "", kCanceledText});
    return fail(ctx.err().value_or(ErrCanceled()));
  };
  // Once the context is done, whatever error came up is reported as a cancellation, since stopping
  // the job may itself have caused it.
  auto failWith = [&](const Error& err) -> Result<void> {
    if (ctx.done()) return cancelled();
    notify(Event{taskID, "failed", "", message(err)});
    return fail(err);
  };

  auto library = root();
  if (!library) return failWith(library.error());
  if (ctx.done()) return cancelled();
  notify(Event{taskID, "start", "", ""});

  Cover c;
  if (cover) c = cover(ctx, *project);
  auto installed = exportDraft(*project, *library, c.path);
  // The cleanup may already have deleted the file along with its folder; the removal after it
  // serves covers that come with a path but no cleanup. Both run before the export's result is
  // looked at, so a failed export leaves no frame behind either.
  if (c.cleanup) c.cleanup();
  removeQuietly(c.path);

  if (!installed) return failWith(installed.error());
  // The draft stays installed, but the job was stopped: the user sees it as cancelled.
  if (ctx.done()) return cancelled();
  notify(Event{taskID, "done", *installed, ""});
  return {};
}

std::string message(const Error& err) {
  if (err.is(jianying::ErrRootNotFound())) return "未检测到剪映草稿目录，请在设置中指定草稿库位置";
  if (err.is(clip::ErrProjectMissing())) return "工程文件不存在，请先完成处理";
  if (err.is(clip::ErrProjectInvalid())) return "工程文件版本不支持，请重新处理";
  if (err.is(clip::ErrNoMainTrack())) return "工程缺少主视频轨，请重新处理";
  if (err.is(clip::ErrNoSegments())) return "工程没有可导出的片段";
  // Tested after the specific errors, so that one of them keeps its own sentence even if it also
  // carries ENOENT. Anything unmatched is shown with its own message.
  if (syserr::error_errno(err) == ENOENT) return sprintf("素材或目录不存在：%v", err);
  return err.message();
}

std::function<Result<clip::Project>(int64_t)> ProjectLoader(std::shared_ptr<apiclient::Client> client) {
  // The lambda holds its own reference to the client, so the loader may outlive the caller's
  // pointer.
  return [client](int64_t taskID) -> Result<clip::Project> {
    auto project = clip::loadProject(client.get(), taskID);
    if (!project) return project;
    // A task that cannot be read leaves the stored project as it is.
    if (auto task = client->GetClipTaskContext(Context::background(), taskID))
      clip::ApplyPostConfig(*project, task->config);
    return project;
  };
}

Cover defaultCover(const Context& ctx, const clip::Project& p) {
  const clip::ProjectTrack* main = nullptr;
  for (const auto& t : p.tracks)
    if (t.enabled && t.kind == "video" && t.role == "main" && !t.clips.empty()) {
      main = &t;
      break;
    }
  if (!main) return {};
  // Safe to take because the search above accepts only a track that has clips; the first such
  // track wins.
  const clip::ProjectClip& first = main->clips.front();
  std::string path = assetPath(p, first.assetId);
  if (path.empty() || filepath::has_control_char(path) || !std::filesystem::exists(path)) return {};

  // The frame is grabbed into a work folder of the job, which the next start clears when the
  // program is killed before the run has deleted it.
  auto work = clip::clipWorkDir(p.task.id);
  if (!work) return {};
  auto bounded = with_timeout(ctx, kCoverTimeout);
  // sourceIn is divided by 1e6 to give seconds: 500000 asks for the frame at 0.5.
  auto frame =
      ffmpeg::ExtractFrameFromVideoContext(bounded.ctx, path, static_cast<double>(first.sourceIn) / 1e6, *work);
  bounded.cancel();
  // No Cover is returned here, so nobody else would clear the work folder. On success that duty
  // passes to the caller through the cleanup.
  if (!frame) {
    clip::cleanupWorkDir(*work);
    return {};
  }
  return Cover{*frame, [dir = *work] { clip::cleanupWorkDir(dir); }};
}

}  // namespace corvanta::draft
