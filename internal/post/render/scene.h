// The scene page: a frame template (or the neutral base scene) with its placeholders
// filled, a font style sheet, a base element, two data scripts and the three runtime
// scripts, written as scene.html into a work folder. Opened by the scene engine, the page
// puts the video into the template's slot, mounts motion subtitles and moves everything to
// any time t on request. Pure file work; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/post/template/descriptor.h"

namespace corvanta::post::render {

// Motion subtitles as the page receives them. Cues, style and parameters are the records of
// the motion-subtitle presets, carried as JSON so that the page sees their own keys.
struct SubtitleSpec {
  std::string presetId;
  json::Value cues;    // [{start, end, text, units: [{text, start, end}]}]
  json::Value style;   // MotionStyle
  json::Value params;  // preset parameters
  std::string layout;  // "slot" with a template, "canvas" without
  std::string position;
  double positionY = 0;
  std::string fontUrl;
  std::string presetJs;
};
inline auto json_fields(const SubtitleSpec*) {
  using S = SubtitleSpec;
  return json::fields(json::field(&S::presetId, "presetId"), json::field(&S::cues, "cues"),
                      json::field(&S::style, "style"), json::field(&S::params, "params"),
                      json::field(&S::layout, "layout"), json::field(&S::position, "position"),
                      json::field(&S::positionY, "positionY"), json::field(&S::fontUrl, "fontUrl").omitempty(),
                      json::field(&S::presetJs, "presetJs"));
}

struct SceneInput {
  const tpl::Descriptor* Template = nullptr;  // none: the neutral base scene
  tpl::Params Params;
  int CanvasWidth = 0;
  int CanvasHeight = 0;
  int VideoWidth = 0;
  int VideoHeight = 0;
  int FPS = 0;
  double Duration = 0;
  std::string VideoPath;
  std::string BaseScenePath;
  std::string WorkDir;
  std::optional<SubtitleSpec> Subtitle;
};

// A scene page written into its work folder, and what the page may read once opened: the
// work folder, the template's folder, the video and the font files the page names. The
// engine confines the page's tab to these.
struct Scene {
  std::string Path;
  std::vector<std::string> Readable;
};

// Writes scene.html into the work folder.
Result<Scene> PrepareScene(const SceneInput& in);

// A file:// URL for a local path, percent-encoded (RFC 8089): every byte outside the
// unreserved characters and "/" is written as %XX, so "#", "?", "%" and "\" in a folder
// name stay part of the path.
Result<std::string> FileURL(const std::string& path);

// The font style sheet of a template (empty without one); the font files it names are added
// to `files` when given.
std::string templateFontCSS(const tpl::Descriptor* d, std::vector<std::string>* files = nullptr);

// The neutral base scene: CORVANTA_TEMPLATES_DIR, the program folder, the working folder.
std::string FindBaseScene();

// The runtime scripts, as the page includes them.
extern const char* const kSceneLayoutJS;
extern const char* const kSceneSubtitleJS;
extern const char* const kSceneRuntimeJS;

}  // namespace corvanta::post::render
