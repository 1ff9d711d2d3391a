// A post job's worker: checks the job's files, reads and completes the base
// video's manifest, plans, renders by ffmpeg alone or frame by frame in the
// browser, and reports.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/syserr.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/encoder.h"
#include "internal/ffmpeg/probe.h"
#include "internal/post/filtergraph.h"
#include "internal/post/prepared.h"
#include "internal/post/service/queue.h"
#include "internal/post/service/service.h"
#include "internal/post/subtitle/ass.h"
#include "internal/postconfig/postconfig.h"

namespace corvanta::post {

namespace {

namespace fs = std::filesystem;

// Carries one post job from the worker's hands to its final report. runTask calls execute and
// turns a failure or an exception into a report, unless the program is quitting, then takes the
// job off the queue. execute checks both paths, loads and completes the manifest, builds the plan
// and makes a work folder. It then hands over to the ffmpeg path or the browser path. Both write a
// temporary file, rename it onto the output and end in finishJob. The audio cache and the work
// folder belong to one job, while the browser pool and engine are shared by the service's jobs
// under renderMu_.
constexpr const char* kCancelled = "已取消后期包装";

// The cast matters: tolower is undefined for a negative value, and a UTF-8 byte above 127 is
// negative where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The context's own error when it has ended (the runner then reports the
// cancellation).
Error ctxOr(const Context& ctx, Error other) {
  // Asked after a step has failed, so a step that broke because the job was cancelled yields the
  // context's error and not its own.
  if (auto e = ctx.err()) return *e;
  return other;
}

// A finished video appears at its path only whole: the encoder writes beside it
// and the file is renamed into place, so a failed or cancelled job leaves no
// half video there.
Result<void> moveIntoPlace(const std::string& tmp, const std::string& output) {
  // rename replaces an existing file in one step, but only within one file system, which is why
  // the temporary file has to lie beside the output.
  if (std::rename(tmp.c_str(), output.c_str()) != 0) {
    // errno is read into the error before the unlink below, which could overwrite it.
    Error cause = syserr::link_error("rename", tmp, output, errno);
    ::unlink(tmp.c_str());
    return fail(errorf("写入包装版失败: %w", cause));
  }
  return {};
}

}  // namespace

// Compares absolute, cleaned, lower-cased text, so neither file has to exist: "/v/A.mp4" and
// "/v/./a.MP4" both become "/v/a.mp4". Two files whose names differ only in case count as the
// same, even where the disk tells them apart. A path that cannot be made absolute counts as
// different.
bool samePath(const std::string& a, const std::string& b) {
  auto x = filepath::abs(a);
  auto y = filepath::abs(b);
  if (!x || !y) return false;
  return lower(filepath::clean(*x)) == lower(filepath::clean(*y));
}

// Drops words that last no time or hold only blanks. The blanks are trimmed for the test alone; a
// kept word goes on with its text unchanged.
std::vector<subtitle::Word> subtitleWords(const std::vector<apiclient::MaterialAudioWord>& words) {
  std::vector<subtitle::Word> out;
  for (const auto& w : words)
    if (w.end > w.start && !ascii::trim(w.text, " \t\r\n").empty())
      out.push_back({w.start, w.end, w.text, w.punctuation});
  return out;
}

// Answers from the cache when the material was asked for before, else asks the backend and
// remembers the outcome. Clips cut from one material therefore share one request when they are
// fetched one after another.
Result<std::vector<subtitle::Segment>> audioFetcher::fetch(const Context& ctx, int64_t materialID) {
  if (!client_) return fail("素材解析服务未就绪");
  if (materialID <= 0) return fail("素材 ID 无效");
  if (auto e = ctx.err()) return fail(*e);
  {
    // The braces end the lock before the network call, so a slow answer does not block a lookup of
    // another material.
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(materialID); it != cache_.end()) return it->second;
    if (auto it = errs_.find(materialID); it != errs_.end()) return fail(it->second);
  }
  auto audio = client_->GetMaterialAudioContext(ctx, materialID);
  if (!audio) {
    std::lock_guard lk(mu_);
    // A failure is remembered like a result: the next clip of this material gets the same error at
    // once, for as long as the fetcher lives, which is one run of execute.
    errs_.insert_or_assign(materialID, audio.error());
    return fail(audio.error());
  }
  std::vector<subtitle::Segment> segs;
  // The same filter as for words. A segment stays even when subtitleWords drops all of its words,
  // so its word list may be empty.
  for (const auto& s : audio->audio)
    if (s.end > s.start && !ascii::trim(s.text, " \t\r\n").empty())
      segs.push_back({s.start, s.end, s.text, subtitleWords(s.words)});
  std::lock_guard lk(mu_);
  cache_[materialID] = segs;
  return segs;
}

