// The timeline manifest beside every exported video: which clip plays when in the finished
// video, from which material and source range, with which narration, and where subtitles
// fall. Post-production places subtitles, frame templates and masks from it. UTF-8 JSON,
// two-space indentation, times in seconds rounded to 0.01 s when written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::clipmanifest {

inline constexpr const char* kSchema = "corvanta.clip.timeline";
inline constexpr int64_t kVersion = 2;

struct Canvas {
  int64_t width = 0;
  int64_t height = 0;
  std::string fps;
  int64_t sampleRate = 0;
  std::string channelLayout;
};
inline auto json_fields(const Canvas*) {
  using T = Canvas;
  return json::fields(json::field(&T::width, "width"), json::field(&T::height, "height"), json::field(&T::fps, "fps"),
                      json::field(&T::sampleRate, "sampleRate").omitempty(),
                      json::field(&T::channelLayout, "channelLayout").omitempty());
}

struct Clip {
  int64_t index = 0;  // the script index when 1 or more, else the 1-based position
  int64_t material_id = 0;
  double start_in_final = 0;
  double duration = 0;
  std::string text;
  bool ost = false;
  double source_in = 0;
  double source_out = 0;
  double speed = 0;
};
inline auto json_fields(const Clip*) {
  using T = Clip;
  return json::fields(
      json::field(&T::index, "index"), json::field(&T::material_id, "material_id"),
      json::field(&T::start_in_final, "start_in_final"), json::field(&T::duration, "duration"),
      json::field(&T::text, "text"), json::field(&T::ost, "ost"), json::field(&T::source_in, "source_in").omitempty(),
      json::field(&T::source_out, "source_out").omitempty(), json::field(&T::speed, "speed").omitempty());
}

struct Subtitle {
  int64_t index = 0;  // 1-based over the whole video
  std::string text;
  double start_in_final = 0;
  double duration = 0;
  std::map<std::string, json::Value> style;
};
inline auto json_fields(const Subtitle*) {
  using T = Subtitle;
  return json::fields(json::field(&T::index, "index"), json::field(&T::text, "text"),
                      json::field(&T::start_in_final, "start_in_final"), json::field(&T::duration, "duration"),
                      json::field(&T::style, "style").omitempty());
}

struct Manifest {
  std::string schema;
  int64_t version = 0;
  int64_t task_id = 0;
  std::string title;
  std::string video_path;
  int64_t width = 0;
  int64_t height = 0;
  std::string fps;
  double duration = 0;  // measured after joining
  clipmanifest::Canvas canvas;
  std::vector<Clip> clips;
  std::vector<Subtitle> subtitles;
};
inline auto json_fields(const Manifest*) {
  using T = Manifest;
  return json::fields(json::field(&T::schema, "schema"), json::field(&T::version, "version"),
                      json::field(&T::task_id, "task_id"), json::field(&T::title, "title"),
                      json::field(&T::video_path, "video_path"), json::field(&T::width, "width"),
                      json::field(&T::height, "height"), json::field(&T::fps, "fps"),
                      json::field(&T::duration, "duration"), json::field(&T::canvas, "canvas"),
                      json::field(&T::clips, "clips"), json::field(&T::subtitles, "subtitles").omitempty());
}

// The manifest's path: the video's name without its extension, then ".timeline.json", in the
// video's folder. The extension starts at the last "." after the last "/" or "\".
std::string PathForVideo(const std::string& videoPath);

// Writes the manifest beside the video and returns its path. An empty schema and a version of
// 0 are filled in on the caller's record; the times written are rounded, the caller's are not.
// The file is written under a temporary name and renamed into place, so an interrupted write
// never leaves a half manifest for post-production to trip over.
Result<std::string> Write(const std::string& videoPath, Manifest* m);

// Reads the manifest of a video. A failure to read (a missing file included) is returned
// unchanged; a manifest without a version reads as version 1 (the older format).
Result<Manifest> Read(const std::string& videoPath);

// Present, version above 1 and this format's schema.
bool IsV2(const Manifest* m);

namespace detail {
// Rounds half away from zero to 0.01.
double roundSeconds(double s);
}  // namespace detail

}  // namespace corvanta::clipmanifest
