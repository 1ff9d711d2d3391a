// BuildDraft: the clip project's main, voice, music and subtitle tracks as draft tracks.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "internal/jianying/model.h"

namespace corvanta::jianying {

namespace {

constexpr int64_t kFreezeSource = 100000;  // the still frame plays the last 0.1 s of the source

const Error& errNoVideoClips() {
  static const Error e = Error::sentinel("工程缺少可导出的视频片段");
  return e;
}

// Track order decides between several matches, and an empty kind matches any kind. The pointer
// leads into the project, so it holds only as long as the track list is not changed.
const clip::ProjectTrack* firstTrack(const clip::Project& p, std::string_view role, std::string_view kind = {}) {
  for (const auto& t : p.tracks)
    if (t.enabled && t.role == role && (kind.empty() || t.kind == kind)) return &t;
  return nullptr;
}

// Percentages are clamped to 0..1: 80 gives 0.8, 150 gives 1 and -5 gives 0.
double percentToFloat(int64_t v) {
  if (v <= 0) return 0;
  if (v >= 100) return 1;
  return static_cast<double>(v) / 100;
}

// The default applies only when the clip has no audio settings; a stored volume of 0 stays silent.
double volumeOf(const std::optional<clip::ProjectAudio>& a, int64_t def) { return percentToFloat(a ? a->volume : def); }

// Turns one project track per call into draft materials plus a draft track. It holds references to
// the project and the draft and pointers to the project's assets, so both must outlive it and the
// asset list must not change meanwhile. The draft's width and height must be set before the track
// methods run.
class draftBuilder {
 public:
  draftBuilder(const clip::Project& p, Draft& d) : p_(p), result(d), manualEdited(p.manualEdited) {
    for (const auto& a : p.assets) assets[a.id] = &a;  // a later asset of the same id wins
    // Script indexes are taken from the clips themselves, so a voice clip that voiceTrack later
    // skips still counts as voiced.
    if (const auto* voice = firstTrack(p, "voice"))
      for (const auto& c : voice->clips) voiced.insert(c.scriptIndex);
  }

  Expected<void> videoTrack(const clip::ProjectTrack& t);
  void voiceTrack(const clip::ProjectTrack& t);
  void bgmTrack(const clip::ProjectTrack& t);
  void subtitleTrack(const clip::ProjectTrack& t);

 private:
  std::string videoMaterial(const clip::ProjectAsset& a);
  std::string audioMaterial(const clip::ProjectAsset& a);
  void attachSpeeds(Track& t);
  const clip::ProjectAsset* asset(const std::string& id) const {
    auto it = assets.find(id);
    return it == assets.end() ? nullptr : it->second;
  }