Result<clipmanifest::Manifest> loadManifest(const std::string& base) {
  auto m = clipmanifest::Read(base);
  // Whatever made the read fail, the user gets the same advice to export again; the cause is not
  // passed on.
  if (!m) return fail("缺少后期清单，请重新导出净剪成片");
  if (!clipmanifest::IsV2(&*m)) return fail("后期清单版本过旧，请重新导出净剪成片");
  return m;
}

// Fills a missing canvas size and duration from the cheapest source first: the manifest's own
// top-level size, the job's duration, then a probe of the video. On success width, height and
// duration are all above zero, which later steps divide up and scale by.
Result<void> hydrateManifest(const Context& ctx, const std::string& base, int64_t baseDuration,
                             clipmanifest::Manifest& m) {
  auto& c = m.canvas;
  // The size is replaced as a pair: when one side is missing, the other is overwritten too, so the
  // two sides cannot come from different sources.
  if ((c.width <= 0 || c.height <= 0) && m.width > 0 && m.height > 0) c.width = m.width, c.height = m.height;
  // A base duration of 0 leaves the field unset, and the probe below then has to supply it.
  if (m.duration <= 0) m.duration = static_cast<double>(baseDuration);
  if (c.width > 0 && c.height > 0 && m.duration > 0) return {};
  auto info = ffmpeg::Probe(ctx, ffmpeg::Default(), base);
  if (!info) return fail(errorf("无法读取净剪信息: %w", info.error()));
  if ((c.width <= 0 || c.height <= 0) && info->Width > 0 && info->Height > 0)
    c.width = info->Width, c.height = info->Height;
  if (m.duration <= 0) m.duration = info->Duration;
  if (c.width <= 0 || c.height <= 0) return fail("无法确定净剪画布尺寸");
  if (m.duration <= 0) return fail("无法确定净剪时长");
  return {};
}

// Takes the first usable whole number from the canvas rate, then from the top-level rate, else 30.
// The fraction is cut off, not computed: "29.97" gives 29, and "24000/1001" gives 24000, which is
// out of range, so the next text is tried.
int manifestFPS(const clipmanifest::Manifest& m) {
  for (const std::string* text : {&m.canvas.fps, &m.fps}) {
    std::string t(ascii::trim(*text, " \t\r\n"));
    if (auto cut = t.find_first_of("/."); cut != std::string::npos && cut > 0) t = t.substr(0, cut);
    // At most nine digits reach stoi: 999999999 still fits an int, so the conversion cannot throw
    // for size.
    if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    int v = std::stoi(t);
    if (v >= 1 && v <= 240) return v;
  }
  return 30;
}

