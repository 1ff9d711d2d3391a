// The prepare step: the task's run data becomes a clip project document saved on the
// backend, narrated (commentary) or cut from the script's spans with their own sound
// (highlight montage). Also the work-folder and output-file rules of the export.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "internal/clip/errors.h"
#include "internal/clip/road.h"
#include "internal/clip/service.h"
#include "internal/clipmanifest/manifest.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/paths.h"
#include "internal/postconfig/postconfig.h"

namespace corvanta::clip {

namespace {

const char* kDepsMissing = "剪辑服务依赖未装配";

using failFn = std::function<Result<std::optional<Step>>(const Error&)>;

void settleVoiceFee(int64_t taskID, deps& d) {
  if (!d.settleTTS) return;
  if (auto r = d.settleTTS(taskID); !r)
    log::record(log::Level::Warn, "[剪辑] 配音费用结算失败，等待服务端超时结算",
                {{"task_id", taskID}, {"err", r.error()}});
}

// Builds, saves and logs the project; the next step for the exec mode.
Result<std::optional<Step>> saveProject(int64_t taskID, deps& d, const RunData& rd, const Plan& plan,
                                        const std::vector<scheduled>& layout, const std::map<int64_t, double>* durs,
                                        const std::map<int64_t, std::string>* files, const failFn& failed,
                                        const char* savedLog, progressReporter& progress) {
  progress.force("VOICEOK", 45, "正在生成工程文件");
  Project p = buildProject(rd, plan, layout, durs, files);
  auto data = MarshalProject(p);
  if (!data) return failed(data.error());
  const bool autoMode = rd.ExecMode == "auto";
  bool cont = autoMode;
  if (d.continueExport) cont = d.continueExport(rd.ExecMode);
  if (auto r = d.saveProject(taskID, p.version, *data, cont); !r) return failed(r.error());
  log::record(log::Level::Info, savedLog,
              {{"task_id", taskID},
               {"segments", plan.Segments.size()},
               {"duration", p.duration},
               {"auto", autoMode},
               {"continue_export", cont},
               {"bgm_missing", bgmConfigured(rd.Config) && plan.BGMPath.empty()}});
  return autoMode ? std::optional<Step>(StepExport) : std::nullopt;
}

Result<std::optional<Step>> runPrepareCommentary(const Context& ctx, int64_t taskID, deps& d, const RunData& rd,
                                                 progressReporter& progress, const failFn& failed) {
  if (!d.synth) return fail(kDepsMissing);
  auto plan = buildPlan(&rd, d.probe);
  if (!plan) return failed(plan.error());
  progress.force("VOICEOK", 10, "正在合成语音");
  auto files = synthesizeAll(ctx, taskID, *plan, *d.synth, progress);
  settleVoiceFee(taskID, d);
  if (!files) return failed(files.error());
  auto durs = measureVoices(ctx, *files, d.probe);
  if (!durs) return failed(durs.error());
  auto layout = layoutWithTail(plan->Segments, plan->MaterialDuration, &*durs, plan->TailMode);
  size_t kept = countKept(layout);
  if (kept == 0) return failed(ErrNoSegments());
  if (kept < layout.size())
    log::record(log::Level::Warn, "[剪辑] 有片段被剔除",
                {{"task_id", taskID}, {"kept", kept}, {"total", layout.size()}});
  return saveProject(taskID, d, rd, *plan, layout, &*durs, &*files, failed, "[剪辑] 工程文件已保存", progress);
}

Result<std::optional<Step>> runPrepareMontage(int64_t taskID, deps& d, const RunData& rd, progressReporter& progress,
                                              const failFn& failed) {
  auto plan = buildPlan(&rd, d.probe);
  if (!plan) return failed(plan.error());
  for (PlanSegment& s : plan->Segments) s.OST = true, s.Text.clear();
  progress.force("VOICEOK", 10, "正在规划高光片段");
  auto layout = planLayout(plan->Segments, plan->MaterialDuration, nullptr);
  size_t kept = countKept(layout);
  if (kept == 0) return failed(ErrNoSegments());
  if (kept < layout.size())
    log::record(log::Level::Warn, "[剪辑] 有高光片段被剔除",
                {{"task_id", taskID}, {"kept", kept}, {"total", layout.size()}});
  return saveProject(taskID, d, rd, *plan, layout, nullptr, nullptr, failed, "[剪辑] 混剪工程文件已保存", progress);
}

}  // namespace

Result<std::optional<Step>> RunPrepare(const Context& ctx, int64_t taskID, deps& d) {
  if (!d.reporter || !d.probe || !d.fetchRunData || !d.saveProject) return fail(kDepsMissing);
  progressReporter progress(d.reporter, taskID, -5);
  progress.force("CLIP", 2, "正在准备剪辑");
  failFn failed = [&](const Error& err) -> Result<std::optional<Step>> {
    clip::fail(ctx, taskID, StepPrepare, d.reporter.get(), err);
    return corvanta::fail(err);
  };
  auto rd = d.fetchRunData(taskID);
  if (!rd) return failed(rd.error());
  // Paths from the backend reach ffmpeg's command lines: made absolute here, so that none can
  // pass for an option; a path with a control character is left for the plan to refuse.
  for (Material& m : rd->Script.Materials)
    if (!ascii::trim_space(m.Path).empty() && !filepath::has_control_char(m.Path))
      if (auto a = filepath::abs(m.Path); a) m.Path = *a;
  if (rd->ExecMode == "auto" && postconfig::Enabled(rd->Config) &&
      (d.continueExport ? d.continueExport(rd->ExecMode) : true) && d.addStep)
    d.addStep(StepPackage);
  if (rd->ClipType == "highlight") return runPrepareMontage(taskID, d, *rd, progress, failed);
  return runPrepareCommentary(ctx, taskID, d, *rd, progress, failed);
}

Result<std::string> clipWorkDir(int64_t taskID) {
  auto cfg = config::Get();
  if (cfg->Storage.MediaTempDir.empty()) return fail("未配置媒体临时目录");
  std::string dir = filepath::join({cfg->Storage.MediaTempDir, "clip", sprintf("%d-%d", taskID, ::getpid())});
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0)
    dir = sprintf("%s-%d", dir, timefmt::unix_millis(std::chrono::system_clock::now()));
  // A work folder of another task that just ended may take the emptied parent away in between.
  for (int vanished = 0;; ++vanished) {
    auto r = filepath::mkdir_all(dir, 0755);
    if (r) return dir;
    if (syserr::error_errno(r.error()) != ENOENT || vanished == 2)
      return fail(errorf("创建剪辑临时目录失败: %w", r.error()));
  }
}

