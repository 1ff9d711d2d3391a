// Joining the rendered segments of a clip (with looping background music), and merging
// the user's videos the cheapest way that works.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/ffmpeg/probe.h"
#include "internal/ffmpeg/render.h"
#include "internal/ffmpeg/runner.h"

namespace corvanta::ffmpeg {

struct ConcatOptions {
  std::vector<std::string> Clips;
  VideoSpec Video;
  std::string BGMPath;
  int64_t BGMVolume = 0;
};

// The settings of a re-encoding join; all empty or 0 for a merge.
struct JoinSettings {
  std::string FPS;
  int64_t SampleRate = 0;
  std::string ChannelLayout;
  std::string BGMPath;
  int64_t BGMVolume = 0;
  // The inputs are segments the toolchain rendered (pictures from their own time 0): when
  // their pictures match, they are read as one stream through one video decoder, so the
  // join's memory does not grow with the number of clips.
  bool RenderedSegments = false;
};

struct VideoCompatibility {
  bool SameResolution = true;
  bool SameFrameRate = true;
  bool SameVideoCodec = true;
  bool SamePixelFormat = true;
  bool SameAudio = true;
  bool AllHaveAudio = true;
  bool AudioReencodeOnly = false;
  bool CanCopy = false;
  std::string Mode;
  std::vector<std::string> Reasons;
};

struct VideoMergeResult {
  std::string Path;
  std::string Mode;
  VideoCompatibility Compatibility;
  double Duration = 0;
};

Result<double> ConcatClips(const Context& ctx, const std::string& output, const ConcatOptions& opts);
Result<VideoMergeResult> MergeVideos(const Context& ctx, const std::vector<std::string>& inputs,
                                     const std::string& output);
Result<VideoMergeResult> mergeWith(const Context& ctx, const Toolchain& tc, const std::vector<std::string>& inputs,
                                   const std::string& output);
VideoCompatibility CompareVideos(const std::vector<MediaInfo>& infos);

Result<void> concatByDemuxer(const Context& ctx, const Toolchain& tc, const std::vector<std::string>& inputs,
                             const std::string& output, bool copy);
Result<void> concatByFilter(const Context& ctx, const Toolchain& tc, const std::vector<MediaInfo>& inputs,
                            const std::string& output, const JoinSettings& settings);
// Writes the concat demuxer's list file into today's temporary folder.
Result<std::string> writeConcatList(const std::vector<std::string>& paths);
// The list text; a path with a line break cannot be written into it.
Result<std::string> concatListText(const std::vector<std::string>& paths);

}  // namespace corvanta::ffmpeg
