/*
 * Serves speech recognition to the UI: it prepares a local file or remote address as input, passes
 * recognition and task queries to the backend client, and exports a finished task as an SRT file.
 * Requests are validated here before the client is called. Local files must resolve to somewhere
 * inside the working directory, and videos are reduced to their audio track first. The export
 * needs the save dialog that the startup hook installs.
 */
#include "core/services/asr/asr.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/assetref/assetref.h"
#include "internal/ffmpeg/extract.h"
#include "internal/ffmpeg/paths.h"
#include "internal/ffmpeg/runner.h"
#include "platform/shell/application.h"

namespace corvanta::services::asr {

namespace {

// Expects a lower-case extension with its dot; the caller folds the case beforehand.
bool isAudioExt(const std::string &ext) {
  static const std::set<std::string> s = {".mp3", ".wav", ".flac", ".aac", ".ogg", ".m4a", ".opus", ".wma"};
  return s.contains(ext);
}

bool isVideoExt(const std::string &ext) {
  static const std::set<std::string> s = {".mp4", ".avi", ".mov", ".wmv", ".mkv", ".flv", ".webm", ".m4v"};
  return s.contains(ext);
}

// realpath(3) with Go-style error texts; errno is kept reachable in the error.
Result<std::string> realPath(const std::string &path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(syserr::path_error("lstat", path, errno));
  return std::string(buf);
}

}  // namespace

std::string formatTimeToSRT(double seconds) {
  // One rounding of the whole time, then integer fields: 1.2 s is 1200 ms (not
  // 1199, as truncating the binary fraction gives) and 59.9996 s carries into
  // the minute.
  int64_t ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000.0) : 0;
  // For 3661.5 s the 3661500 ms split into 1 h, 61 % 60 = 1 min, 3661 % 60 = 1 s and 500 ms:
  // "01:01:01,500". Hours aren't wrapped, and a negative, infinite or NaN time has already become
  // 0.
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60;
  return sprintf("%02d:%02d:%02d,%03d", h, m, s, ms % 1000);
}

std::string buildSRT(const std::vector<apiclient::ASRSegment> &sentences) {
  std::string out;
  for (size_t i = 0; i < sentences.size(); ++i) {
    const auto &s = sentences[i];
    // SRT numbers its entries from 1, and the blank line after the text ends each one.
    out += sprintf("%d\n%s --> %s\n%s\n\n", static_cast<int64_t>(i + 1), formatTimeToSRT(s.start),
                   formatTimeToSRT(s.end), s.text);
  }
  return out;
}

Result<std::vector<apiclient::ASRModel>> Service::ListModels() { return client_->ListASRModels(); }

Result<apiclient::ASRRecognizeResult> Service::Recognize(const std::optional<apiclient::ASRRecognizeRequest> &req) {
  if (!req) return fail(Error("请求参数为空"));
  // Trimming serves only this test; the request goes on with the address as given.
  if (utf8::trim_space(req->audio_url).empty()) return fail(Error("请提供音频 URL"));
  if (req->model_id <= 0) return fail(Error("请选择识别模型"));
  return client_->RecognizeAudio(*req);
}

