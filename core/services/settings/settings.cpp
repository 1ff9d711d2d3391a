/*
 * Moves preferences between the dialog and the shared configuration: reads take what config::Get
 * returns, and writes go through config::Update. The encoder is kept in step separately, since
 * ffmpeg holds its own active choice, set once when the service is built and again after a GPU
 * change is saved. The folder choosers only return a path, which takes effect when SaveSettings
 * receives it. They depend on a callback installed by the start-up hook in `bind`, which also ties
 * the service's methods to the names used to call them.
 */
#include "core/services/settings/settings.h"

#include <chrono>
#include <cstdlib>

#include "base/filepath.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/os/folders.h"
#include "platform/shell/application.h"

namespace corvanta::services::settings {

namespace {

// Passed to the detector as a context deadline, so it shortens a test only as far as the detector
// watches its context.
constexpr auto kGPUTestTimeout = std::chrono::seconds(20);

}  // namespace

Service::Service(std::shared_ptr<jobChecker> clipBusy, std::shared_ptr<jobChecker> postBusy,
                 std::shared_ptr<parseChecker> parseBusy, std::shared_ptr<cliphistory::Service> history)
    : history_(std::move(history)),
      clipBusy_(std::move(clipBusy)),
      postBusy_(std::move(postBusy)),
      parseBusy_(std::move(parseBusy)),
      detectGPU_([](const Context& ctx) { return ffmpeg::DetectGPUAcceleration(ctx); }) {}

// With no configuration loaded, the encoder is left as it is and the service is still built.
std::shared_ptr<Service> NewService(std::shared_ptr<jobChecker> clipBusy, std::shared_ptr<jobChecker> postBusy,
                                    std::shared_ptr<parseChecker> parseBusy) {
  if (auto cfg = config::Get()) ffmpeg::ConfigureGPUAcceleration(cfg->Media.GPUAcceleration, cfg->Media.GPUEncoder);
  return std::make_shared<Service>(std::move(clipBusy), std::move(postBusy), std::move(parseBusy),
                                   cliphistory::NewService());
}

Result<Settings> Service::GetSettings() {
  auto cfg = config::Get();
  if (!cfg) return fail(Error("配置未初始化"));
  Settings s;
  // Normalized on the way out as well as in SaveSettings, so the dialog gets a normalized mode
  // whatever the configuration holds.
  s.StorageMode = config::NormalizeStorageMode(cfg->Storage.StorageMode);
  s.MaterialsDir = cfg->Storage.MaterialsDir;
  s.DefaultMaterialsDir = cfg->DefaultMaterialsPath();
  s.OutputDir = cfg->Storage.OutputDir;
  s.DefaultOutputDir = cfg->DefaultOutputPath();
  s.DraftRootDir = cfg->Storage.DraftRootDir;
  // Looked up on disk at each call, so a draft folder created while the program runs shows up the
  // next time settings are read. It is reported beside the saved folder and does not replace it.
  s.DetectedDraftRootDir = detail::detectDraftRoot();
  s.ClipConcurrency = cfg->ClipConcurrency();
  s.ClipConcurrencyMin = 1;
  s.ClipConcurrencyMax = 5;
  s.GPUAcceleration = cfg->Media.GPUAcceleration;
  s.General = cfg->General;
  return s;
}

// Paths are trimmed and checked before the update starts, so a rejected one leaves the whole
// configuration unchanged. The default, detected and minimum/maximum fields of the record are for
// display and are ignored here, as is the GPU switch.
Result<void> Service::SaveSettings(const Settings& in) {
  std::string mode = config::NormalizeStorageMode(in.StorageMode);
  std::string materials(utf8::trim_space(in.MaterialsDir));
  std::string output(utf8::trim_space(in.OutputDir));
  std::string draft(utf8::trim_space(in.DraftRootDir));
  for (const auto* p : {&materials, &output, &draft})
    if (filepath::has_control_char(*p)) return fail(Error("目录路径包含非法字符"));
  auto r = config::Update([&](config::Config& c) {
    c.Storage.StorageMode = mode;
    // A blank folder means "back to the default": materials sent as two spaces trim to empty text
    // and become DefaultMaterialsPath(). The draft folder has no such fallback, so clearing it
    // stores empty text.
    c.Storage.MaterialsDir = materials.empty() ? c.DefaultMaterialsPath() : materials;
    c.Storage.OutputDir = output.empty() ? c.DefaultOutputPath() : output;
    c.Storage.DraftRootDir = draft;
    c.Clip.TaskConcurrency = in.ClipConcurrency;
    // GPU fields belong to SetGPUAcceleration, which tests the machine first.
    c.General = in.General;
  });
  if (!r) return r;
  const auto& g = in.General;
  log::info("[设置] 通用设置已保存，系统行为待接入: 开机自启=%v 托盘=%v 防休眠=%v 去水印=%v", g.AutoLaunch, g.TrayIcon,
            g.PreventSleep, g.RemoveWatermark);
  return {};
}

ffmpeg::GPUInfo Service::DetectGPUAcceleration() {
  auto c = with_timeout(Context::background(), kGPUTestTimeout);
  auto info = detectGPU_(c.ctx);
  c.cancel();
  return info;
}

// The order is test, save, then apply. Switching off skips the test, so the returned info is a
// default one with no test behind it, and the stored encoder name is emptied.
Result<ffmpeg::GPUInfo> Service::SetGPUAcceleration(bool enabled) {
  ffmpeg::GPUInfo info;
  if (enabled) {
    info = DetectGPUAcceleration();
    // The test result travels inside the error, so the caller can still read the details and not
    // just the message.
    if (!info.Supported) return fail(Error::with_payload(sprintf("当前电脑不支持 GPU 加速: %s", info.Reason), info));
  }
  auto r = config::Update([&](config::Config& c) {
    c.Media.GPUAcceleration = enabled;
    c.Media.GPUEncoder = enabled ? info.Encoder : std::string();
  });
  if (!r) return fail(r.error());  // the active encoder stays as it was
  ffmpeg::ConfigureGPUAcceleration(enabled, info.Encoder);
  return info;
}

// Empty text means "nothing chosen", and callers must not take it for a folder. Only a missing
// chooser is reported as an error.
Result<std::string> Service::pickDir(const std::string& title, const std::string& start) {
  if (!dialogs_ || !dialogs_->choose_folder) return fail(Error("应用未初始化"));
  shell::DialogOptions opts;
  opts.title = title;
  opts.default_path = start;
  auto chosen = dialogs_->choose_folder(opts);
  // Cancelling, and a dialog that could not be shown, choose nothing.
  if (!chosen || !*chosen || utf8::trim_space(**chosen).empty()) return std::string();
  // Checked on the raw text before trimming. Such a path counts as no choice, whereas SaveSettings
  // answers one with an error.
  if (filepath::has_control_char(**chosen)) return std::string();
  return filepath::clean(std::string(utf8::trim_space(**chosen)));
}

Result<std::string> Service::PickMaterialsDir() {
  auto cfg = config::Get();
  return pickDir("选择托管目录", cfg ? cfg->Storage.MaterialsDir : std::string());
}

Result<std::string> Service::PickOutputDir() {
  auto cfg = config::Get();
  return pickDir("选择成片输出目录", cfg ? cfg->Storage.OutputDir : std::string());
}

// Opens at the detected folder, not the saved one as the other two choosers do; with nothing
// detected the start path is empty.
Result<std::string> Service::PickDraftRootDir() { return pickDir("选择剪映草稿目录", detail::detectDraftRoot()); }

Result<void> Service::InstallHEVCComponent() {
  // The web view decodes video through GStreamer: the decoder is a system package here,
  // not something the program can install.
  return fail(
      Error("当前系统的高清视频解码由 GStreamer 提供，无法在软件内安装：请安装 GStreamer 插件 gstreamer1.0-libav"
            "（提供 HEVC/H.265 解码）后重启软件"));
}

// The preset calls go straight to `history_` without a null check, so a service built directly
// through the constructor needs a real store; NewService supplies one.
Result<std::vector<cliphistory::Entry>> Service::ListClipHistories(const std::string& kind) {
  return history_->List(kind);
}

Result<cliphistory::Entry> Service::SaveClipHistory(const std::string& kind, const std::string& name,
                                                    const json::Value& form) {
  return history_->Save(kind, name, form);
}

Result<void> Service::DeleteClipHistory(const std::string& kind, const std::string& id) {
  // Only success or the error is passed on; any value Delete returns is dropped.
  auto r = history_->Delete(kind, id);
  if (!r) return fail(r.error());
  return {};
}

namespace detail {

// Candidates are tried in order and the first existing folder wins: if both the LOCALAPPDATA path
// and "JianyingPro Drafts" under home exist, the former is returned.
std::string detectDraftRoot() {
  std::vector<std::string> candidates;
  // An unset variable gives a null pointer, and an empty one would leave the joined path without
  // its base folder, so both are skipped.
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    candidates.push_back(filepath::join({local, "JianyingPro", "User Data", "Projects", "com.lveditor.draft"}));
  if (auto home = os::home_dir(); home && !home->empty())
    candidates.push_back(filepath::join({*home, "JianyingPro Drafts"}));
  for (const auto& c : candidates)
    if (storage::DirExists(c)) return c;
  return {};
}

}  // namespace detail

// The text names are independent of the C++ ones, so renaming a member does not change what
// callers use. A new public method is not bound until it is listed here.
shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("settings"), "Service")
      .method("GetSettings", &Service::GetSettings)
      .method("SaveSettings", &Service::SaveSettings)
      .method("DetectGPUAcceleration", &Service::DetectGPUAcceleration)
      .method("SetGPUAcceleration", &Service::SetGPUAcceleration)
      .method("PickMaterialsDir", &Service::PickMaterialsDir)
      .method("PickOutputDir", &Service::PickOutputDir)
      .method("PickDraftRootDir", &Service::PickDraftRootDir)
      .method("GetMaterialsUsage", &Service::GetMaterialsUsage)
      .method("ClearProcessingCache", &Service::ClearProcessingCache)
      .method("ClearOutputs", &Service::ClearOutputs)
      .method("InstallHEVCComponent", &Service::InstallHEVCComponent)
      .method("ListClipHistories", &Service::ListClipHistories)
      .method("SaveClipHistory", &Service::SaveClipHistory)
      .method("DeleteClipHistory", &Service::DeleteClipHistory)
      .on_startup([](Service& s, shell::Application& app) {
        // The lambda keeps a reference to the application, which must therefore outlive any use of
        // the choosers. Before this hook runs, the three Pick methods return an error.
        s.setDialogs({[&app](const shell::DialogOptions& o) { return app.choose_folder(o); }});
      })
      .build();
}

}  // namespace corvanta::services::settings
