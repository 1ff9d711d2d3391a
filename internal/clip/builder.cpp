// A new clip project document from the prepare step's plan, layout and voices.
#include "base/gofmt.h"
#include "base/timefmt.h"
#include "internal/clip/road.h"

namespace corvanta::clip {

namespace {

std::string videoAssetID(int64_t materialID) { return sprintf("mat_%d", materialID); }
std::string ttsAssetID(int64_t index) { return sprintf("tts_%d", index); }

ProjectVideo defaultVideoProps() { return ProjectVideo{"cover", ProjectTransform{0, 0, 1, 0, 1}, {}}; }

// A null map and a missing key both give nullopt, so callers may pass no voice maps at all. The
// value found is returned as a copy.
template <class M>
auto lookup(const M* m, int64_t key) -> std::optional<typename M::mapped_type> {
  if (!m) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  return it->second;
}

std::vector<ProjectAsset> buildAssets(const RunData& rd, const Plan& plan, const std::vector<scheduled>& layout,
                                      const std::map<int64_t, double>* voiceDur,
                                      const std::map<int64_t, std::string>* voiceFiles) {
  std::vector<ProjectAsset> out;
  // Each material becomes an asset, even one that no kept segment shows. Without an entry in
  // MaterialInfo its duration, size and sample rate keep their defaults.
  for (const Material& m : rd.Script.Materials) {
    ProjectAsset a;
    a.id = videoAssetID(m.ID), a.kind = "video", a.source = "material", a.materialId = m.ID, a.path = m.Path;
    if (auto it = plan.MaterialInfo.find(m.ID); it != plan.MaterialInfo.end()) {
      const mediaInfo& info = it->second;
      a.duration = secToUs(info.duration), a.width = info.width, a.height = info.height, a.fps = info.fps;
      a.hasAudio = info.sampleRate > 0, a.sampleRate = info.sampleRate;
    }
    a.channels = 2;
    out.push_back(std::move(a));
  }
  // Plan and layout are paired by position and the shorter one ends the loop, while the voice maps
  // are keyed by seg.Index, which need not equal i.
  for (size_t i = 0; i < plan.Segments.size() && i < layout.size(); ++i) {
    const PlanSegment& seg = plan.Segments[i];
    auto file = lookup(voiceFiles, seg.Index);
    // buildProject adds a voice clip under these same conditions, so its assetId finds an asset
    // here. Change both together.
    if (!layout[i].Keep || !file || file->empty()) continue;
    ProjectAsset a;
    a.id = ttsAssetID(seg.Index), a.kind = "audio", a.source = "tts", a.path = *file;
    a.duration = secToUs(lookup(voiceDur, seg.Index).value_or(0));
    // The text and voice settings are kept with the asset because the export synthesizes the voice
    // again from them when the file is no longer usable.
    a.tts = ProjectTTS{seg.Text, plan.VoiceID, plan.VoiceType, plan.Speed};
    out.push_back(std::move(a));
  }
  if (!plan.BGMPath.empty()) {
    ProjectAsset a;
    a.id = "bgm_1", a.kind = "audio", a.source = "file", a.path = plan.BGMPath;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

// Expects layout[k] to describe plan.Segments[k]. One pass over the kept segments fills the main,
// voice and subtitle tracks, giving the clips of a segment the same start and length.
Project buildProject(const RunData& rd, const Plan& plan, const std::vector<scheduled>& layout,
                     const std::map<int64_t, double>* voiceDur, const std::map<int64_t, std::string>* voiceFiles) {
  Project p;
  p.createdAt = p.updatedAt = timefmt::rfc3339(std::chrono::system_clock::now());
  p.schema = kProjectSchema, p.version = kProjectVersion, p.timebase = kTimebase;
  p.id = sprintf("proj_%d", rd.TaskID);
  p.task = {rd.TaskID, rd.Title, rd.ClipType, rd.Plan, rd.ExecMode};
  const videoSpec& v = plan.Video;
  p.canvas = {v.Width, v.Height, v.FPS, v.SampleRate, v.ChannelLayout, "#000000"};
  p.audioMix = {100, plan.VoiceVolume, plan.BGMVolume, 100};
  p.export_ = {"mp4", "h264", "aac", 18, "medium"};
  p.assets = buildAssets(rd, plan, layout, voiceDur, voiceFiles);

  ProjectTrack sub{"track_subtitle", "subtitle", "subtitle", "字幕", true, false, defaultSubtitleStyle(), {}};
  ProjectTrack overlay{"track_overlay", "overlay", "overlay", "叠加层", true, false, std::nullopt, {}};
  ProjectTrack main{"track_video_main", "video", "main", "主视频", true, false, std::nullopt, {}};
  ProjectTrack voice{"track_voice", "audio", "voice", "配音", true, false, std::nullopt, {}};
  ProjectTrack bgm{"track_bgm", "audio", "bgm", "背景音乐", true, false, std::nullopt, {}};

  // The running start in microseconds. Only kept segments advance it, so a dropped one leaves no
  // gap: kept segments of 2 s and 3 s around a dropped one start at 0 and 2000000, and the project
  // lasts 5000000.
  int64_t T = 0;
  for (size_t k = 0; k < plan.Segments.size() && k < layout.size(); ++k) {
    const scheduled& l = layout[k];
    if (!l.Keep) continue;
    const PlanSegment& seg = plan.Segments[k];
    const int64_t i = seg.Index, d = secToUs(l.TotalSec);
    ProjectClip c;
    c.id = sprintf("shot_%d", i), c.assetId = videoAssetID(seg.MaterialID), c.materialId = seg.MaterialID;
    c.scriptIndex = i, c.label = sprintf("镜头 %d", i), c.timelineStart = T, c.timelineDuration = d;
    // A speed of zero or less, as in a layout entry that sets none, becomes 1.
    c.sourceIn = secToUs(l.SourceStart), c.sourceOut = secToUs(l.SourceEnd), c.speed = l.Speed > 0 ? l.Speed : 1;
    c.freezePad = secToUs(l.PadSec), c.video = defaultVideoProps();
    // The export applies this volume only when the project is marked manualEdited; otherwise it
    // passes -1 to the renderer.
    c.audio = ProjectAudio{seg.OST, seg.OST ? 100 : 0, 0, 0, false};
    c.text = seg.Text;
    main.clips.push_back(std::move(c));
    if (auto file = lookup(voiceFiles, i); file && !file->empty()) {
      ProjectClip vc;
      vc.id = sprintf("voice_%d", i), vc.assetId = ttsAssetID(i), vc.scriptIndex = i;
      // The clip spans the whole shot on the timeline, while sourceOut is the length of the voice
      // itself, so the two may differ. An unknown length gives 0, and the export then falls back
      // to the asset's duration.
      vc.timelineStart = T, vc.timelineDuration = d, vc.sourceIn = 0;
      vc.sourceOut = secToUs(lookup(voiceDur, i).value_or(0)), vc.speed = 1;
      vc.audio = ProjectAudio{true, plan.VoiceVolume, 0, 0, false};
      vc.text = seg.Text;
      voice.clips.push_back(std::move(vc));
    }
    // Depends on the text alone, so a segment without a voice file still gets its subtitle.
    if (!seg.Text.empty()) {
      ProjectClip sc;
      sc.id = sprintf("sub_%d", i), sc.scriptIndex = i, sc.timelineStart = T, sc.timelineDuration = d, sc.speed = 1;
      sc.text = seg.Text;
      sub.clips.push_back(std::move(sc));
    }
    T += d;
  }
  p.duration = T;
  // The same test as in buildAssets, so the clip's asset exists. Without music the track stays in
  // the project but empty, which the export takes as no music.
  if (!plan.BGMPath.empty()) {
    ProjectClip bc;
    bc.id = "bgm_1", bc.assetId = "bgm_1", bc.speed = 1;
    bc.audio = ProjectAudio{true, plan.BGMVolume, 0, 0, true};
    bgm.clips.push_back(std::move(bc));
  }
  p.tracks = {std::move(sub), std::move(overlay), std::move(main), std::move(voice), std::move(bgm)};
  // Runs last, once the tracks, assets and duration are all in place for it to work on.
  ApplyPostConfig(p, rd.Config);
  return p;
}

}  // namespace corvanta::clip