// An empty optional means the plan has no motion subtitles and is no error. The failure result is
// kept for a preset whose script cannot be obtained.
Result<std::optional<render::SubtitleSpec>> buildSubtitleSpec(const Plan& plan) {
  if (!plan.Motion || plan.Motion->Cues.empty() || !plan.Motion->Preset) return std::optional<render::SubtitleSpec>{};
  const MotionPlan& mp = *plan.Motion;
  auto script = mp.Preset->Script();
  if (!script) return fail(script.error());
  render::SubtitleSpec spec;
  // A font path that gives no URL is not an error: fontUrl just stays as it was and the scene is
  // built without it.
  if (!mp.FontPath.empty())
    if (auto url = render::FileURL(mp.FontPath)) spec.fontUrl = *url;
  spec.presetId = mp.Preset->ID;
  spec.cues = json::to_value(mp.Cues);
  spec.style = json::to_value(mp.Style);
  spec.params = json::to_value(mp.Params);
  spec.layout = plan.Template ? "slot" : "canvas";
  spec.position = mp.Style.Position;
  spec.positionY = mp.Style.PositionY;
  spec.presetJs = std::move(*script);
  return std::optional<render::SubtitleSpec>(std::move(spec));
}

// Makes a fresh folder below "post" named by task, job, process and a random ending.
// removeDeadWorkDirs takes this name apart again, so a change to the format has to be made in
// both.
Result<std::string> Service::postWorkDir(int64_t taskID, int64_t jobID) {
  std::string root = mediaTempDir_;
  if (ascii::trim(root, " \t\r\n").empty())
    if (auto cfg = config::Get()) root = cfg->Storage.MediaTempDir;
  if (ascii::trim(root, " \t\r\n").empty()) return fail("未配置媒体临时目录");
  const std::string parent = filepath::join({root, "post"});
  // The process id in the name lets the next start tell the work of a run that is gone.
  const std::string name = sprintf("%d-%d-%d-XXXXXX", taskID, jobID, ::getpid());
  // Three tries at most: with vanished at 0 and 1 a missing parent leads to another round, at 2 it
  // is reported. Another errno ends the loop at once.
  for (int vanished = 0;; ++vanished) {
    if (auto r = filepath::mkdir_all(parent, 0755); !r)
      return fail(syserr::reword_disk_full(errorf("创建后期临时目录失败: %w", r.error()), root));
    // mkdtemp writes the random ending into this buffer, so the pattern is built anew for each
    // try; on success the buffer holds the folder's real path.
    std::string pattern = filepath::join({parent, name});
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    // Another job that just ended may have removed the emptied parent in between.
    if (errno != ENOENT || vanished == 2) {
      Error err = errorf("创建后期工作目录失败: %w", syserr::path_error("mkdtemp", pattern, errno));
      return fail(syserr::reword_disk_full(err, parent));
    }
  }
}

// Walks the work folders and removes those whose name shows that no running process owns them.
// Names of another form are left alone. The result counts the folders found dead, even one whose
// removal then failed with a warning.
int removeDeadWorkDirs(const std::string& mediaTempDir) {
  if (ascii::trim(mediaTempDir, " \t\r\n").empty()) return 0;
  const std::string root = filepath::join({mediaTempDir, "post"});
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Paths are gathered first and removed after the walk, so the directory does not change under
  // its iterator.
  std::vector<fs::path> dead;
  std::error_code ec;
  // A missing "post" folder sets ec, so the loop body never runs and the function returns 0.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // A link is skipped even when it points to a folder, so the sweep acts on real directories.
    if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
    // "<task>-<job>-<pid>-XXXXXX"; the older "<task>-<job>-XXXXXX" named no process, and no
    // run of this program makes it any more.
    std::vector<std::string> parts;
    const std::string name = it->path().filename().string();
    // Splits the name at its dashes: "3-4-77-aB1cD2" gives "3", "4", "77" and "aB1cD2". For the
    // last part dash is npos, the length becomes huge, and substr takes the rest of the name.
    for (size_t at = 0;;) {
      size_t dash = name.find('-', at);
      parts.push_back(name.substr(at, dash - at));
      if (dash == std::string::npos) break;
      at = dash + 1;
    }
    if (parts.size() < 3 || !digits(parts[0]) || !digits(parts[1])) continue;
    if (parts.size() == 3) {
      dead.push_back(it->path());
    } else if (parts.size() == 4 && digits(parts[2]) && parts[2].size() <= 9) {
      // The limit of nine digits makes the number fit both long and pid_t, so neither the parsing
      // nor the cast can change it.
      if (!clip::ourProgramRuns(static_cast<pid_t>(std::stol(parts[2])))) dead.push_back(it->path());
    }
  }
  // The rmdir after this loop works on an empty folder alone, so a work folder that was kept also
  // keeps its parent.
  for (const auto& dir : dead) {
    fs::remove_all(dir, ec);
    if (ec) log::record(log::Level::Warn, "[后期] 清理临时目录失败", {{"dir", dir.string()}, {"err", ec.message()}});
  }
  ::rmdir(root.c_str());
  return static_cast<int>(dead.size());
}

