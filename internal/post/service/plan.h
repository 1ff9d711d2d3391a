// What a post job renders: the frame template with its parameters, the subtitle
// cues burned or animated, and the mask bands, made once per job from the
// task's post-production configuration and the base video's timeline manifest.
// The plan also decides whether ffmpeg alone can do the work or the browser
// must draw frame by frame, and collects the module names and warnings of the
// job's success report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/apiclient/clip.h"
#include "internal/clipmanifest/manifest.h"
#include "internal/post/motionpreset/registry.h"
#include "internal/post/motionstyle/motionstyle.h"
#include "internal/post/processors/mask.h"
#include "internal/post/subtitle/cues.h"
#include "internal/post/subtitle/provider.h"
#include "internal/post/subtitle/style.h"
#include "internal/post/template/registry.h"
#include "internal/postconfig/postconfig.h"

namespace corvanta::post {

struct MotionPlan {
  motionpreset::ManifestPtr Preset;
  std::vector<subtitle::MotionCue> Cues;
  motionstyle::MotionStyle Style;
  std::map<std::string, json::Value> Params;  // the preset's defaults overlaid by the style's own
  std::string FontPath;                       // empty when no font file was resolved
};

struct Plan {
  std::vector<std::string> Modules;  // "template:<id>", "subtitle:motion", "subtitle:burn", "mask"
  subtitle::Style Style;             // burned subtitles
  std::vector<subtitle::Cue> Cues;   // cues to burn
  std::optional<MotionPlan> Motion;  // animated subtitles
  tpl::DescriptorPtr Template;       // null: no frame template
  tpl::Params Params;                // the template's parameters merged with its defaults
  std::vector<processors::Region> Regions;
  std::vector<std::string> Warnings;  // in the order they arose
  bool NeedSubtitle = false;          // burned subtitles will be drawn
  bool NeedBrowser = false;           // a template, or animated subtitles with cues

  // Nothing to draw: no burned cues, no regions, no template and no motion
  // cues.
  bool Empty() const;
};

// Blocks while the fetch function asks the backend for the materials' speech;
// any thread. On failure the plan is empty.
Result<Plan> buildPlan(const Context& ctx, const clipmanifest::Manifest& manifest, const subtitle::FetchFunc& fetch,
                       tpl::Registry& templates, motionpreset::Registry& presets, const postconfig::PostConfig& cfg);

struct MotionBuilt {
  MotionPlan Plan;
  std::vector<std::string> Warnings;
};
Result<MotionBuilt> buildMotionPlan(const Context& ctx, const json::Value& styleMap,
                                    const clipmanifest::Manifest& manifest, const subtitle::FetchFunc& fetch,
                                    motionpreset::Registry& presets);

// What each module did, for the success report: "subtitle", "template", "mask",
// "warnings" (a key only when its module ran).
apiclient::Object buildModuleResults(const Plan& plan);

}  // namespace corvanta::post
