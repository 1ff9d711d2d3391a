/*
 * Takes one material from its backend record to a submitted parse. RunParse checks the recorded
 * path, has PrepareParse probe and cut the file into a work folder, sends the pieces and then any
 * sound track through uploadAll and ossUploader, and submits the resulting addresses. Pieces and
 * addresses are matched by index alone, so both lists must keep their order. Uploads run on
 * threads of their own and share their state under one mutex, while progress is reported from the
 * calling thread.
 */
#include "internal/material/parse.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/apiclient/upload.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/extract.h"
#include "internal/ffmpeg/probe.h"
#include "internal/material/import.h"

namespace corvanta::material {

namespace {

constexpr double kPieceSeconds = 180;
constexpr int kShortSide = 720;
// Counts the first try as well, so five attempts have four waits between them.
constexpr int kUploadAttempts = 5;

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trimmedBase(const std::string& path) { return std::string(utf8::trim_space(filepath::base(path))); }

// File-system errors go into `ec` and are dropped: WorkDirGuard calls this from its destructor,
// and a failed cleanup must not change the outcome of the run.
void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Removes the work folder when the run ends, whatever the outcome.
struct WorkDirGuard {
  std::string dir;
  ~WorkDirGuard() { removeTree(dir); }
};

}  // namespace

std::string audioFileName(const std::string& source) {
  std::string base = filepath::base(source);
  size_t dot = base.rfind('.');
  // Cuts at the last dot only: "a.b.mp4" becomes "a.b" and ends as "a_b_audio.mp3", while ".mp4"
  // leaves an empty stem and ends as "audio_audio.mp3".
  if (dot != std::string::npos) base = base.substr(0, dot);
  std::string out;
  for (size_t i = 0; i < base.size();) {
    auto d = utf8::decode(std::string_view(base).substr(i));
    // At least one byte is consumed per round, otherwise a decode of size 0 would loop forever.
    size_t n = d.size > 0 ? d.size : 1;
    unsigned char c = static_cast<unsigned char>(base[i]);
    // A multi-byte character is replaced as a whole, so it yields one underscore, not one per
    // byte.
    bool keep = n == 1 && (std::isalnum(c) || c == '-' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    i += n;
  }
  if (out.empty()) out = "audio";
  return out + "_audio.mp3";
}

namespace {

// A media step that failed on the file itself: the user reads what it means, the tool's
// output (often many lines of English) stays the cause, for the log. A run cut short by the
// context keeps its own text, so that the caller can tell a time-out.
Error mediaFailure(const Context& ctx, std::string_view step, std::string_view meaning, const Error& cause) {
  if (ctx.done()) return errorf("%s: %w", step, cause);
  return Error::wrap(sprintf("%s：%s", step, meaning), {cause});
}

}  // namespace

// Whatever can be refused without writing is checked first. Once the folder exists, each failure
// removes it by hand, because the caller learns of WorkDir only on success and owns the folder
// from then on.
Result<PrepareResult> PrepareParse(const Context& ctx, const std::string& path, int64_t id) {
  auto info = ffmpeg::Probe(ctx, ffmpeg::Default(), path);
  if (!info) return fail(mediaFailure(ctx, "读取素材信息失败", "文件已损坏或不是可识别的视频", info.error()));
  if (!info->HasVideo) return fail(Error("该素材不含视频流，无法解析"));
  std::string temp = config::Get()->Storage.MediaTempDir;
  if (temp.empty()) return fail(Error("未配置媒体临时目录"));
  std::string work = filepath::join({temp, "material-parse", sprintf("%d-%d", id, unixMillis())});
  if (auto r = filepath::mkdir_all(work, 0755); !r) return fail(errorf("创建解析临时目录失败: %w", r.error()));
  PrepareResult out;
  out.WorkDir = work;
  if (info->HasAudio) {
    std::string audio = filepath::join({work, audioFileName(path)});
    auto r = ffmpeg::ExtractAudioMP3(ctx, path, audio);
    if (!r) {
      removeTree(work);
      return fail(mediaFailure(ctx, "提取音频失败", "文件的声音无法读取，文件可能已损坏", r.error()));
    }
    out.AudioPath = *r;
  }
  // A 360-second video gives two pieces, 0 to 180 and 180 to about 360.
  auto pieces = ffmpeg::SplitVideoSegments(ctx, path, work, kShortSide, true, kPieceSeconds, 0, 0);
  if (!pieces) {
    removeTree(work);
    return fail(mediaFailure(ctx, "切分视频失败", "文件的画面无法读取，文件可能已损坏", pieces.error()));
  }
  for (const auto& p : *pieces) out.VideoSegments.push_back({p.Path, p.Start, p.End});
  return out;
}

// The calling thread hands out slots and starts one thread per path; each thread stores its result
// by index and gives its slot back.
Result<std::vector<std::string>> uploadAll(const Context& ctx, const UploadFn& upload,
                                           const std::vector<std::string>& paths, int parallelism) {
  if (paths.empty()) return std::vector<std::string>{};
  auto child = with_cancel(ctx);
  // With zero slots the wait below could end only by cancellation.
  if (parallelism < 1) parallelism = 1;
  std::mutex mu;  // guards urls, first_err and free_slots
  std::condition_variable_any cv;
  std::vector<std::string> urls(paths.size());
  std::optional<Error> first_err;
  int free_slots = parallelism;
  // Declared after the state the threads refer to, so that even when an exception leaves the loop
  // they are joined before that state is destroyed.
  std::vector<std::jthread> started;
  for (size_t i = 0; i < paths.size(); ++i) {
    {
      std::unique_lock lock(mu);
      if (!child.ctx.wait(lock, cv, [&] { return free_slots > 0; })) break;
      // A failing upload also frees its slot and wakes this loop, so a free slot alone is no
      // permission to start another.
      if (child.ctx.done() || first_err) break;
      --free_slots;
    }
    // `i` is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads.
    started.emplace_back([&, i] {
      std::optional<Result<std::string>> got;
      // An exception that left the thread's function would terminate the whole process.
      try {
        got = upload(child.ctx, paths[i]);
      } catch (...) {
        // A fault in one upload is recorded and fails the run like any other failure.
        std::string value = guard::describe_current_exception();
        std::string stack = thrown_stack();
        guard::report("material.upload", value, stack.empty() ? current_stack(1) : stack);
        got = fail(errorf("上传异常: %v", value));
      }
      std::lock_guard lock(mu);
      if (*got) {
        urls[i] = **got;
      } else if (!first_err) {
        // Only the first failure is kept, since those after it may merely be the effect of the
        // cancel below.
        first_err = got->error();
        child.cancel();
      }
      ++free_slots;
      cv.notify_all();
    });
  }
  for (auto& t : started) t.join();
  // Read before the cancel on the next line, which would otherwise make a successful run look
  // cancelled.
  std::optional<Error> ctx_err = child.ctx.err();
  child.cancel();
  // Goes before ctx_err: a failed upload cancels the child context too, and the bare cancellation
  // would hide the cause.
  if (first_err) return fail(*first_err);
  if (ctx_err) return fail(*ctx_err);
  return urls;
}

namespace detail {

Result<std::string> retryUpload(const Context& ctx, const std::string& path,
                                const std::function<Result<std::string>()>& once, std::chrono::milliseconds unit) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    if (auto e = ctx.err()) return fail(*e);
    auto r = once();
    if (r) return r;
    last = r.error();
    // The wait grows with the attempt, 1 + 2 + 3 + 4 = 10 units in all, and none follows the last
    // one. A false answer means the context ended during the wait, so its error is there to
    // return.
    if (attempt < kUploadAttempts && !ctx.sleep_for(unit * attempt)) return fail(*ctx.err());
  }
  return fail(errorf("上传 %s 失败（已重试 %d 次）: %w", filepath::base(path), kUploadAttempts, *last));
}

}  // namespace detail

