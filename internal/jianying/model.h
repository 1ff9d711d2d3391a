// The in-memory model of a Jianying draft: tracks whose segments place video files, audio
// files, subtitle texts and speed records on a timeline. BuildDraft turns a clip project
// into it; render.h writes its two documents. Times are microseconds, volumes 0 to 1,
// speeds playback-rate factors (1 normal, below 1 slowed down).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/clip/project.h"

namespace corvanta::jianying {

// The package has a record named Result (export.h), so its fallible calls return Expected.
template <class T = void>
using Expected = corvanta::Result<T>;

struct Timerange {
  int64_t Start = 0;
  int64_t Duration = 0;
  bool operator==(const Timerange&) const = default;
};

// Jianying's normalised canvas coordinates: 0 is the centre, -1 the bottom (left) edge,
// 1 the top (right) edge.
struct ClipSettings {
  double Alpha = 1;
  double Rotation = 0;
  double ScaleX = 1;
  double ScaleY = 1;
  double TransformX = 0;
  double TransformY = 0;
  bool FlipH = false;
  bool FlipV = false;
};

struct Segment {
  std::string ID;
  std::string MaterialID;
  std::optional<Timerange> SourceTimerange;  // absent for text segments
  Timerange TargetTimerange;
  double Speed = 1;
  double Volume = 1;
  std::vector<std::string> ExtraMaterialRefs;          // the segment's own speed material
  std::optional<jianying::ClipSettings> ClipSettings;  // text segments only
};

struct Track {
  std::string ID;
  std::string Type;  // "video", "audio" or "text"
  std::string Name;
  std::vector<Segment> Segments;
};

struct VideoMaterial {
  std::string ID;
  std::string Name;
  std::string Path;
  int64_t Duration = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Type = "video";
};

struct AudioMaterial {
  std::string ID;
  std::string Name;
  std::string Path;
  int64_t Duration = 0;
};

struct TextMaterial {
  std::string ID;
  std::string Content;  // the text content record as compact JSON
  int Alignment = 1;    // 0 left, 1 centre, 2 right
  int CheckFlag = 7;    // 15 when the text has a stroke
};

struct SpeedMaterial {
  std::string ID;
  double Speed = 1;
};

struct Materials {
  std::vector<VideoMaterial> Videos;
  std::vector<AudioMaterial> Audios;
  std::vector<TextMaterial> Texts;
  std::vector<SpeedMaterial> Speeds;
};

struct Draft {
  std::string Name;  // the task title as it stands
  int64_t Width = 0;
  int64_t Height = 0;
  double FPS = 30;
  int64_t Duration = 0;
  std::vector<Track> Tracks;  // text, voice, music, then the main video track
  jianying::Materials Materials;

  // The bytes of draft_content.json (render.cpp).
  Expected<std::string> Render() const;
};

// Builds the draft of a project (only read). Fails with "工程为空", "工程缺少主视频轨",
// "工程缺少可导出的视频片段" or a main-track clip's "片段 %s 引用的素材不存在" / "片段 %s 的源区间为空";
// problems of the voice, music and subtitle tracks only skip the clips concerned.
// Thread-safe: shares no state.
Expected<Draft> BuildDraft(const clip::Project* project);

// At most this many music segments are laid out; a tiny music file in a long project leaves
// the rest of the timeline without music rather than building an unbounded draft.
inline constexpr int64_t kMaxMusicSegments = 10000;

namespace detail {
double parseFPS(std::string_view text);
std::string sanitizeID(std::string_view text);
std::string fileName(std::string_view path);
double speedOf(int64_t source, int64_t target);
double round2(double x);
std::vector<double> hexToRGB(std::string_view text);
double subtitleOffsetY(const clip::SubtitleStyle& style, int64_t width, int64_t height);
TextMaterial buildTextMaterial(const std::string& clipID, const std::string& text, const clip::SubtitleStyle& style);
}  // namespace detail

}  // namespace corvanta::jianying