// Creates the pool and its engine on first use and gives later callers the same engine. The
// service owns both, so the pointer must not be deleted by a caller. When the pool cannot be made
// nothing is stored, and the next call tries again.
Result<render::Engine*> Service::browserEngine(const Context& ctx) {
  if (auto e = ctx.err()) return fail(*e);
  std::lock_guard lk(renderMu_);
  // Waiting for the lock can take as long as another job needs to set up the browser, so the job
  // may have been cancelled meanwhile.
  if (auto e = ctx.err()) return fail(*e);
  if (renderEngine_) return renderEngine_.get();
  auto pool = render::NewBrowserPool(1);
  if (!pool) return fail(pool.error());
  // The engine is given a raw pointer to the pool, so the pool has to be stored first and must
  // live as long as the engine.
  renderPool_ = std::move(*pool);
  renderEngine_ = render::NewEngine(renderPool_.get());
  return renderEngine_.get();
}

// Lets the pool drop its browser once no job is active. The pool and engine objects stay, so
// browserEngine can hand out the same engine to the next job.
void Service::flushRendererIfIdle() {
  if (!queue_ || queue_->activeCount() > 0) return;
  // Does not wait: whoever holds the lock is setting up or asking about the browser, and the
  // worker that just finished should not be held up by it.
  std::unique_lock lk(renderMu_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  if (renderPool_) renderPool_->Flush();
}

int Service::browserPid() {
  std::lock_guard lk(renderMu_);
  return renderPool_ ? renderPool_->BrowserPid() : 0;
}

void Service::runTask(const std::shared_ptr<taskJob>& job) {
  try {
    // Tested before the context, because quitting may end the job's context as well, and such a
    // job must not be reported as cancelled by the user.
    if (stopping_) {
      // Cut short by the exit: the next start reports it (a report now would hold up the quit).
      log::record(log::Level::Info, "[后期] 退出软件，后期作业未执行", {{"task_id", job->taskID}, {"job_id", job->id}});
    } else if (job->ctx().done()) {
      reportFail(*job, kCancelled);
    } else if (auto r = execute(*job); !r) {
      // The same order as above: first quitting, then cancellation, then a real failure. An error
      // caused by one of the first two would otherwise be shown to the user as a fault of the job.
      if (stopping_) {
        log::record(log::Level::Info, "[后期] 退出软件，后期作业已中断",
                    {{"task_id", job->taskID}, {"job_id", job->id}, {"err", r.error().what()}});
      } else if (job->ctx().done() || job->cancelledNow()) {
        reportFail(*job, kCancelled);
      } else {
        log::record(log::Level::Warn, "[后期] 任务失败",
                    {{"task_id", job->taskID}, {"job_id", job->id}, {"err", r.error().what()}});
        reportFail(*job, r.error().message());
      }
    }
  } catch (...) {
    log::record(log::Level::Error, "[后期] 任务异常",
                {{"task_id", job->taskID}, {"job_id", job->id}, {"panic", guard::describe_current_exception()}});
    guard::run("post.job.report", [&] { reportFail(*job, "后期包装异常"); });
  }
  // Reached after success, failure and exception alike. The job has to leave the queue before the
  // flush, which does nothing while the queue still counts an active job.
  queue_->finish(job);
  flushRendererIfIdle();
}

// The path checks come before the first report, so a job refused there sends no progress; a job
// refused by its settings or manifest has already sent the one at 10.
Result<void> Service::execute(const taskJob& job) {
  const apiclient::ClipPostJob& rec = job.job;
  if (rec.id <= 0) return fail("后期任务为空");
  if (ascii::trim(rec.base_path, " \t\r\n").empty()) return fail("净剪成片不存在，请先导出成片");
  // Paths come from the backend: a control character is refused before any
  // system call.
  if (auto bad = filepath::check_path_text(rec.base_path); !bad)
    return fail(errorf("解析净剪路径失败: %w", bad.error()));
  auto base = filepath::abs(rec.base_path);
  if (!base) return fail(errorf("解析净剪路径失败: %w", base.error()));
  struct stat st {};
  if (::stat(base->c_str(), &st) != 0)
    return fail(errorf("净剪成片不存在: %w", syserr::path_error("stat", *base, errno)));
  if (ascii::trim(job.outputPath, " \t\r\n").empty()) return fail("包装版输出路径为空");
  if (auto bad = filepath::check_path_text(job.outputPath); !bad)
    return fail(errorf("解析包装版路径失败: %w", bad.error()));
  auto output = filepath::abs(std::string(ascii::trim(job.outputPath, " \t\r\n")));
  if (!output) return fail(errorf("解析包装版路径失败: %w", output.error()));
  // The finished file is renamed onto the output, which would replace the very video it was made
  // from.
  if (samePath(*base, *output)) return fail("包装版输出路径不能与净剪相同");

  report(job, 10, "validate", "正在校验净剪成片");
  if (!postconfig::Enabled(rec.config)) return fail("未启用任何后期模块");
  const postconfig::PostConfig cfg = postconfig::Normalize(rec.config);
  auto manifest = loadManifest(*base);
  if (!manifest) return fail(manifest.error());
  // Changes the manifest in place, so planning and rendering can rely on a positive canvas size
  // and duration.
  if (auto h = hydrateManifest(job.ctx(), *base, rec.base_duration, *manifest); !h) return fail(h.error());

  report(job, 25, "plan", "正在准备后期方案");
  // One fetcher for this job. The function below holds a reference to it, so it must not be kept
  // beyond this call.
  audioFetcher fetcher(client_);
  subtitle::FetchFunc fetch = [&fetcher](const Context& ctx, int64_t id) { return fetcher.fetch(ctx, id); };
  auto plan = buildPlan(job.ctx(), *manifest, fetch, *templates_, *presets_, cfg);
  if (!plan) return fail(plan.error());

  // Made after the plan has succeeded, so a job with nothing to do leaves no folder behind.
  auto work = postWorkDir(job.taskID, job.id);
  if (!work) return fail(work.error());
  // Removes the work folder on every way out of execute from here on, an exception included. The
  // parent's rmdir fails harmlessly while another job still has a folder there.
  struct removeAtEnd {
    std::string dir;
    ~removeAtEnd() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) log::record(log::Level::Warn, "[后期] 清理临时目录失败", {{"dir", dir}, {"err", ec.message()}});
      // The folder of all work folders goes with the last of them (postWorkDir makes it again).
      ::rmdir(filepath::dir(dir).c_str());
    }
  } cleanup{*work};

  if (plan->NeedBrowser) return executeBrowser(job, *manifest, *base, *output, *work, *plan);
  return executeFFmpegOnly(job, *manifest, *base, *output, *work, *plan);
}

