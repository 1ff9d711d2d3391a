/*
 * Serves the UI's work with video materials: choosing, importing, merging, listing, deleting and
 * parsing them, with the library kept by the backend client. An import splits off known paths,
 * waits for the start-up settling, prepares the rest and creates them in one request. Merge
 * outputs stay in merged_ until an import takes them, they are discarded, or shut-down deletes
 * them. Parses run through queue_, and a local failure is kept in failed_ so that later listings
 * can show it. Until setApp has run, dialogs fail and progress events are dropped.
 */
#include "core/services/material/material.h"

#include <sys/stat.h>

#include <chrono>
#include <set>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/apiclient/shared.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/concat.h"
#include "internal/ffmpeg/paths.h"
#include "internal/ffmpeg/probe.h"
#include "internal/ffmpeg/runner.h"
#include "internal/material/parse.h"
#include "platform/shell/application.h"

namespace corvanta::services::material {

namespace mat = corvanta::material;

namespace {

constexpr int kParseLimit = 2;
// The clock starts inside runMaterialParse, so time spent waiting in the queue does not count
// towards the hour.
constexpr auto kParseTimeLimit = std::chrono::hours(1);
// A material's parse_status as the backend lists it.
constexpr int64_t kParsePending = 0;
constexpr int64_t kParseFailed = 3;

const Error& errNoApp() {
  static const Error e("应用未初始化");
  return e;
}

}  // namespace

std::string AudioPattern() {
  static const char* exts[] = {".mp3", ".wav", ".m4a", ".aac", ".flac", ".ogg"};
  std::vector<std::string> parts;
  for (const char* e : exts) parts.push_back(std::string("*") + e);
  return strings::join(parts, ";");
}

// A path that cannot be read is kept with size 0 instead of being dropped. The result thus has one
// entry per path in the same order, which PickAudioFile relies on when it takes element 0.
std::vector<PickedFile> toPickedFiles(const std::vector<std::string>& paths) {
  std::vector<PickedFile> out;
  for (const auto& p : paths) {
    struct stat st {};
    int64_t size = ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    out.push_back({p, filepath::base(p), size});
  }
  return out;
}

Service::Service(std::shared_ptr<apiclient::Client> client, std::shared_ptr<clipCanceller> runner)
    : client_(std::move(client)), runner_(std::move(runner)) {
  // The run function holds a bare pointer to this service, so the queue has to be stopped before
  // the members it uses are destroyed; the destructor does that through shutdown().
  queue_ = std::make_unique<ParseQueue>(kParseLimit,
                                        [this](int64_t id, const Context& ctx) { return runMaterialParse(id, ctx); });
}

Service::~Service() { shutdown(); }

std::shared_ptr<Service> NewService(std::shared_ptr<clipCanceller> runner) {
  return std::make_shared<Service>(apiclient::SharedClient(), std::move(runner));
}

void Service::setApp(App app) {
  std::lock_guard lock(app_mu_);
  app_ = std::move(app);
}

// The order matters: the queue and the settling thread are finished first, as both use this
// object, and the leftover merge outputs are deleted last. The shell's hook and the destructor
// both come here; on the second pass the thread is no longer joinable and merged_ is empty.
void Service::shutdown() {
  if (queue_) queue_->stop();
  if (recovery_.joinable()) recovery_.join();
  std::set<std::string> left;
  {
    // The set is emptied under the lock and the files are deleted after it is released, so disk
    // work does not hold up other users of merged_.
    std::lock_guard lock(merged_mu_);
    left.swap(merged_);
  }
  for (const auto& path : left)
    if (auto r = removeManagedCopy(path); !r) log::warn("[素材] 未导入的合并产物删除失败 %s: %v", path, r.error());
}

void Service::recoverImports() {
  {
    // Set here, before any call can import: imports wait until the settling is done.
    std::lock_guard lock(recovery_mu_);
    // A finished thread stays joinable until shutdown() joins it, so a second call does nothing
    // even after the settling has ended.
    if (recovering_ || recovery_.joinable()) return;
    recovering_ = true;
  }
  recovery_ = guard::thread("material.recover", [this] {
    // The destructor clears the flag on every way out of the thread's function, including the
    // unwinding of an exception. Without it an import waiting on recovery_cv_ would never go on.
    // The lock is released before the notification, so a woken import does not run straight into a
    // held mutex.
    struct Done {
      Service* s;
      ~Done() {
        {
          std::lock_guard lock(s->recovery_mu_);
          s->recovering_ = false;
        }
        s->recovery_cv_.notify_all();
      }
    } done{this};
    auto client = client_;
    int removed = mat::RecoverInterruptedImports(
        [client](const std::vector<std::string>& paths) -> Result<std::vector<std::string>> {
          // An unanswered question is returned as an error and not as an empty list, because an
          // empty list would say that the library holds none of these copies.
          if (!client) return fail(Error("云端客户端未就绪"));
          auto existed = client->CheckMaterials(paths);
          if (!existed) return fail(existed.error());
          std::vector<std::string> out;
          for (const auto& e : *existed) out.push_back(e.path);
          return out;
        });
    if (removed > 0) log::info("[素材] 已清理上次中断导入留下的文件 %d 个", removed);
  });
}

void Service::setRunForTest(ParseQueue::Run run) { queue_ = std::make_unique<ParseQueue>(kParseLimit, std::move(run)); }

// ---- picking

Result<std::vector<PickedFile>> Service::PickVideoFiles() {
  // The facilities are copied under the lock and used after it. A dialog stays open as long as the
  // user likes, and holding app_mu_ meanwhile would block emitParseProgress on the parse threads.
  // The other pickers do the same.
  std::optional<App> app;
  {
    std::lock_guard lock(app_mu_);
    app = app_;
  }
  if (!app || !app->open_files) return fail(errNoApp());
  shell::DialogOptions o;
  o.title = "选择视频文件";
  o.multiple = true;
  o.filters = {{"视频文件", mat::VideoPattern()}};
  auto picked = app->open_files(o);
  // A dialog error and a cancelled dialog get the same answer, an empty list.
  if (!picked || picked->empty()) return std::vector<PickedFile>{};
  std::vector<std::string> paths;
  // A file whose path text is refused is left out and the others are kept; PickVideoDirectory
  // instead fails the whole call for such a folder.
  for (const auto& p : *picked)
    if (mat::checkPathText(p)) paths.push_back(p);
  return toPickedFiles(paths);
}

Result<std::vector<PickedFile>> Service::PickVideoDirectory() {
  std::optional<App> app;
  {
    std::lock_guard lock(app_mu_);
    app = app_;
  }
  if (!app || !app->choose_folders) return fail(errNoApp());
  shell::DialogOptions o;
  o.title = "选择素材文件夹";
  o.multiple = true;
  auto picked = app->choose_folders(o);
  if (!picked || picked->empty()) return std::vector<PickedFile>{};
  std::vector<std::string> roots;
  for (const auto& p : *picked) {
    if (p.empty()) continue;
    if (auto c = mat::checkPathText(p); !c) return fail(c.error());
    roots.push_back(p);
  }
  if (roots.empty()) return std::vector<PickedFile>{};
  auto paths = mat::collectVideos(roots);
  if (!paths) return fail(paths.error());
  return toPickedFiles(*paths);
}

Result<std::optional<PickedFile>> Service::PickAudioFile() {
  std::optional<App> app;
  {
    std::lock_guard lock(app_mu_);
    app = app_;
  }
  if (!app || !app->open_file) return fail(errNoApp());
  shell::DialogOptions o;
  o.title = "选择背景音乐";
  o.filters = {{"音频文件", AudioPattern()}};
  auto picked = app->open_file(o);
  // A dialog error, a cancelled dialog and a blank path all mean that no file was chosen; only a
  // path with unacceptable text is an error.
  if (!picked || !*picked || utf8::trim_space(**picked).empty()) return std::optional<PickedFile>{};
  if (auto c = mat::checkPathText(**picked); !c) return fail(c.error());
  return std::optional<PickedFile>(toPickedFiles({**picked})[0]);
}

// ---- import and merge

Result<AddMaterialsResult> Service::AddMaterials(AddMaterialsRequest req) {
  // The outcome is split over three lists: existed for known paths, failed for files that could
  // not be prepared, and list for the created materials. If the create request itself fails, the
  // call returns only that error and the other two lists are lost with it.
  if (req.files.empty()) return fail(Error("请至少选择一个素材"));
  if (!client_) return fail(Error("云端客户端未就绪"));
  std::vector<mat::ImportItem> items;
  for (const auto& f : req.files) items.push_back({f.path, f.name});
  auto known =
      mat::DuplicateRules(items, [&](const std::vector<std::string>& paths) -> Result<std::vector<std::string>> {
        auto existed = client_->CheckMaterials(paths);
        if (!existed) return fail(existed.error());
        std::vector<std::string> out;
        for (const auto& e : *existed) out.push_back(e.path);
        return out;
      });
  AddMaterialsResult result;
  std::vector<mat::ImportItem> fresh;
  for (const auto& it : items) {
    std::string p(utf8::trim_space(it.Path));
    // The lookup uses the trimmed path, while the item goes on as it was given. A blank path is
    // not looked up but passed on, which leaves the decision to Prepare.
    if (!p.empty() && known.contains(p))
      result.existed.push_back({p, "素材已入库，请勿重复提交"});
    else
      fresh.push_back(it);
  }
  // Copies of this import are pending until the library answers; the start-up settling of
  // earlier ones must not see them.
  {
    std::unique_lock lock(recovery_mu_);
    recovery_cv_.wait(lock, [this] { return !recovering_; });
  }
  auto [prepared, failed] = mat::Prepare(fresh);
  result.failed = std::move(failed);
  // With nothing left to create, no request is sent; the call still succeeds and carries the
  // reasons in existed and failed.
  if (prepared.empty()) return result;
  std::vector<apiclient::MaterialCreateItem> create;
  for (const auto& p : prepared)
    create.push_back({p.Title, req.class_id, req.type, req.remarks, req.tags, p.Path, p.Source, p.Managed, p.FileSize,
                      p.Width, p.Height, p.Duration, req.parse_now, req.parse_type});
  // The answer is only kept here and tested after SettleImport, which has to run for a refusal as
  // well as for a success.
  auto created = client_->CreateMaterials(create);
  // No copy made for a refused import stays behind.
  mat::SettleImport(prepared, bool(created));
  if (!created) return fail(created.error());
  {
    // A merged file that is now a material's is the library's: it is never discarded.
    std::lock_guard lock(merged_mu_);
    // Both the source and the stored path are erased, since either may be the merge output;
    // erasing a path that is not in the set does nothing. An entry left behind would let
    // shutdown() delete a file the library now uses.
    for (const auto& p : prepared) {
      merged_.erase(p.Source);
      merged_.erase(p.Path);
    }
  }
  result.list = std::move(*created);
  return result;
}

// All names and paths are checked, and the tools looked for, before a folder is made or ffmpeg
// starts. The output is then entered in merged_, which is what later allows DiscardMergedMaterial
// or shutdown() to delete it.
Result<MergeResult> Service::MergeMaterials(MergeRequest req) {
  if (req.Paths.size() < 2) return fail(Error("至少需要选择两个素材才能合并"));
  std::string name(utf8::trim_space(req.OutputName));
  if (name.empty()) return fail(Error("输出文件名不能为空"));
  // Only a bare file name passes: "a/b.mp4" has the base "b.mp4", differs from it and is refused.
  // The backslash is tested separately, so "a\b.mp4" is refused even where a backslash is an
  // ordinary character in names.
  if (name != filepath::base(name) || name.find('\\') != std::string::npos)
    return fail(Error("输出文件名不能包含路径分隔符"));
  if (auto c = mat::checkPathText(name); !c) return fail(c.error());
  for (const auto& p : req.Paths)
    if (auto c = mat::checkPathText(p); !c) return fail(c.error());
  auto cfg = config::Get();
  if (auto r = ffmpeg::CheckAvailable(cfg->Media.FFmpegPath, cfg->Media.FFprobePath); !r) return fail(r.error());
  std::string day = cfg->ManagedDayDir(std::chrono::system_clock::now());
  if (auto r = filepath::mkdir_all(day, 0755); !r) return fail(errorf("生成产物路径失败: %w", r.error()));
  auto target = ffmpeg::UniqueOutput(filepath::join({day, name}));
  if (!target) return fail(errorf("生成产物路径失败: %w", target.error()));
  // The background context is never cancelled, so the merge runs until ffmpeg ends, and shutdown()
  // does not interrupt it.
  auto merged = ffmpeg::MergeVideos(Context::background(), req.Paths, *target);
  if (!merged) return fail(errorf("合并素材失败: %w", merged.error()));
  // From here on the path reported by the merge is used, not the target asked for, so the size,
  // the merged_ entry and the answer all describe the same file.
  struct stat st {};
  int64_t size = ::stat(merged->Path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  {
    std::lock_guard lock(merged_mu_);
    merged_.insert(merged->Path);
  }
  return MergeResult{merged->Path, filepath::base(merged->Path), size, merged->Mode};
}

Result<void> Service::DiscardMergedMaterial(std::string path) {
  {
    std::lock_guard lock(merged_mu_);
    // The erase is both the check and the claim: of two calls for the same path, only one gets
    // past it. The comparison is by exact text, so the caller must hand back the path just as
    // MergeMaterials returned it.
    if (merged_.erase(path) == 0) return fail(Error("只能删除本次合并生成且尚未导入的文件"));
  }
  if (!mat::insideManagedRoot(path)) return fail(Error("合并产物不在素材库目录中，未删除"));
  if (auto r = mat::RemoveManaged(path); !r) return fail(errorf("删除合并产物失败: %w", r.error()));
  return {};
}

// ---- classes

Result<std::vector<apiclient::MaterialClass>> Service::ListMaterialClasses() {
  if (!client_) return fail(Error("云端客户端未就绪"));
  return client_->ListMaterialClasses();
}

Result<apiclient::MaterialClass> Service::CreateMaterialClass(std::string name) {
  if (utf8::trim_space(name).empty()) return fail(Error("分类名称不能为空"));
  if (!client_) return fail(Error("云端客户端未就绪"));
  return client_->CreateMaterialClass(name);
}

Result<void> Service::RenameMaterialClass(int64_t id, std::string name) {
  if (id <= 0) return fail(Error("无效的分类ID"));
  if (utf8::trim_space(name).empty()) return fail(Error("分类名称不能为空"));
  if (!client_) return fail(Error("云端客户端未就绪"));
  return client_->RenameMaterialClass(id, name);
}

Result<void> Service::DeleteMaterialClass(int64_t id) {
  if (id <= 0) return fail(Error("无效的分类ID"));
  if (!client_) return fail(Error("云端客户端未就绪"));
  return client_->DeleteMaterialClass(id);
}

// ---- library

void Service::forgetLocalFailure(int64_t id) {
  std::lock_guard lock(failed_mu_);
  failed_.erase(id);
}

void Service::showLocalFailure(apiclient::Material& m) const {
  // Only a pending material is changed, so any other status from the backend wins over an older
  // local reason. With failed_[7] set, material 7 listed as 0 is shown as 3 with that reason;
  // listed as anything else, it stays as it came.
  if (m.parse_status != kParsePending) return;
  std::lock_guard lock(failed_mu_);
  if (auto it = failed_.find(m.id); it != failed_.end()) m.parse_status = kParseFailed, m.parse_msg = it->second;
}

Result<apiclient::MaterialList> Service::ListMaterials(apiclient::MaterialQuery q) {
  if (!client_) return fail(Error("云端客户端未就绪"));
  auto list = client_->ListMaterials(&q);
  if (list)
    for (auto& m : list->list) showLocalFailure(m);
  return list;
}

Result<std::vector<apiclient::Material>> Service::GetMaterials(std::vector<int64_t> ids) {
  if (!client_) return fail(Error("云端客户端未就绪"));
  auto list = client_->GetMaterials(ids);
  if (list)
    for (auto& m : *list) showLocalFailure(m);
  return list;
}

Result<apiclient::MaterialDetail> Service::GetMaterial(int64_t id) {
  if (!client_) return fail(Error("云端客户端未就绪"));
  auto m = client_->GetMaterial(id);
  if (m) showLocalFailure(*m);
  return m;
}

Result<apiclient::MaterialAudioResult> Service::GetMaterialAudio(int64_t id) {
  if (id <= 0) return fail(Error("无效的素材ID"));
  if (!client_) return fail(Error("云端客户端未就绪"));
  return client_->GetMaterialAudioContext(Context::background(), id);
}

Result<void> Service::RenameMaterial(int64_t id, std::string title) {
  if (id <= 0) return fail(Error("无效的素材ID"));
  if (!client_) return fail(Error("云端客户端未就绪"));
  return client_->RenameMaterial(id, title);
}

// A path outside the managed folder counts as success, so an error from here means that a removal
// inside the folder failed.
Result<void> Service::removeManagedCopy(const std::string& path) {
  if (!mat::insideManagedRoot(path)) {
    // The backend names the file; only our own managed folder is ever cleaned.
    log::warn("[素材] 文件不在素材库目录内，已跳过删除: %s", path);
    return {};
  }
  return mat::RemoveManaged(path);
}

Result<void> Service::DeleteMaterial(int64_t id) {
  if (id <= 0) return fail(Error("无效的素材ID"));
  if (!client_) return fail(Error("云端客户端未就绪"));
  // The backend goes first: if it refuses, the queued parse and the file are left untouched.
  auto r = client_->DeleteMaterial(id);
  if (!r) return fail(r.error());
  queue_->drop({id});
  // The file goes only when the backend marks it as managed and not as shared. A failed removal is
  // reported although the material is already gone, which is why the message says so.
  if (r->managed && !r->shared) {
    if (auto rm = removeManagedCopy(r->path); !rm)
      return fail(errorf("素材已删除，但清理托管文件失败: %w", rm.error()));
  }
  return {};
}

Result<ClearMaterialsResult> Service::ClearMaterials(apiclient::MaterialClearRequest req) {
  if (!client_) return fail(Error("云端客户端未就绪"));
  auto r = client_->ClearMaterials(req.class_id, req.parse_status, req.clear_tasks);
  if (!r) return fail(r.error());
  // As in DeleteMaterial, local work is stopped only after the backend has deleted the records.
  // The parses are dropped and the clip jobs cancelled before their files are removed.
  queue_->drop(r->material_ids);
  if (runner_) runner_->CancelMany(r->task_ids);
  std::vector<std::string> failures;
  // Every file is tried even after a failure. Failures are logged and counted in the answer, and
  // do not fail the call, unlike in DeleteMaterial. Files skipped for lying outside the managed
  // folder are not counted.
  for (const auto& f : r->files)
    if (auto rm = removeManagedCopy(f); !rm) failures.push_back(rm.error().what());
  if (!failures.empty()) log::warn("[素材] 托管文件清理失败 %d 个: %s", failures.size(), strings::join(failures, "；"));
  return ClearMaterialsResult{r->deleted, r->material_ids, r->tasks_deleted, static_cast<int64_t>(failures.size())};
}

Result<VideoProbe> Service::ProbeVideo(std::string path_in) {
  std::string path(utf8::trim_space(path_in));
  if (path.empty()) return fail(Error("文件路径为空"));
  if (auto c = mat::checkPathText(path); !c) return fail(c.error());
  auto ctx = with_timeout(Context::background(), std::chrono::seconds(10));
  auto info = ffmpeg::Probe(ctx.ctx, ffmpeg::Default(), path);
  // Cancelling before the error test releases the timeout on both paths.
  ctx.cancel();
  if (!info) return fail(info.error());
  return VideoProbe{info->VideoCodec, info->FormatName, info->HasVideo};
}

// ---- parses

Result<void> Service::StartMaterialParse(int64_t id) {
  if (id <= 0) return fail(Error("无效的素材ID"));
  // The old reason has to go before the parse is added. In the other order a run that fails at
  // once could store its new reason first and have it erased here.
  forgetLocalFailure(id);
  auto added = queue_->add(id);
  // Only a parse that has to wait is announced as queued. An id the queue did not add still gets a
  // success, without an event.
  if (added.added && added.waiting) emitParseProgress(id, "queued", 0, "排队中，稍后开始处理");
  return {};
}

Result<int64_t> Service::StartMaterialParseBatch(std::vector<int64_t> ids) {
  if (ids.empty()) return fail(Error("请至少选择一条素材"));
  // Counts the ids the queue really added. Ids of zero or below are skipped without an error, so
  // {0, -1} answers 0, and no queued events are sent from here.
  int64_t n = 0;
  for (int64_t id : ids) {
    if (id <= 0) continue;
    forgetLocalFailure(id);
    if (queue_->add(id).added) ++n;
  }
  return n;
}

std::vector<int64_t> Service::ListRunningParseIDs() { return queue_->ids(); }

void Service::emitParseProgress(int64_t id, const std::string& stage, int64_t progress, const std::string& message) {
  std::function<void(const std::string&, const json::Value&)> emit;
  {
    // The emitter is copied out and called after the lock is released, so a slow one, or one that
    // comes back into this service, cannot block on app_mu_.
    std::lock_guard lock(app_mu_);
    if (app_) emit = app_->emit;
  }
  if (!emit) return;
  emit("material:parse", json::to_value(ParseProgressEvent{id, stage, progress, message}));
}

namespace {

// An error's text with the causes its text leaves out (a tool's output behind a sentence
// for the user), for the log.
std::string withHiddenCauses(const Error& e) {
  // A cause is added only when its own full text is not yet contained. "failed" with the cause
  // "exit 1" becomes "failed <- exit 1", while "failed: exit 1" stays as it is. If "a: b" has a
  // cause "b" that hides "c", the text to find is "b <- c", so the result is "a: b <- b <- c": a
  // repeated word, but no lost detail.
  std::string out = e.message();
  for (const Error& c : e.causes()) {
    std::string inner = withHiddenCauses(c);
    if (out.find(inner) == std::string::npos) out += " <- " + inner;
  }
  return out;
}

}  // namespace

// Works in two halves: the parse runs here and emits its intermediate stages, while the returned
// function, called later, records and emits the outcome. An empty function means there is nothing
// to report.
std::function<void()> Service::runMaterialParse(int64_t id, const Context& parent) {
  auto ctx = with_timeout(parent, kParseTimeLimit);
  std::string doneMessage;
  std::optional<std::string> panic;
  Result<void> r;
  try {
    r = mat::RunParse(ctx.ctx, client_, id, [&](const std::string& stage, int pct, const std::string& msg) {
      // The final stage is held back and only its message kept, so that "done" is emitted once, by
      // the returned function.
      if (stage == "done") {
        doneMessage = msg;
        return;
      }
      emitParseProgress(id, stage, pct, msg);
    });
  } catch (...) {
    // After an exception r still has its initial value and says nothing about the failure, so the
    // returned function must look at panic before r.
    panic = guard::describe_current_exception();
  }
  // Read before cancel(), while the context still shows how the parse itself ended.
  bool timedOut = ctx.ctx.err() && ctx.ctx.err()->is(ErrDeadlineExceeded());
  ctx.cancel();
  if (!r && !parent.done()) log::warn("[素材] 解析准备失败 material=%d: %s", id, withHiddenCauses(r.error()));
  // The program is ending: the parse is lost without an event, as the UI goes too.
  if (parent.done()) return {};
  // The locals are captured by value because they are gone when this function is called; the
  // service is held by pointer and must still exist then.
  return [this, id, r, panic, doneMessage, timedOut] {
    std::string why;
    if (panic) {
      why = sprintf("解析流程异常: %v", *panic);
    } else if (!r) {
      // Both conditions are needed. A shorter time limit inside the parse gives the same kind of
      // error while the hour has not run out, and another error may arrive after it has; each of
      // these keeps its own text.
      bool deadline = timedOut && r.error().is(ErrDeadlineExceeded());
      why = deadline ? "解析准备超时，请重试或更换素材" : r.error().what();
    }
    if (why.empty()) return emitParseProgress(id, "done", 100, doneMessage);
    {
      // The reason is stored before the event goes out, so a UI that lists materials again on
      // "failed" already sees it.
      std::lock_guard lock(failed_mu_);
      failed_[id] = why;
    }
    emitParseProgress(id, "failed", 0, why);
  };
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("material"), "Service")
      .method("PickVideoFiles", &Service::PickVideoFiles)
      .method("PickVideoDirectory", &Service::PickVideoDirectory)
      .method("MergeMaterials", &Service::MergeMaterials)
      .method("PickAudioFile", &Service::PickAudioFile)
      .method("ListMaterialClasses", &Service::ListMaterialClasses)
      .method("CreateMaterialClass", &Service::CreateMaterialClass)
      .method("RenameMaterialClass", &Service::RenameMaterialClass)
      .method("DeleteMaterialClass", &Service::DeleteMaterialClass)
      .method("ListMaterials", &Service::ListMaterials)
      .method("GetMaterials", &Service::GetMaterials)
      .method("GetMaterial", &Service::GetMaterial)
      .method("GetMaterialAudio", &Service::GetMaterialAudio)
      .method("RenameMaterial", &Service::RenameMaterial)
      .method("DeleteMaterial", &Service::DeleteMaterial)
      .method("ClearMaterials", &Service::ClearMaterials)
      .method("AddMaterials", &Service::AddMaterials)
      .method("StartMaterialParse", &Service::StartMaterialParse)
      .method("StartMaterialParseBatch", &Service::StartMaterialParseBatch)
      .method("ListRunningParseIDs", &Service::ListRunningParseIDs)
      .method("ProbeVideo", &Service::ProbeVideo)
      .method("DiscardMergedMaterial", &Service::DiscardMergedMaterial)
      .on_startup([](Service& s, shell::Application& app) {
        // recoverImports marks the settling as running before it returns, so an import called
        // right after start-up waits for it.
        s.recoverImports();
        // The callbacks hold the application by reference, so it must outlive their last use,
        // including events from running parses; the shut-down hook stops those.
        s.setApp({[&app](const shell::DialogOptions& o) { return app.open_files(o); },
                  [&app](const shell::DialogOptions& o) { return app.open_file(o); },
                  [&app](const shell::DialogOptions& o) { return app.choose_folders(o); },
                  [&app](const std::string& name, const json::Value& v) { app.emit(name, v); }});
      })
      .on_shutdown([](Service& s) { s.shutdown(); })
      .build();
}

}  // namespace corvanta::services::material
