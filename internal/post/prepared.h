// The prepared base video: the exported video with mask bands and burned subtitles already
// drawn, over which the browser renderer then draws frame templates or animated subtitles.
// Prepared videos are cached in "prepared" under the post cache folder, named by a digest of
// everything that shapes them, because one base is often finished several times with the
// same subtitles and masks but different templates. Cache files appear only by rename, so
// a reader never sees half a file; they are never deleted here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/clipmanifest/manifest.h"
#include "internal/ffmpeg/runner.h"
#include "internal/post/processors/mask.h"
#include "internal/post/subtitle/ass.h"
#include "internal/post/subtitle/cues.h"
#include "internal/post/subtitle/style.h"

namespace corvanta::post {

// What the pre-pass draws, as the job's plan decided it.
struct PrepareSpec {
  std::vector<processors::Region> Regions;  // normalised mask bands
  bool NeedSubtitle = false;                // burn Cues in Style
  subtitle::Style Style;
  std::vector<subtitle::Cue> Cues;
  // The part of the picture the frame template shows, in canvas pixels, when it crops the
  // video: the subtitles are placed inside it. None: the whole picture shows.
  std::optional<subtitle::Area> Visible;
  std::string CacheDir;  // the post cache folder; empty: nothing is cached
};

struct PreparedBase {
  std::string Path;
  bool FromCache = false;  // an earlier identical pre-pass was reused; ffmpeg did not run
};

// Draws the planned mask bands and subtitles over the base video (an absolute path) at the
// manifest's canvas size, writing "subtitle.ass" in the work folder and running ffmpeg
// there; answers the cached file when one exists. Blocks for the whole encode; a cancelled context stops ffmpeg and
// answers the context's error. Errors: "字幕与遮挡前置处理失败: %w", "写入后期缓存失败: %w",
// and those of WriteASS and buildVideoGraph. Any thread.
Result<PreparedBase> prepareBase(const Context& ctx, const ffmpeg::Toolchain& tc, const std::string& base,
                                 const clipmanifest::Manifest& manifest, const std::string& workDir,
                                 const PrepareSpec& spec);

// The cache key: 64 lower-case hex digits of SHA-256 over the base file's path, size and
// modification time and the planned regions, subtitle flag, style, cues and the part of the
// picture that shows (only when the template crops it, so other keys stay as they were).
// Empty when there is nothing to draw or the base cannot be read.
std::string preparedKey(const std::string& base, const PrepareSpec& spec);

// A sibling of `path` to write into before renaming: "<name>.tmp-<unix ns><ext>".
std::string tempOutputPath(const std::string& path);

inline constexpr int kPreparedRenderVersion = 3;

}  // namespace corvanta::post