Result<std::string> ossUploader::Upload(const Context& ctx, const std::string& path) const {
  return detail::retryUpload(ctx, path, [&]() -> Result<std::string> {
    auto policy = client_->RequestOSSUploadPolicy(kind_);
    if (!policy) return fail(errorf("获取上传凭证失败: %w", policy.error()));
    // The 30 minutes bound the transfer of a single attempt, not the five together.
    auto limited = with_timeout(ctx, std::chrono::minutes(30));
    // The time is read anew for each attempt, so a retry normally writes to a new object name.
    std::string object = sprintf("%d-%d-%s", materialID_, unixMillis(), filepath::base(path));
    auto url = apiclient::UploadFileToOSS(limited.ctx, &*policy, path, object);
    limited.cancel();
    return url;
  });
}

Result<void> RunParse(const Context& ctx, const std::shared_ptr<apiclient::Client>& client, int64_t id,
                      const ParseProgress& progress_in) {
  // Lets callers pass an empty function when they want no reports.
  auto progress = [&](const std::string& stage, int pct, const std::string& msg) {
    if (progress_in) progress_in(stage, pct, msg);
  };
  if (!client) return fail(Error("云端客户端未就绪"));
  if (id <= 0) return fail(Error("无效的素材ID"));
  progress("preparing", 5, "正在读取素材信息");
  auto m = client->GetMaterial(id);
  if (!m) return fail(errorf("读取素材信息失败: %w", m.error()));
  if (m->path.empty()) return fail(Error("素材缺少本机文件路径"));
  // The path comes from the backend: it reaches ffmpeg only when it is plain text.
  if (auto c = checkPathText(m->path); !c) return fail(errorf("素材文件不可用: %w", c.error()));
  struct stat st {};
  if (::stat(m->path.c_str(), &st) != 0)
    return fail(errorf("素材文件不可用: %w", syserr::path_error("stat", m->path, errno)));
  if (auto c = checkToolName(m->path); !c) return fail(errorf("素材文件不可用: %w", c.error()));
  auto prepared = PrepareParse(ctx, m->path, id);
  if (!prepared) return fail(prepared.error());
  // From here on every return removes the folder, so all uploads must be finished before this
  // function leaves; uploadAll ensures that by joining its threads.
  WorkDirGuard cleanup{prepared->WorkDir};
  progress("preparing", 40, sprintf("已切分 %d 个片段", prepared->VideoSegments.size()));

  std::vector<std::string> piecePaths;
  for (const auto& p : prepared->VideoSegments) piecePaths.push_back(p.path);
  ossUploader video(client, "video", id);
  auto urls = uploadAll(
      ctx, [&](const Context& c, const std::string& p) { return video.Upload(c, p); }, piecePaths, 3);
  if (!urls) return fail(errorf("上传视频切片失败: %w", urls.error()));
  progress("uploading", 80, sprintf("已上传 %d 个视频片段", urls->size()));
  apiclient::MaterialCdnFiles files;
  for (size_t i = 0; i < prepared->VideoSegments.size(); ++i) {
    const auto& p = prepared->VideoSegments[i];
    // Ids count from 1, so the piece at index 0 is sent as id 1 with the first address.
    files.video_files.push_back({static_cast<int64_t>(i + 1), trimmedBase(p.path), (*urls)[i], p.start, p.end});
  }
  if (!prepared->AudioPath.empty()) {
    ossUploader audio(client, "audio", id);
    auto aurl = uploadAll(
        ctx, [&](const Context& c, const std::string& p) { return audio.Upload(c, p); }, {prepared->AudioPath}, 1);
    if (!aurl) return fail(errorf("上传音频失败: %w", aurl.error()));
    files.audio_file.push_back({1, trimmedBase(prepared->AudioPath), (*aurl)[0], 0, 0});
    progress("uploading", 90, "音频上传完成");
  }
  progress("submitting", 92, "正在提交解析");
  auto msg = client->SubmitMaterialParse(id, &files);
  if (!msg) return fail(errorf("提交解析失败: %w", msg.error()));
  // The backend's own message wins; the fixed text stands in only when that is empty.
  progress("done", 100, msg->empty() ? std::string("已提交解析") : *msg);
  return {};
}

}  // namespace corvanta::material