  const clip::Project& p_;
  Draft& result;
  std::map<std::string, const clip::ProjectAsset*> assets;
  std::set<int64_t> voiced;
  bool manualEdited;
  std::map<std::string, std::string> videoIDs;
  std::map<std::string, std::string> audioIDs;
};

// The map is keyed by the project's own asset id, so clips that share an asset share one material,
// while the draft gets the sanitized id.
std::string draftBuilder::videoMaterial(const clip::ProjectAsset& a) {
  if (auto it = videoIDs.find(a.id); it != videoIDs.end()) return it->second;
  std::string id = "v_" + detail::sanitizeID(a.id);
  videoIDs[a.id] = id;
  VideoMaterial m;
  m.ID = id;
  m.Name = detail::fileName(a.path);
  m.Path = a.path;
  m.Duration = std::max<int64_t>(a.duration, 0);
  // Both sides must be known, or the canvas size replaces both: an asset of 1920 by 0 takes the
  // canvas width too.
  bool sized = a.width >= 1 && a.height >= 1;
  m.Width = sized ? a.width : result.Width;
  m.Height = sized ? a.height : result.Height;
  result.Materials.Videos.push_back(std::move(m));
  return id;
}

// Audio has its own map and prefix, so an asset used for both picture and sound gets one material
// of each kind.
std::string draftBuilder::audioMaterial(const clip::ProjectAsset& a) {
  if (auto it = audioIDs.find(a.id); it != audioIDs.end()) return it->second;
  std::string id = "a_" + detail::sanitizeID(a.id);
  audioIDs[a.id] = id;
  result.Materials.Audios.push_back(
      AudioMaterial{id, detail::fileName(a.path), a.path, std::max<int64_t>(a.duration, 0)});
  return id;
}

// Runs once per track, after its segments are complete, since a second run would add the
// references again. The ids come from the segment ids, which is why freeze and music segments
// carry their own suffixes.
void draftBuilder::attachSpeeds(Track& t) {
  for (auto& s : t.Segments) {
    std::string id = "s_" + detail::sanitizeID(s.ID);
    result.Materials.Speeds.push_back(SpeedMaterial{id, s.Speed});
    s.ExtraMaterialRefs.push_back(id);
  }
}

// A clip becomes a moving segment and, with a freeze pad, a held frame after it. Unlike the other
// tracks, a missing asset or an empty source range is an error here and ends the build.
Expected<void> draftBuilder::videoTrack(const clip::ProjectTrack& t) {
  Track track{t.id, "video", t.name, {}};
  for (const auto& c : t.clips) {
    const clip::ProjectAsset* a = asset(c.assetId);
    if (!a) return fail(sprintf("片段 %s 引用的素材不存在", c.id));
    std::string material = videoMaterial(*a);
    double volume = 0;
    // A shot keeps its own sound only if that is enabled and no voice clip shares its script
    // index; on a manually edited project the voice check is dropped.
    if (c.audio && c.audio->enabled && (manualEdited || !voiced.contains(c.scriptIndex)))
      volume = percentToFloat(c.audio->volume);

    int64_t pad = c.freezePad;
    // A pad must leave some moving picture, so one as long as the clip or longer counts as none. A
    // 5 s clip with a 2 s pad moves for 3 s.
    if (pad < 0 || pad >= c.timelineDuration) pad = 0;
    int64_t moving = c.timelineDuration - pad;
    // After the pad check this can only mean a clip without a positive timeline length. It is
    // skipped before the source check, so it does not fail for an empty source.
    if (moving <= 0) continue;
    int64_t sourceLen = std::max<int64_t>(c.sourceOut - c.sourceIn, 0);
    if (sourceLen == 0) return fail(sprintf("片段 %s 的源区间为空", c.id));
    // A longer source is cut to the moving part rather than sped up; a shorter one is stretched,
    // so 1 s over 2 s plays at 0.5.
    int64_t used = std::min(sourceLen, moving);
    int64_t sourceStart = std::max<int64_t>(c.sourceIn, 0);

    Segment s;
    s.ID = c.id;
    s.MaterialID = material;
    s.SourceTimerange = Timerange{sourceStart, used};
    s.TargetTimerange = Timerange{c.timelineStart, moving};
    s.Speed = detail::speedOf(used, moving);
    s.Volume = volume;
    track.Segments.push_back(s);

    if (pad > 0) {
      // The held frame replays the end of the used source slowed down over the pad; a source
      // shorter than the usual 0.1 s is replayed whole rather than reaching before its start.
      int64_t freezeLen = std::min(kFreezeSource, used);
      Segment f;
      f.ID = c.id + "_freeze";
      f.MaterialID = material;
      // With a source start of 0.5 s and 3 s used, the frame comes from 3.4 to 3.5 s; over a 2 s
      // pad that is a speed of 0.05.
      f.SourceTimerange = Timerange{sourceStart + used - freezeLen, freezeLen};
      f.TargetTimerange = Timerange{c.timelineStart + moving, pad};
      f.Speed = detail::speedOf(freezeLen, pad);
      f.Volume = volume;
      track.Segments.push_back(std::move(f));
    }
  }
  attachSpeeds(track);
  result.Tracks.push_back(std::move(track));
  return {};
}

// Clips without a usable asset or a known length are skipped, not reported, and the track is added
// even if none remain.
void draftBuilder::voiceTrack(const clip::ProjectTrack& t) {
  Track track{t.id, "audio", t.name, {}};
  for (const auto& c : t.clips) {
    const clip::ProjectAsset* a = asset(c.assetId);
    if (!a || a->path.empty()) continue;
    int64_t available = std::max<int64_t>(a->duration, 0);
    // An asset of unknown length is judged by the clip's source end instead.
    if (available == 0) available = std::max<int64_t>(c.sourceOut, 0);
    if (available == 0) continue;
    // The narration's window in seconds, as the clip pipeline gives it.
    double ws = 0, we = 0;
    // An empty or reversed window leaves both ends at 0, which selects the whole narration from
    // its start.
    if (c.sourceIn < c.sourceOut)
      ws = static_cast<double>(c.sourceIn) / 1e6, we = static_cast<double>(c.sourceOut) / 1e6;
    auto start = static_cast<int64_t>(ws * 1e6);
    int64_t length = we > ws ? static_cast<int64_t>((we - ws) * 1e6) : available;

    Segment s;
    s.ID = c.id;
    s.MaterialID = audioMaterial(*a);
    s.SourceTimerange = Timerange{start, length};
    s.TargetTimerange = Timerange{c.timelineStart, c.timelineDuration};
    // The narration is fitted to its slot: 4 s in a 2 s slot plays at speed 2.
    s.Speed = detail::speedOf(length, std::max<int64_t>(c.timelineDuration, 0));
    s.Volume = volumeOf(c.audio, 100);
    track.Segments.push_back(std::move(s));
  }
  attachSpeeds(track);
  result.Tracks.push_back(std::move(track));
}

// Only the first clip counts, and only for its id, asset and volume; its times are not read. The
// caller must make sure that the track has a clip.
void draftBuilder::bgmTrack(const clip::ProjectTrack& t) {
  const clip::ProjectClip& c = t.clips.front();
  const clip::ProjectAsset* a = asset(c.assetId);
  if (!a || a->path.empty()) return;
  int64_t loop = std::max<int64_t>(a->duration, 0);
  // Music of unknown length is laid once over the whole project. A loop of 0 must not reach the
  // loop below, where the position would never advance.
  if (loop == 0) loop = std::max<int64_t>(p_.duration, 0);
  if (loop == 0) return;

  Track track{t.id, "audio", t.name, {}};
  std::string material = audioMaterial(*a);
  double volume = volumeOf(c.audio, 30);
  const int64_t total = p_.duration;
  int64_t n = 0;
  // A 150 s project with 60 s of music gets pieces at 0, 60 and 120 s, the last cut to 30 s. A
  // project length of 0 adds no piece, but the track is still added.
  for (int64_t pos = 0; pos < total; pos += loop) {
    if (n == kMaxMusicSegments) {
      std::fprintf(stderr, "[jianying] 背景音乐过短，仅铺设前 %lld 段，其余时间无背景音乐\n",
                   static_cast<long long>(kMaxMusicSegments));
      break;
    }
    ++n;
    int64_t len = std::min(loop, total - pos);
    Segment s;
    s.ID = sprintf("%s_%d", c.id, n);
    s.MaterialID = material;
    s.SourceTimerange = Timerange{0, len};
    s.TargetTimerange = Timerange{pos, len};
    s.Speed = 1;
    s.Volume = volume;
    track.Segments.push_back(std::move(s));
  }
  attachSpeeds(track);
  result.Tracks.push_back(std::move(track));
}

// Only non-empty strings and positive numbers override the base, so a clip cannot set the stroke
// width back to 0 this way.
clip::SubtitleStyle mergeSubtitleStyle(const clip::SubtitleStyle& base, const std::optional<clip::SubtitleStyle>& o) {
  clip::SubtitleStyle s = base;
  if (!o) return s;
  if (!o->fontFamily.empty()) s.fontFamily = o->fontFamily;
  if (!o->color.empty()) s.color = o->color;
  if (!o->strokeColor.empty()) s.strokeColor = o->strokeColor;
  if (!o->position.empty()) s.position = o->position;
  if (!o->align.empty()) s.align = o->align;
  if (!o->bgColor.empty()) s.bgColor = o->bgColor;
  if (o->fontSize > 0) s.fontSize = o->fontSize;
  if (o->strokeWidth > 0) s.strokeWidth = o->strokeWidth;
  if (o->positionY > 0) s.positionY = o->positionY;
  if (!o->effects.empty()) s.effects = o->effects;
  return s;
}

void draftBuilder::subtitleTrack(const clip::ProjectTrack& t) {
  clip::SubtitleStyle base = t.style ? *t.style : clip::defaultSubtitleStyle();
  // Text is placed against a height of 1080 when the canvas has none.
  int64_t height = result.Height > 0 ? result.Height : 1080;
  Track track{t.id, "text", t.name, {}};
  for (const auto& c : t.clips) {
    if (utf8::trim_space(c.text).empty() || c.timelineDuration <= 0) continue;
    clip::SubtitleStyle style = mergeSubtitleStyle(base, c.style);
    if (style.position == "none") continue;
    TextMaterial m = detail::buildTextMaterial(c.id, c.text, style);
    Segment s;
    s.ID = c.id;
    s.MaterialID = m.ID;
    // The source range stays unset, as text plays from no media file.
    s.TargetTimerange = Timerange{c.timelineStart, c.timelineDuration};
    s.Speed = 1;
    s.Volume = 1;
    ClipSettings cs;
    cs.TransformY = detail::subtitleOffsetY(style, result.Width, height);
    s.ClipSettings = cs;
    result.Materials.Texts.push_back(std::move(m));
    track.Segments.push_back(std::move(s));
  }
  // A text track without segments is left out, unlike an empty voice or music track.
  if (track.Segments.empty()) return;
  attachSpeeds(track);
  result.Tracks.push_back(std::move(track));
}

}  // namespace

// Checks the main track first, so a project without one fails before anything is built. An error
// from videoTrack discards the partly filled draft.
Expected<Draft> BuildDraft(const clip::Project* project) {
  if (!project) return fail("工程为空");
  const clip::Project& p = *project;
  const clip::ProjectTrack* main = firstTrack(p, "main", "video");
  if (!main) return fail("工程缺少主视频轨");
  if (main->clips.empty()) return fail(errNoVideoClips());

  Draft d;
  d.Name = p.task.title;
  d.Width = p.canvas.width;
  d.Height = p.canvas.height;
  d.FPS = detail::parseFPS(p.canvas.fps);
  d.Duration = p.duration;

  draftBuilder b(p, d);
  // The call order is the track order of the draft: subtitles, voice, music, then the main video
  // last.
  if (const auto* sub = firstTrack(p, "subtitle"); sub && !sub->clips.empty()) b.subtitleTrack(*sub);
  if (const auto* voice = firstTrack(p, "voice"); voice && !voice->clips.empty()) b.voiceTrack(*voice);
  if (const auto* bgm = firstTrack(p, "bgm"); bgm && !bgm->clips.empty()) b.bgmTrack(*bgm);
  if (auto r = b.videoTrack(*main); !r) return fail(r.error());

  // The length only grows, to the end of the last segment: a clip that starts at 1 s and lasts 5 s
  // makes the draft at least 6 s long.
  for (const auto& t : d.Tracks)
    for (const auto& s : t.Segments)
      d.Duration = std::max(d.Duration, s.TargetTimerange.Start + s.TargetTimerange.Duration);
  return d;
}

}  // namespace corvanta::jianying
