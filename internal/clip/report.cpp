/*
 * Carries a step's progress, success or failure to the backend. The paths that hold a client meet
 * in send, which bounds one call; retry goes around it where a report must arrive, while progress
 * is sent once and may be lost. A step's error passes through fail, which drops it after a
 * cancellation, then userMessage, which picks the sentence, then reportFail, which delivers it.
 */
#include "internal/clip/report.h"

#include <chrono>
#include <thread>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/apiclient/client.h"
#include "internal/clip/errors.h"
#include "internal/ffmpeg/probe.h"

namespace corvanta::clip {

namespace {

constexpr auto kReportTimeout = std::chrono::seconds(10);

Result<void> send(apiclient::Client& client, int64_t taskID, const std::string& status, const std::string& msg,
                  int progress, const std::string& path, int64_t duration) {
  // Built on the background context rather than a job's, so cancelling a job does not cut off a
  // report about it.
  auto ctx = with_timeout(Context::background(), kReportTimeout);
  auto r = client.ReportClipProgressContext(ctx.ctx, taskID, status, msg, progress, path, duration);
  ctx.cancel();
  return r;
}

}  // namespace

Result<void> apiReporter::Report(int64_t taskID, const std::string& status, int progress, const std::string& msg) {
  if (!client) return {};
  auto r = send(*client, taskID, status, msg, progress, "", 0);
  if (!r)
    log::record(log::Level::Warn, "[剪辑] 进度回执失败",
                {{"task_id", taskID}, {"status", status}, {"progress", progress}, {"err", r.error()}});
  return r;
}

Result<void> apiReporter::ReportSuccess(int64_t taskID, const std::string& path, int64_t duration) {
  if (!client) return {};
  // Retries send itself rather than Report, so a failed attempt that a later one makes good leaves
  // no warning in the log.
  auto r = retry([&] { return send(*client, taskID, "SUCCESS", "成片导出完成", 100, path, duration); });
  if (!r) log::record(log::Level::Error, "[剪辑] 成功回执失败", {{"task_id", taskID}, {"err", r.error()}});
  return r;
}

std::shared_ptr<reporter> newAPIReporter(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<apiReporter>(std::move(client));
}

void progressReporter::report(const std::string& status, int progress, const std::string& msg) {
  std::unique_lock lk(mu, std::try_to_lock);
  if (!lk.owns_lock()) return;
  // With last at 10, 14 is dropped and 15 passes. A step back to 5 is dropped too, so progress
  // sent from here does not fall.
  if (progress < last + 5 && progress < 100) return;
  // Set before the call and kept when it fails: a lost 60 is not sent again, and the next to pass
  // is 65 or more.
  last = progress;
  if (rep) (void)rep->Report(taskID, status, progress, msg);
}

void progressReporter::force(const std::string& status, int progress, const std::string& msg) {
  std::lock_guard lk(mu);
  // Moves the mark downwards too, so later reports are measured from this value.
  last = progress;
  if (rep) (void)rep->Report(taskID, status, progress, msg);
}

Result<void> reportFailNow(apiclient::Client* client, int64_t taskID, const std::string& msg) {
  if (!client) return {};
  return send(*client, taskID, "FAIL", msg, 0, "", 0);
}

void reportFail(clip::reporter* rep, int64_t taskID, const std::string& msg) {
  if (!rep) return;
  auto r = retry([&] { return rep->Report(taskID, "FAIL", 0, msg); });
  if (!r) log::record(log::Level::Error, "[剪辑] 失败回执失败", {{"task_id", taskID}, {"err", r.error()}});
}

Result<void> retry(const std::function<Result<void>()>& op) {
  Result<void> r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    r = op();
    if (r) return r;
  }
  return r;
}

void fail(const Context& ctx, int64_t taskID, Step step, clip::reporter* rep, const Error& err) {
  // A context that ended by its deadline is still reported; a cancellation stays silent.
  if (ctx.done() && ctx.err() && is(*ctx.err(), ErrCanceled())) return;
  std::string msg = userMessage(err);
  log::record(log::Level::Error, "[剪辑] 任务失败",
              {{"task_id", taskID}, {"step", String(step)}, {"msg", msg}, {"err", err}});
  reportFail(rep, taskID, msg);
}

std::string userMessage(const Error& err) {
  // Checked ahead of the rules, so the backend's text wins over a sentinel in the same error
  // chain; an empty text falls through.
  if (const auto* api = err.as<apiclient::APIError>(); api && !api->Msg.empty()) return api->Msg;
  if (const auto* full = err.as<DiskFull>()) return syserr::disk_full_text(full->dir);
  struct Rule {
    const Error& sentinel;
    const char* msg;
  };
  const Rule rules[] = {
      {errMaterialMissing(), "素材文件不存在，请重新选择素材"},
      {errMaterialName(), "素材文件名以短横线开头或含有控制字符、换行符，无法处理，请重命名文件后重新导入素材"},
      {ErrNoSegments(), "脚本没有可执行的片段，请重新生成文案"},
      {errConfigInvalid(), "剪辑配置无效，请检查画面与配音设置"},
      {errTTSTimeout(), "语音合成超时，请稍后重试"},
      {errTTSFailed(), "语音合成失败，请稍后重试"},
      {ErrProjectMissing(), "工程文件不存在，请先完成处理"},
      {ErrProjectInvalid(), "工程文件版本不支持，请重新处理"},
      {ErrNoMainTrack(), "工程缺少主视频轨，请重新处理"},
      {ErrCanceled(), "剪辑已取消"},
      {ErrDeadlineExceeded(), "剪辑超时，请稍后重试"},
  };
  // The first match wins, so the table's order decides for an error that wraps two sentinels.
  for (const Rule& r : rules)
    if (is(err, r.sentinel)) return r.msg;
  return "剪辑失败，请稍后重试";
}

bool bgmConfigured(const std::map<std::string, json::Value>& config) {
  auto it = config.find("bgm");
  return it != config.end() && it->second.is_string() && !utf8::trim_space(it->second.as_string()).empty();
}

Result<mediaInfo> defaultProbe(const std::string& path) {
  auto info = ffmpeg::Probe(Context::background(), ffmpeg::Default(), path);
  if (!info) return fail(info.error());
  return mediaInfo{info->Duration,          info->Width,           info->Height,
                   info->FrameRateRational, info->AudioSampleRate, info->AudioChannelLayout};
}

}  // namespace corvanta::clip