Result<void> Service::executeFFmpegOnly(const taskJob& job, const clipmanifest::Manifest& manifest,
                                        const std::string& base, const std::string& output, const std::string& workDir,
                                        const Plan& plan) {
  const int64_t W = manifest.canvas.width, H = manifest.canvas.height;
  if (plan.NeedSubtitle) {
    // The graph below is told only whether there are subtitles, not where they lie: the file has
    // to be in the folder that is also handed to EncodeVideoInDir.
    auto written = subtitle::WriteASS(filepath::join({workDir, "subtitle.ass"}), plan.Cues, W, H, plan.Style);
    if (!written) return fail(syserr::reword_disk_full(written.error(), workDir));
  }
  auto graph = buildVideoGraph(W, H, plan.Regions, plan.NeedSubtitle);
  if (!graph) return fail(graph.error());
  if (auto r = filepath::mkdir_all(filepath::dir(output), 0755); !r)
    return fail(errorf("创建后期输出目录失败: %w", r.error()));

  report(job, 40, "render", "正在渲染字幕与遮挡");
  const std::string tmp = tempOutputPath(output);
  // The command is built in a callback because the encoder arguments come from EncodeVideoInDir
  // and are not known here.
  auto run = ffmpeg::EncodeVideoInDir(
      job.ctx(), ffmpeg::Default(), workDir, ffmpeg::EncodeMode::Quality,
      [&](const std::vector<std::string>& enc) { return graphCommand(base, *graph, enc, tmp); });
  if (!run) {
    ::unlink(tmp.c_str());
    // The wrapping runs from the inside out: ffmpeg's error, then a full disk said with the
    // output's folder, where the temporary file is written, and last a cancellation, which wins
    // over both.
    return fail(
        ctxOr(job.ctx(), syserr::reword_disk_full(errorf("渲染包装版失败: %w", run.error()), filepath::dir(output))));
  }
  if (auto moved = moveIntoPlace(tmp, output); !moved) return moved;
  return finishJob(job, manifest, output, plan);
}