Result<ExtractAudioInfo> Service::PrepareAudioForRecognition(const std::string &input) {
  std::string trimmed(utf8::trim_space(input));
  if (trimmed.empty()) return fail(Error("输入URL为空"));
  std::string path = assetref::StripAssetURL(trimmed);
  if (filepath::has_control_char(path)) return fail(Error("文件路径包含非法字符"));

  // The working directory goes through realPath as well, since the file's path is compared with
  // links resolved and an unresolved root would not match it.
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail(errorf("获取工作目录失败: %w", syserr::syscall_error("getwd", errno)));
  auto wd = realPath(buf);
  if (!wd) return fail(errorf("无法解析工作目录: %w", wd.error()));

  auto real = realPath(path);
  if (!real) {
    // Nothing of that name here: the input is taken for a remote address.
    if (syserr::error_errno(real.error()) == ENOENT) return ExtractAudioInfo{trimmed, false};
    // Any other failure, such as a folder that may not be searched, is an error: the file may
    // exist, so it must not pass as a remote address.
    return fail(errorf("无法解析路径: %w", real.error()));
  }
  std::string resolved = filepath::clean(*real), root = filepath::clean(*wd);
  // The trailing slash keeps "/work2/a.mp3" from matching the root "/work". The root "/" already
  // ends in one, and "//" would match nothing.
  std::string prefix = root == "/" ? root : root + "/";
  // Applied to the resolved path, so a link inside the working directory that points elsewhere is
  // refused.
  if (resolved != root && !resolved.starts_with(prefix)) return fail(Error("路径遍历检测: 文件在允许的目录之外"));

  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0)
    return fail(errorf("访问文件失败: %w", syserr::path_error("stat", resolved, errno)));
  if (!S_ISREG(st.st_mode)) return fail(Error("路径不是普通文件"));

  std::string ext = utf8::to_lower(ffmpeg::extOf(resolved));
  // Only a known video extension leads to extraction; an unknown one is returned as it is, like
  // audio, and needs no ffmpeg.
  if (isAudioExt(ext) || !isVideoExt(ext)) return ExtractAudioInfo{resolved, false};
  if (auto ok = ffmpeg::CheckFFmpegAvailable(); !ok) return fail(errorf("无法处理视频文件: %w", ok.error()));
  // The extraction's own error already reads "提取视频音频失败: ...".
  auto wav = ffmpeg::ExtractAudioFromVideo(resolved);
  if (!wav) return fail(wav.error());
  // The flag is true only here, where the path names newly extracted audio and not the input
  // itself.
  return ExtractAudioInfo{*wav, true};
}

Result<apiclient::ASRTask> Service::GetTask(int64_t id) {
  if (id <= 0) return fail(Error("无效的任务ID"));
  return client_->GetASRTask(id);
}

Result<apiclient::ASRTaskListResult> Service::ListTasks(int64_t cursor, int64_t size) {
  // A missing or negative size becomes 24 and 500 becomes 100; the cursor passes unchanged.
  if (size <= 0) size = 24;
  if (size > 100) size = 100;
  return client_->ListASRTasks(cursor, size);
}

Result<std::string> Service::ExportSubtitle(int64_t id) {
  if (id <= 0) return fail(Error("无效的任务ID"));
  auto task = GetTask(id);
  if (!task) return fail(errorf("获取任务详情失败: %w", task.error()));
  // A successful answer with id 0 counts as no task.
  if (task->id == 0) return fail(Error("任务不存在"));
  if (task->recognition_sentences.empty()) return fail(Error("任务暂无句级分段数据"));
  std::string text = buildSRT(task->recognition_sentences);

  // The subtitle text is ready by now, so the user isn't asked for a file name when there is
  // nothing to save.
  if (!dialogs_ || !dialogs_->save_file) return fail(Error("应用尚未就绪"));
  shell::DialogOptions opts;
  opts.title = "保存字幕";
  opts.default_path = sprintf("subtitle_%d.srt", id);
  opts.filters = {{"SRT 字幕", "*.srt"}};
  auto chosen = dialogs_->save_file(opts);
  if (!chosen) return fail(errorf("打开保存对话框失败: %w", chosen.error()));
  // Three outcomes are told apart: a dialog error above, then no value or an empty path, both
  // taken as cancelled.
  if (!*chosen || (*chosen)->empty()) return fail(Error("用户取消了操作"));
  std::string path = **chosen;
  if (filepath::has_control_char(path)) return fail(Error("文件路径包含非法字符"));
  // The suffix test ignores case: "a.SRT" stays, while "a.txt" becomes "a.txt.srt". The returned
  // path includes the addition.
  if (!utf8::to_lower(path).ends_with(".srt")) path += ".srt";
  if (auto w = filepath::write_file(path, text, 0644); !w) return fail(errorf("写入字幕文件失败: %w", w.error()));
  return path;
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("asr"), "Service")
      .method("ListModels", &Service::ListModels)
      .method("Recognize", &Service::Recognize)
      .method("PrepareAudioForRecognition", &Service::PrepareAudioForRecognition)
      .method("GetTask", &Service::GetTask)
      .method("ListTasks", &Service::ListTasks)
      .method("ExportSubtitle", &Service::ExportSubtitle)
      .on_startup([](Service &s, shell::Application &app) {
        // The lambda keeps a reference to the application, which must therefore outlive any
        // export.
        s.setDialogs({[&app](const shell::DialogOptions &o) { return app.save_file(o); }});
      })
      .build();
}

}  // namespace corvanta::services::asr
