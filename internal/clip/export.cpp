// The export step: the stored clip project becomes the finished MP4 (every main clip
// rendered with its window of the voice bed, then joined under the background music), with
// the timeline manifest beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/syserr.h"
#include "internal/clip/errors.h"
#include "internal/clip/road.h"
#include "internal/clip/service.h"
#include "internal/clipmanifest/manifest.h"
#include "internal/ffmpeg/concat.h"
#include "internal/ffmpeg/render.h"

namespace corvanta::clip {

namespace {

struct exportSegment {
  ProjectClip clip;
  ProjectAsset asset;
  std::string path;
  double duration = 0;
};

ffmpeg::VideoSpec projectVideoSpec(const Project& p) {
  return {p.canvas.width, p.canvas.height, p.canvas.fps, p.canvas.sampleRate, p.canvas.channelLayout};
}

// A volume the user set to 0 mutes, as the preview plays it; only a negative one falls back
// to full volume.
int64_t clipAudioVolume(const ProjectClip& c) {
  if (!c.audio) return 100;
  if (!c.audio->enabled) return 0;
  return c.audio->volume < 0 ? 100 : c.audio->volume;
}

bool voiceClipOn(const ProjectClip& c) { return !c.audio || c.audio->enabled; }

Result<void> ensureProjectVoices(const Context& ctx, Project& p, ttsSynth* synth) {
  for (ProjectAsset& a : p.assets) {
    if (a.kind != "audio" || a.source != "tts" || usable(a.path)) continue;
    if (!synth || !a.tts) return fail(errorf("%w: 语音缓存缺失 %s", errTTSFailed(), a.path));
    auto r = synth->synthesize(ctx, {a.tts->text, a.tts->voiceId, static_cast<int>(a.tts->voiceType), a.tts->speed, 0});
    if (!r) return fail(r.error());
    a.path = *r;
  }
  return {};
}

// The voice bed's pieces; none when no voice plays.
Result<std::optional<ffmpeg::VoiceBedOptions>> voiceBedOf(const Project& p) {
  const ProjectTrack* track = trackByRole(p, "voice");
  if (!track || track->clips.empty()) return std::optional<ffmpeg::VoiceBedOptions>();
  std::vector<ffmpeg::VoiceBedSegment> segs;
  for (const ProjectClip& c : track->clips) {
    if (!voiceClipOn(c)) continue;
    const ProjectAsset* a = assetByID(p, c.assetId);
    if (!a || !usable(a->path)) return fail(errorf("%w: 片段 %d 的配音文件缺失", errTTSFailed(), c.scriptIndex));
    // A voice muted by the user stays out of the bed; its span still silences the footage.
    if (c.audio && c.audio->volume == 0) continue;
    double from = 0, to = usToSec(a->duration);
    if (c.sourceIn < c.sourceOut) from = usToSec(c.sourceIn), to = usToSec(c.sourceOut);
    segs.push_back({a->path, usToSec(c.timelineStart), usToSec(c.timelineDuration), from, to, c.speed,
                    c.audio && c.audio->volume > 0 ? c.audio->volume : 100});
  }
  if (segs.empty()) return std::optional<ffmpeg::VoiceBedOptions>();
  return std::optional<ffmpeg::VoiceBedOptions>({std::move(segs), usToSec(p.duration), projectVideoSpec(p)});
}

std::vector<ffmpeg::VoiceSpan> voiceSpansOf(const Project& p, const ProjectClip& main) {
  std::vector<ffmpeg::VoiceSpan> out;
  const ProjectTrack* track = trackByRole(p, "voice");
  if (!track) return out;
  const int64_t c = main.timelineStart, e = c + main.timelineDuration;
  for (const ProjectClip& v : track->clips) {
    if (!voiceClipOn(v)) continue;
    int64_t lo = std::max(v.timelineStart, c), hi = std::min(v.timelineStart + v.timelineDuration, e);
    if (lo < hi) out.push_back({static_cast<double>(lo - c) / 1e6, static_cast<double>(hi - c) / 1e6});
  }
  return out;
}

std::string segmentPath(const std::string& workDir, int i) {
  return filepath::join({workDir, sprintf("seg_%04d.mp4", i)});
}

// The asset a main clip shows, with its file in place.
Result<const ProjectAsset*> clipSource(const Project& p, const ProjectClip& clip) {
  const ProjectAsset* a = assetByID(p, clip.assetId);
  if (!a) return fail(errorf("%w: 片段 %s 引用的资产不存在", ErrProjectInvalid(), clip.id));
  if (auto usable = checkMaterialFile(a->path); !usable) return fail(usable.error());
  return a;
}

// The render of main clip `i` (from 1), showing the checked asset `a`, with its window of
// the voice bed `bed`.
Result<std::unique_ptr<ffmpeg::PendingSegment>> startProjectSegment(const Context& ctx, const Project& p,
                                                                    const ProjectClip& clip, const ProjectAsset& a,
                                                                    const std::string& bed, const std::string& workDir,
                                                                    int i, ffmpeg::SegmentStart start) {
  ffmpeg::SegmentOptions o;
  o.SourcePath = a.path;
  o.StartSec = usToSec(clip.sourceIn), o.EndSec = usToSec(clip.sourceOut);
  if (!bed.empty()) {
    o.VoiceSpans = voiceSpansOf(p, clip);
    if (!o.VoiceSpans.empty()) {
      o.VoicePath = bed;
      o.VoiceStartSec = usToSec(clip.timelineStart);
      o.VoiceEndSec = o.VoiceStartSec + usToSec(clip.timelineDuration);
      o.VoiceVolume = 100;
    }
  }
  o.OriginalVolume = p.manualEdited ? clipAudioVolume(clip) : -1;
  o.Speed = clip.speed;
  o.TargetDurationSec = usToSec(clip.timelineDuration);
  o.Video = projectVideoSpec(p);
  auto pending = ffmpeg::StartSegment(ctx, segmentPath(workDir, i), o, start);
  if (!pending) return fail(errorf("片段 %d: %w", i, pending.error()));
  return pending;
}

// Renders every main clip; `beforeLast` is called when only the last clip remains, just
// before it renders.
Result<std::vector<exportSegment>> renderProjectSegments(const Context& ctx, const Project& p, const ProjectTrack& main,
                                                         const std::string& workDir, progressReporter& progress,
                                                         const std::function<void()>& beforeLast) {
  auto bedOptions = voiceBedOf(p);
  if (!bedOptions) return fail(bedOptions.error());
  const std::string bed = *bedOptions ? filepath::join({workDir, "voice_bed.m4a"}) : std::string();
  std::vector<exportSegment> out;
  const int n = static_cast<int>(main.clips.size());
  // The next clip's ffmpeg is started while this one renders and waits until its turn, so
  // its start (a good part of a short clip's render) costs no time of its own; the first
  // clip's waits while the voice bed is made. A clip that cannot be started ahead is started
  // again in its turn, which reports its error.
  std::unique_ptr<ffmpeg::PendingSegment> next;
  if (*bedOptions) {
    if (auto a = clipSource(p, main.clips[0]))
      if (auto ahead =
              startProjectSegment(ctx, p, main.clips[0], **a, bed, workDir, 1, ffmpeg::SegmentStart::AheadOfVoice))
        next = std::move(*ahead);
    if (auto r = ffmpeg::RenderVoiceBed(ctx, bed, **bedOptions); !r) return fail(r.error());
  }
  for (int i = 1; i <= n; ++i) {
    if (ctx.done()) return fail(*ctx.err());
    const ProjectClip& clip = main.clips[i - 1];
    // Checked in its turn also when started ahead: the material may have gone meanwhile.
    auto source = clipSource(p, clip);
    if (!source) return fail(source.error());
    std::unique_ptr<ffmpeg::PendingSegment> current = std::move(next);
    if (!current) {
      auto started = startProjectSegment(ctx, p, clip, **source, bed, workDir, i, ffmpeg::SegmentStart::InTurn);
      if (!started) return fail(started.error());
      current = std::move(*started);
    }
    if (i < n) {
      const ProjectClip& following = main.clips[i];
      if (auto a = clipSource(p, following))
        if (auto ahead = startProjectSegment(ctx, p, following, **a, bed, workDir, i + 1, ffmpeg::SegmentStart::Ahead))
          next = std::move(*ahead);
    }
    if (i == n) beforeLast();
    auto d = current->Finish(ctx);
    if (!d) return fail(errorf("片段 %d: %w", i, d.error()));
    out.push_back({clip, **source, segmentPath(workDir, i), *d});
    progress.report("EDITING", 55 + std::min(i, n) * 25 / n, sprintf("正在裁剪片段 %d/%d", i, n));
  }
  return out;
}

// The music file and its volume; empty when none plays (a volume set to 0 plays none).
std::pair<std::string, int64_t> projectBGM(const Project& p) {
  const ProjectTrack* t = trackByRole(p, "bgm");
  if (!t || t->clips.empty()) return {};
  const ProjectClip& c = t->clips.front();
  const ProjectAsset* a = assetByID(p, c.assetId);
  if (!a || !usable(a->path)) return {};
  int64_t vol = c.audio ? c.audio->volume : 30;
  if (vol == 0) return {};
  return {a->path, vol};
}

void mergeStyle(std::map<std::string, json::Value>& m, const SubtitleStyle& s) {
  if (!s.fontFamily.empty()) m["fontFamily"] = s.fontFamily;
  if (s.fontSize > 0) m["fontSize"] = s.fontSize;
  if (!s.color.empty()) m["color"] = s.color;
  if (!s.strokeColor.empty()) m["strokeColor"] = s.strokeColor;
  if (s.strokeWidth > 0) m["strokeWidth"] = s.strokeWidth;
  if (!s.position.empty()) m["position"] = s.position;
  if (!s.align.empty()) m["align"] = s.align;
}

std::map<std::string, json::Value> styleMap(const ProjectTrack* track, const std::optional<SubtitleStyle>& clipStyle) {
  std::map<std::string, json::Value> m;
  if (track && track->style) mergeStyle(m, *track->style);
  if (clipStyle) mergeStyle(m, *clipStyle);
  return m;
}

std::vector<clipmanifest::Subtitle> manifestSubtitles(const Project& p, const exportSegment& e, double s) {
  std::vector<clipmanifest::Subtitle> out;
  const int64_t c = e.clip.timelineStart, d = e.clip.timelineDuration;
  const double planned = usToSec(d), actual = e.duration;
  const std::string& text = e.clip.text;
  if (planned <= 0) {
    if (!text.empty()) out.push_back({0, text, s, actual, {}});
    return out;
  }
  const ProjectTrack* track = trackByRole(p, "subtitle");
  if (track && !track->clips.empty()) {
    for (const ProjectClip& sc : track->clips) {
      int64_t lo = std::max(sc.timelineStart, c), hi = std::min(sc.timelineStart + sc.timelineDuration, c + d);
      if (lo >= hi) continue;
      std::string t = ascii::trim_space(sc.text).empty() ? text : sc.text;
      if (ascii::trim_space(t).empty()) continue;
      out.push_back({0, t, s + usToSec(lo - c) * actual / planned, usToSec(hi - lo) * actual / planned,
                     styleMap(track, sc.style)});
    }
    if (!out.empty() || text.empty()) return out;
  }
  if (!text.empty()) out.push_back({0, text, s, actual, styleMap(track, std::nullopt)});
  return out;
}

clipmanifest::Manifest buildManifestFromExport(const Project& p, const std::vector<exportSegment>& list,
                                               const std::string& output, double length) {
  clipmanifest::Manifest m;
  m.schema = clipmanifest::kSchema, m.version = clipmanifest::kVersion;
  m.task_id = p.task.id, m.title = p.task.title, m.video_path = output;
  m.width = p.canvas.width, m.height = p.canvas.height, m.fps = p.canvas.fps, m.duration = length;
  m.canvas = {p.canvas.width, p.canvas.height, p.canvas.fps, p.canvas.sampleRate, p.canvas.channelLayout};
  double s = 0;
  int64_t k = 0;
  for (const exportSegment& e : list) {
    ++k;
    const ProjectClip& c = e.clip;
    m.clips.push_back({c.scriptIndex >= 1 ? c.scriptIndex : k, c.materialId, s, e.duration, c.text,
                       c.audio && c.audio->enabled, usToSec(c.sourceIn), usToSec(c.sourceOut), c.speed});
    for (auto& sub : manifestSubtitles(p, e, s)) m.subtitles.push_back(std::move(sub));
    s += e.duration;
  }
  for (size_t i = 0; i < m.subtitles.size(); ++i) m.subtitles[i].index = static_cast<int64_t>(i + 1);
  return m;
}

// Removes its file when the step ends.
struct fileGuard {
  std::string path;
  ~fileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Gives the finished video `part` a free final name of the task: a link claims a name only
// if it is free (a file system without links gets a rename). The hidden name is left for
// the caller to remove.
Result<std::string> claimOutput(const std::string& part, int64_t taskID, const std::string& title) {
  for (int attempt = 0;; ++attempt) {
    auto out = outputPath(taskID, title);
    if (!out) return fail(out.error());
    if (::link(part.c_str(), out->c_str()) == 0) return *out;
    int err = errno;
    if (err == EEXIST && attempt < 8) continue;
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
      if (::rename(part.c_str(), out->c_str()) == 0) return *out;
      err = errno;
    }
    return fail(errorf("保存成片失败: %w", syserr::link_error("link", part, *out, err)));
  }
}

struct workDirGuard {
  std::string dir;
  ~workDirGuard() { cleanupWorkDir(dir); }
};

}  // namespace

Result<void> RunExport(const Context& ctx, int64_t taskID, deps& d) {
  if (!d.reporter || !d.loadProject) return fail("剪辑服务依赖未装配");
  progressReporter progress(d.reporter, taskID, -5);
  progress.force("EDITING", 55, "正在读取工程");
  auto failed = [&](const Error& err) -> Result<void> {
    clip::fail(ctx, taskID, StepExport, d.reporter.get(), err);
    return corvanta::fail(err);
  };
  auto loaded = d.loadProject(taskID);
  if (!loaded) return failed(loaded.error());
  // The video this export replaces; it goes once the task points at the new one.
  const std::string earlier = d.currentOutput ? d.currentOutput(taskID) : std::string();
  Project& p = *loaded;
  if (auto r = ensureProjectVoices(ctx, p, d.synth.get()); !r) return failed(r.error());
  const ProjectTrack* main = mainTrack(p);
  if (!main) return failed(ErrNoMainTrack());
  if (main->clips.empty()) return failed(ErrNoSegments());
  auto work = clipWorkDir(taskID);
  if (!work) return failed(work.error());
  workDirGuard cleanup{*work};
  // The video is joined under a hidden name beside its final one and takes that name only
  // complete. The work folder notes the hidden name, so that the next start removes it with
  // the work folder of a run that was killed. The folder is made once the clips are there.
  const std::string outDir = outputDayDir();
  fileGuard part{filepath::join({outDir, partOutputName()})};
  if (auto r = filepath::write_file_atomic(filepath::join({*work, kPartOutputNote}), part.path, 0644); !r)
    return failed(markDiskFull(r.error(), *work));
  auto [bgmPath, bgmVolume] = projectBGM(p);
  ffmpeg::ConcatOptions co;
  for (int i = 1; i <= static_cast<int>(main->clips.size()); ++i) co.Clips.push_back(segmentPath(*work, i));
  co.Video = projectVideoSpec(p);
  co.BGMPath = bgmPath;
  co.BGMVolume = bgmVolume;
  co.WorkDir = *work;
  progress.force("EDITING", 55, "正在裁剪片段");
  // The join's ffmpeg starts while the last clip renders and waits for it.
  std::unique_ptr<ffmpeg::PendingConcat> join;
  auto segs = renderProjectSegments(ctx, p, *main, *work, progress, [&] {
    join = ffmpeg::StartConcat(ctx, part.path, co, filepath::join({*work, "join.hold"}));
  });
  if (!segs) return failed(markDiskFull(segs.error(), *work));
  progress.force("COMPOUND", 85, "正在合成视频");
  if (auto r = makeOutputDayDir(outDir); !r) return failed(r.error());
  auto length = join ? join->Finish(ctx) : ffmpeg::ConcatClips(ctx, part.path, co);
  join.reset();
  if (!length) return failed(markDiskFull(length.error(), outDir));
  auto out = claimOutput(part.path, taskID, p.task.title);
  if (!out) return failed(out.error());
  ::unlink(part.path.c_str());
  part.path.clear();
  if (d.beforeSuccess) d.beforeSuccess();
  progress.force("COMPOUND", 96, "正在导出成片");
  auto m = buildManifestFromExport(p, *segs, *out, *length);
  if (auto w = clipmanifest::Write(*out, &m); !w)
    log::record(log::Level::Warn, "[剪辑] 写入后期清单失败", {{"task_id", taskID}, {"err", w.error()}});
  // The segments go before success is reported: a task that reads finished leaves no work files behind.
  cleanupWorkDir(cleanup.dir);
  cleanup.dir.clear();
  if (auto r = d.reporter->ReportSuccess(taskID, *out, static_cast<int64_t>(*length + 0.5)); !r)
    return corvanta::fail(r.error());
  removeEarlierOutput(taskID, earlier, *out);
  log::record(log::Level::Info, "[剪辑] 任务完成",
              {{"task_id", taskID},
               {"path", *out},
               {"duration", *length},
               {"segments", segs->size()},
               {"bgm", !bgmPath.empty()}});
  return {};
}

}  // namespace corvanta::clip