// Measures in the browser which part of the video the template's slot shows and returns it in
// video pixels. An empty optional means the subtitles need no special area.
Result<std::optional<subtitle::Area>> Service::visibleArea(const taskJob& job, const render::SceneInput& in) {
  const Context& ctx = job.ctx();
  auto scene = render::PrepareScene(in);
  if (!scene) return fail(syserr::reword_disk_full(scene.error(), in.WorkDir));
  auto engine = browserEngine(ctx);
  if (!engine) return fail(ctxOr(ctx, errorf("浏览器不可用：%w", engine.error())));
  auto part = (*engine)->MeasureVisible(ctx, *scene, in.CanvasWidth, in.CanvasHeight);
  if (!part) return fail(ctxOr(ctx, part.error()));
  const int64_t W = in.VideoWidth, H = in.VideoHeight;
  // Turns a fraction of the video into a pixel edge. With a width of 1920, X 0.342 and W 0.316 the
  // edges are 656.64 and 1263.36, so 657 and 1263, and the area is 606 wide. Clamping keeps a slot
  // that reaches past the picture inside it.
  auto px = [](double f, int64_t size) { return std::clamp<int64_t>(std::llround(f * double(size)), 0, size); };
  const int64_t x1 = px(part->X, W), y1 = px(part->Y, H), x2 = px(part->X + part->W, W), y2 = px(part->Y + part->H, H);
  // Nothing of the video shows, or all of it: the subtitles keep their places on the picture.
  if (x2 <= x1 || y2 <= y1 || (x1 == 0 && y1 == 0 && x2 == W && y2 == H)) return std::optional<subtitle::Area>{};
  return std::optional<subtitle::Area>(subtitle::Area{x1, y1, x2 - x1, y2 - y1});
}