std::string outputDayDir() { return config::Get()->OutputDayDir(std::chrono::system_clock::now()); }

Result<void> makeOutputDayDir(const std::string& day) {
  if (auto r = filepath::mkdir_all(day, 0755); !r) return fail(errorf("创建成片目录失败: %w", r.error()));
  return {};
}

Result<std::string> outputPath(int64_t taskID, const std::string& title) {
  const std::string day = outputDayDir();
  if (auto r = makeOutputDayDir(day); !r) return fail(r.error());
  std::string base = safeFileName(title);
  if (base.empty()) base = "剪辑成片";
  return ffmpeg::UniqueOutput(filepath::join({day, sprintf("%s-%d.mp4", base, taskID)}));
}

namespace {

// realpath(3): the path with every link and "." or ".." resolved; empty when it fails.
std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Whether `name` is one the export gives the task's videos: "<title>-<task id>.mp4" or,
// beside an earlier one, "<title>-<task id>_<n>.mp4".
bool taskVideoName(std::string_view name, int64_t taskID) {
  if (!name.ends_with(".mp4")) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  if (size_t us = stem.rfind('_'); us != std::string_view::npos && us + 1 < stem.size() &&
                                   stem.substr(us + 1).find_first_not_of("0123456789") == std::string_view::npos) {
    std::string_view withoutCounter = stem.substr(0, us);
    if (withoutCounter.ends_with(sprintf("-%d", taskID))) return true;
  }
  return stem.ends_with(sprintf("-%d", taskID));
}

}  // namespace

bool removeEarlierOutput(int64_t taskID, const std::string& earlier, const std::string& current) {
  if (earlier.empty() || filepath::has_control_char(earlier)) return false;
  const std::string old = resolvedPath(earlier), now = resolvedPath(current);
  if (old.empty() || old == now) return false;
  // Only a video this program wrote for this task: under the output folder, by its name.
  const std::string root = resolvedPath(config::Get()->OutputDir());
  if (root.empty() || !old.starts_with(root + "/") || !taskVideoName(filepath::base(old), taskID)) return false;
  struct stat st {};
  if (::lstat(old.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::unlink(old.c_str()) != 0) {
    log::record(log::Level::Warn, "[剪辑] 删除上一版成片失败",
                {{"task_id", taskID}, {"path", old}, {"err", syserr::path_error("unlink", old, errno)}});
    return false;
  }
  const std::string manifest = clipmanifest::PathForVideo(old);
  if (::lstat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(manifest.c_str());
  log::record(log::Level::Info, "[剪辑] 已删除上一版成片", {{"task_id", taskID}, {"path", old}, {"current", now}});
  return true;
}

std::string safeFileName(std::string_view text) {
  std::string_view t = ascii::trim_space(text);
  std::string out;
  size_t i = 0;
  while (i < t.size() && out.size() < 80) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [cp, len] = utf8::decode(t.substr(i));
    if (cp >= 0x4E00 && cp <= 0x9FFF && len > 1)
      out += t.substr(i, len);
    else
      out += '_';
    i += len > 0 ? len : 1;
  }
  // A leading dash goes too: a video whose name begins with one is refused as a later
  // step's input (it would read as an option).
  size_t b = out.find_first_not_of("_-");
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of('_') - b + 1);
}

}  // namespace corvanta::clip
