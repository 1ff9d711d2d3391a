// The clip project document: the editable timeline of one clip task (canvas, media assets,
// five fixed tracks, audio mix, export settings, post-production section). The prepare step
// builds it and saves it on the backend, the export step renders it, the clip console edits
// it and the Jianying draft export reads it. Compact JSON, keys in the order below; every
// time counts microseconds (time base 1 000 000).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/clip/errors.h"

namespace corvanta::apiclient {
class Client;
}

namespace corvanta::clip {

inline constexpr const char* kProjectSchema = "corvanta.clip.project";
inline constexpr int64_t kProjectVersion = 1;
inline constexpr int64_t kTimebase = 1000000;  // time units per second

#define CLIP_F(T, name) json::field(&T::name, #name)

struct ProjectTask {
  int64_t id = 0;
  std::string title;
  std::string clipType;
  std::string plan;
  std::string execMode;  // "auto": the task continues to export by itself
};
inline auto json_fields(const ProjectTask*) {
  using T = ProjectTask;
  return json::fields(CLIP_F(T, id), CLIP_F(T, title), CLIP_F(T, clipType), CLIP_F(T, plan), CLIP_F(T, execMode));
}

struct ProjectCanvas {
  int64_t width = 0;
  int64_t height = 0;
  std::string fps;
  int64_t sampleRate = 0;
  std::string channelLayout;
  std::string background;
};
inline auto json_fields(const ProjectCanvas*) {
  using T = ProjectCanvas;
  return json::fields(CLIP_F(T, width), CLIP_F(T, height), CLIP_F(T, fps), CLIP_F(T, sampleRate),
                      CLIP_F(T, channelLayout), CLIP_F(T, background));
}

struct ProjectTTS {
  std::string text;
  int64_t voiceId = 0;
  int64_t voiceType = 0;  // 2 for a cloned voice, 1 otherwise
  double speed = 0;
};
inline auto json_fields(const ProjectTTS*) {
  using T = ProjectTTS;
  return json::fields(CLIP_F(T, text), CLIP_F(T, voiceId), CLIP_F(T, voiceType), CLIP_F(T, speed));
}

struct ProjectAsset {
  std::string id;      // "mat_%d", "tts_%d" or "bgm_1"
  std::string kind;    // "video" or "audio"
  std::string source;  // "material", "tts" or "file"
  int64_t materialId = 0;
  std::string path;
  int64_t duration = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string fps;
  bool hasAudio = false;
  int64_t sampleRate = 0;
  int64_t channels = 0;
  std::optional<ProjectTTS> tts;
};
inline auto json_fields(const ProjectAsset*) {
  using T = ProjectAsset;
  return json::fields(CLIP_F(T, id), CLIP_F(T, kind), CLIP_F(T, source), CLIP_F(T, materialId).omitempty(),
                      CLIP_F(T, path), CLIP_F(T, duration), CLIP_F(T, width).omitempty(), CLIP_F(T, height).omitempty(),
                      CLIP_F(T, fps).omitempty(), CLIP_F(T, hasAudio).omitempty(), CLIP_F(T, sampleRate).omitempty(),
                      CLIP_F(T, channels).omitempty(), CLIP_F(T, tts).omitempty());
}

struct SubtitleStyle {
  std::string fontFamily;
  int64_t fontSize = 0;
  std::string color;
  std::string strokeColor;
  int64_t strokeWidth = 0;
  std::string position;
  std::string align;
  double positionY = 0;
  std::string bgColor;
  std::vector<std::string> effects;
};
inline auto json_fields(const SubtitleStyle*) {
  using T = SubtitleStyle;
  return json::fields(CLIP_F(T, fontFamily), CLIP_F(T, fontSize), CLIP_F(T, color), CLIP_F(T, strokeColor),
                      CLIP_F(T, strokeWidth), CLIP_F(T, position), CLIP_F(T, align), CLIP_F(T, positionY).omitempty(),
                      CLIP_F(T, bgColor).omitempty(), CLIP_F(T, effects).omitempty());
}

// "Noto Sans SC", 36, white with a 2-pixel black stroke, bottom, centred, 10 % from the edge.
SubtitleStyle defaultSubtitleStyle();

struct ProjectTransform {
  double x = 0;
  double y = 0;
  double scale = 0;
  double rotation = 0;
  double opacity = 0;
};
inline auto json_fields(const ProjectTransform*) {
  using T = ProjectTransform;
  return json::fields(CLIP_F(T, x), CLIP_F(T, y), CLIP_F(T, scale), CLIP_F(T, rotation), CLIP_F(T, opacity));
}

struct ProjectVideo {
  std::string fit;
  ProjectTransform transform;
  std::vector<json::Value> filters;
};
inline auto json_fields(const ProjectVideo*) {
  using T = ProjectVideo;
  return json::fields(CLIP_F(T, fit), CLIP_F(T, transform), CLIP_F(T, filters));
}

struct ProjectAudio {
  bool enabled = false;
  int64_t volume = 0;
  int64_t fadeIn = 0;
  int64_t fadeOut = 0;
  bool loop = false;
};
inline auto json_fields(const ProjectAudio*) {
  using T = ProjectAudio;
  return json::fields(CLIP_F(T, enabled), CLIP_F(T, volume), CLIP_F(T, fadeIn), CLIP_F(T, fadeOut),
                      CLIP_F(T, loop).omitempty());
}

struct ProjectClip {
  std::string id;  // "shot_%d", "voice_%d", "sub_%d" or "bgm_1"
  std::string assetId;
  int64_t materialId = 0;
  int64_t scriptIndex = 0;
  std::string label;
  int64_t timelineStart = 0;
  int64_t timelineDuration = 0;
  int64_t sourceIn = 0;
  int64_t sourceOut = 0;
  double speed = 0;  // 0 or less counts as 1
  int64_t freezePad = 0;
  std::optional<ProjectVideo> video;
  std::optional<ProjectAudio> audio;
  json::Value transitionIn;
  json::Value transitionOut;
  std::string text;
  std::optional<SubtitleStyle> style;
};
inline auto json_fields(const ProjectClip*) {
  using T = ProjectClip;
  return json::fields(CLIP_F(T, id), CLIP_F(T, assetId).omitempty(), CLIP_F(T, materialId).omitempty(),
                      CLIP_F(T, scriptIndex).omitempty(), CLIP_F(T, label).omitempty(), CLIP_F(T, timelineStart),
                      CLIP_F(T, timelineDuration), CLIP_F(T, sourceIn), CLIP_F(T, sourceOut), CLIP_F(T, speed),
                      CLIP_F(T, freezePad).omitempty(), CLIP_F(T, video).omitempty(), CLIP_F(T, audio).omitempty(),
                      CLIP_F(T, transitionIn), CLIP_F(T, transitionOut), CLIP_F(T, text).omitempty(),
                      CLIP_F(T, style).omitempty());
}

struct ProjectTrack {
  std::string id;
  std::string kind;  // "subtitle", "overlay", "video" or "audio"
  std::string role;  // "subtitle", "overlay", "main", "voice" or "bgm"; readers find tracks by it
  std::string name;
  bool enabled = false;  // a disabled track is ignored by every reader
  bool locked = false;
  std::optional<SubtitleStyle> style;
  std::vector<ProjectClip> clips;  // written as a list, empty or not
};
inline auto json_fields(const ProjectTrack*) {
  using T = ProjectTrack;
  return json::fields(CLIP_F(T, id), CLIP_F(T, kind), CLIP_F(T, role), CLIP_F(T, name), CLIP_F(T, enabled),
                      CLIP_F(T, locked), CLIP_F(T, style).omitempty(), CLIP_F(T, clips));
}

struct ProjectMix {
  int64_t master = 0;
  int64_t voice = 0;
  int64_t bgm = 0;
  int64_t original = 0;
};
inline auto json_fields(const ProjectMix*) {
  using T = ProjectMix;
  return json::fields(CLIP_F(T, master), CLIP_F(T, voice), CLIP_F(T, bgm), CLIP_F(T, original));
}

struct ProjectExport {
  std::string container;
  std::string videoCodec;
  std::string audioCodec;
  int64_t crf = 0;
  std::string preset;
};
inline auto json_fields(const ProjectExport*) {
  using T = ProjectExport;
  return json::fields(CLIP_F(T, container), CLIP_F(T, videoCodec), CLIP_F(T, audioCodec), CLIP_F(T, crf),
                      CLIP_F(T, preset));
}

struct MaskRegion {
  double y = 0;
  double height = 0;
  double width = 0;
  std::string effect;  // "gaussian" when none is given
};
inline auto json_fields(const MaskRegion*) {
  using T = MaskRegion;
  return json::fields(CLIP_F(T, y), CLIP_F(T, height), CLIP_F(T, width), CLIP_F(T, effect));
}

struct ProjectMask {
  bool enabled = false;
  std::vector<MaskRegion> regions;
  double referenceTime = 0;
};
inline auto json_fields(const ProjectMask*) {
  using T = ProjectMask;
  return json::fields(CLIP_F(T, enabled), CLIP_F(T, regions).omitempty(), CLIP_F(T, referenceTime).omitempty());
}

struct ProjectSubtitle {
  std::string mode;  // "none", "burn" or "motion"
};
inline auto json_fields(const ProjectSubtitle*) { return json::fields(CLIP_F(ProjectSubtitle, mode)); }

struct ProjectPost {
  ProjectSubtitle subtitle;
  ProjectMask mask;
};
inline auto json_fields(const ProjectPost*) {
  return json::fields(CLIP_F(ProjectPost, subtitle), CLIP_F(ProjectPost, mask));
}

struct Project {
  std::string schema;
  int64_t version = 0;
  int64_t timebase = 0;
  std::string id;  // "proj_%d" with the task id
  ProjectTask task;
  std::string createdAt;
  std::string updatedAt;
  int64_t duration = 0;
  ProjectCanvas canvas;
  std::vector<ProjectAsset> assets;
  std::vector<ProjectTrack> tracks;
  ProjectMix audioMix;
  ProjectExport export_;
  std::map<std::string, json::Value> extensions;
  bool manualEdited = false;  // the user edited the timeline: the export honours each clip's own sound
  std::optional<ProjectPost> post;
};
inline auto json_fields(const Project*) {
  using T = Project;
  return json::fields(CLIP_F(T, schema), CLIP_F(T, version), CLIP_F(T, timebase), CLIP_F(T, id), CLIP_F(T, task),
                      CLIP_F(T, createdAt), CLIP_F(T, updatedAt), CLIP_F(T, duration), CLIP_F(T, canvas),
                      CLIP_F(T, assets), CLIP_F(T, tracks), CLIP_F(T, audioMix), json::field(&T::export_, "export"),
                      CLIP_F(T, extensions), CLIP_F(T, manualEdited).omitempty(), CLIP_F(T, post).omitempty());
}

#undef CLIP_F

// Seconds to microseconds (0 for 0 or less, else rounded) and back.
int64_t secToUs(double s);
double usToSec(int64_t us);

// Parses a stored document: zero bytes give ErrProjectMissing; text that does not decode
// (a key of the wrong type included), another schema, a version other than 1 or a time base
// other than 1000000 give errors wrapping ErrProjectInvalid. Nothing else is checked here.
Result<Project> ParseProject(std::string_view data);
Result<Project> parseProject(std::string_view data);

// The document as compact JSON in the order above.
Result<std::string> MarshalProject(const Project& p);

// The task's stored document from the backend: "云端客户端未就绪" without a client, the
// client's error unchanged, or the parse result (a record without a document is missing).
Result<Project> loadProject(apiclient::Client* client, int64_t taskID);

// Copies the task's post-production configuration into the document's post section and,
// unless its subtitle mode is "none", lays the configured subtitle style over the style of
// the first enabled subtitle track. Never fails.
void ApplyPostConfig(Project& p, const json::Value& config);
void ApplyPostConfig(Project& p, const std::map<std::string, json::Value>& config);

// Lookups by exact text; a disabled track is never found.
ProjectTrack* trackByRole(Project& p, std::string_view role);
const ProjectTrack* trackByRole(const Project& p, std::string_view role);
const ProjectTrack* mainTrack(const Project& p);
const ProjectAsset* assetByID(const Project& p, std::string_view id);

}  // namespace corvanta::clip