// Up to three videos follow each other here: the base, a scene video with subtitles and masks
// burned in when the plan asks for them, and a copy for the page to seek in. The browser draws
// frames from the last one, and a sink encodes them into the output.
Result<void> Service::executeBrowser(const taskJob& job, const clipmanifest::Manifest& manifest,
                                     const std::string& base, const std::string& output, const std::string& workDir,
                                     const Plan& plan) {
  const Context& ctx = job.ctx();
  const ffmpeg::Toolchain& tc = ffmpeg::Default();
  int width = static_cast<int>(manifest.canvas.width), height = static_cast<int>(manifest.canvas.height);
  // The template decides the size of the result: a 1920x1080 video in a 1080x1920 template gives a
  // 1080x1920 output. The video's own size stays in VideoWidth and VideoHeight.
  if (plan.Template) width = plan.Template->Canvas.Width, height = plan.Template->Canvas.Height;
  const int fps = manifestFPS(manifest);
  double duration = manifest.duration > 0 ? manifest.duration : static_cast<double>(job.job.base_duration);
  if (duration <= 0) return fail("无法确定净剪时长");

  // Used for two scenes: visibleArea measures with the base video and no subtitles, then VideoPath
  // and Subtitle are set below and the final scene is prepared from the same fields.
  render::SceneInput in;
  in.Template = plan.Template.get();
  in.Params = plan.Params;
  in.CanvasWidth = width;
  in.CanvasHeight = height;
  in.VideoWidth = static_cast<int>(manifest.canvas.width);
  in.VideoHeight = static_cast<int>(manifest.canvas.height);
  in.FPS = fps;
  in.Duration = duration;
  in.VideoPath = base;
  in.WorkDir = workDir;

  std::string sceneVideo = base;
  if (!plan.Regions.empty() || plan.NeedSubtitle) {
    report(job, 20, "render", "正在处理字幕与遮挡");
    PrepareSpec spec;
    spec.Regions = plan.Regions;
    spec.NeedSubtitle = plan.NeedSubtitle;
    spec.Style = plan.Style;
    spec.Cues = plan.Cues;
    spec.CacheDir = postCacheDir_;
    // Burned subtitles go where the viewer sees them: a slot that crops the video (cover fit)
    // would cut a line placed on the whole picture.
    if (plan.NeedSubtitle && plan.Template) {
      auto seen = visibleArea(job, in);
      if (!seen) return fail(seen.error());
      spec.Visible = *seen;
    }
    auto prepared = prepareBase(ctx, tc, base, manifest, workDir, spec);
    if (!prepared) return fail(ctxOr(ctx, syserr::reword_disk_full(prepared.error(), workDir)));
    report(job, 30, "render", "字幕与遮挡处理完成");
    sceneVideo = prepared->Path;
  }

  auto subtitleSpec = buildSubtitleSpec(plan);
  if (!subtitleSpec) return fail(subtitleSpec.error());
  report(job, 35, "render", "正在准备渲染场景");
  // The page seeks in a copy made for seeking (every picture a key frame), so a frame costs
  // the same however long the video is; the encoder takes the sound from the scene video.
  std::string pageVideo = filepath::join({workDir, "scene_video.mp4"});
  // A failed copy ends the job on cancellation or a full disk; after another error the page gets
  // the scene video itself.
  if (auto copied = render::SeekableCopy(ctx, tc, sceneVideo, pageVideo); !copied) {
    if (ctx.done()) return fail(ctxOr(ctx, copied.error()));
    // The original video does for the page, but a full disk would stop the encoder too.
    if (syserr::disk_full(copied.error())) return fail(syserr::reword_disk_full(copied.error(), workDir));
    log::record(log::Level::Warn, "[后期] 渲染用视频生成失败，改用原视频",
                {{"task_id", job.taskID}, {"job_id", job.id}, {"err", copied.error().what()}});
    pageVideo = sceneVideo;
  }
  in.VideoPath = pageVideo;
  in.Subtitle = std::move(*subtitleSpec);
  auto scene = render::PrepareScene(in);
  if (!scene) return fail(syserr::reword_disk_full(scene.error(), workDir));

  auto engine = browserEngine(ctx);
  if (!engine) return fail(ctxOr(ctx, errorf("浏览器不可用：%w", engine.error())));

  if (auto r = filepath::mkdir_all(filepath::dir(output), 0755); !r)
    return fail(errorf("创建后期输出目录失败: %w", r.error()));
  const std::string tmp = tempOutputPath(output);
  std::unique_ptr<render::FrameSink> sink;
  // Frames go to the work folder for a hardware encoder, else straight to the encoder, which
  // writes beside the output: the folder a full disk stopped.
  const bool frameFiles = ffmpeg::VideoEncodeArgs(ffmpeg::EncodeMode::Quality).hardware;
  // Names the folder for a full-disk message while frames are being made; a failure on closing the
  // sink names the output's folder instead.
  const std::string written = frameFiles ? workDir : filepath::dir(output);
  if (frameFiles) {
    auto s = render::NewDirSink(ctx, tc, filepath::join({workDir, "frames"}), fps, sceneVideo, tmp);
    if (!s) return fail(s.error());
    sink = std::move(*s);
  } else {
    auto s = render::NewPipeSink(ctx, tc, sceneVideo, fps, tmp);
    if (!s) return fail(s.error());
    sink = std::move(*s);
  }

  report(job, 40, "render", "正在渲染画面");
  int last = -1;  // no per-frame report yet
  auto progress = [&](int done, int total) {
    // Frames fill the span from 40 to 90: 45 of 90 gives 40 + 2250 / 90 = 65. The LL keeps the
    // product out of int range trouble for long videos.
    int pct = total > 0 ? 40 + static_cast<int>(50LL * done / total) : 40;
    // Reports once per new percentage, so 900 frames make at most 51 reports and not 900 requests.
    if (pct == last) return;
    last = pct;
    report(job, pct, "render", sprintf("正在渲染画面 %d/%d", done, total));
  };
  auto rendered = (*engine)->Render(ctx, *scene, width, height, fps, duration, *sink, progress);
  if (!rendered) {
    // Aborted before the file is unlinked, so that no encoder is left writing to a file whose name
    // is already gone.
    sink->Abort();
    ::unlink(tmp.c_str());
    return fail(ctxOr(ctx, syserr::reword_disk_full(errorf("浏览器渲染失败: %w", rendered.error()), written)));
  }
  report(job, 92, "render", "正在编码包装版");
  // Closing ends the encoding, so errors can still show up here after the last frame was accepted.
  // The path it returns is the one that gets renamed.
  auto produced = sink->Close();
  if (!produced) {
    ::unlink(tmp.c_str());
    return fail(ctxOr(ctx, syserr::reword_disk_full(produced.error(), filepath::dir(output))));
  }
  if (auto moved = moveIntoPlace(*produced, output); !moved) return moved;
  return finishJob(job, manifest, output, plan);
}

// The common end of both render paths, called once the video lies at its final path.
Result<void> Service::finishJob(const taskJob& job, const clipmanifest::Manifest& manifest, const std::string& output,
                                const Plan& plan) {
  if (auto e = job.ctx().err()) return fail(*e);
  // The measured length of the finished file wins over the manifest's. A failed probe is no reason
  // to fail the job, so the manifest's value then stands.
  double duration = manifest.duration;
  if (auto info = ffmpeg::Probe(job.ctx(), ffmpeg::Default(), output); info && info->Duration > 0)
    duration = info->Duration;
  report(job, 95, "finalize", "正在收尾");
  auto results = buildModuleResults(plan);
  // Without the backend's acceptance the job counts as failed although the video exists; runTask
  // then sends the failure report.
  if (auto sent = reportSuccess(job, output, duration, results, successMessage(plan.Warnings)); !sent)
    return fail(errorf("成功回执失败: %w", sent.error()));
  std::string modules;
  // Joins the names with commas and none in front: "subtitle:burn" and "mask" become
  // "subtitle:burn,mask".
  for (size_t i = 0; i < plan.Modules.size(); ++i) modules += (i ? "," : "") + plan.Modules[i];
  const int64_t motionCues = plan.Motion ? static_cast<int64_t>(plan.Motion->Cues.size()) : 0;
  log::record(log::Level::Info, "[后期] 包装完成",
              {{"task_id", job.taskID},
               {"job_id", job.id},
               {"modules", modules},
               {"cues", plan.Cues.size()},
               {"motion_cues", motionCues},
               {"regions", plan.Regions.size()},
               {"warnings", plan.Warnings.size()},
               {"output", output}});
  return {};
}

}  // namespace corvanta::post
