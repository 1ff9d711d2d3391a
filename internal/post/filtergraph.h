// The one ffmpeg filter graph that draws mask bands and burned subtitles over a video, and
// the command line that runs it. ffmpeg runs in the job's work folder, where the subtitle
// file "subtitle.ass" lies, so the graph names it relatively.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "internal/post/processors/mask.h"

namespace corvanta::post {

struct VideoGraph {
  std::string Graph;  // filters joined with ";"
  std::string Label;  // the label of the finished picture: "[masked]" or "[vout]"
};

// Masks (into "[masked]") and then burned subtitles (into "[vout]") over "[0:v]" on a canvas
// of W × H. Errors: "画布尺寸无效", "遮挡滤镜生成失败", "没有可执行的后期处理". The fonts
// folder is the catalogue's (fonts::Dir); `fontsDir` overrides it where given.
Result<VideoGraph> buildVideoGraph(int64_t W, int64_t H, const std::vector<processors::Region>& regions, bool burn);
Result<VideoGraph> buildVideoGraph(int64_t W, int64_t H, const std::vector<processors::Region>& regions, bool burn,
                                   const std::string& fontsDir);

// The subtitle filter over "subtitle.ass" with the fonts folder, if any.
std::string buildASSFilter(const std::string& fontsDir);
// A path made safe inside the quoted option list of a filter: ffmpeg reads it twice, once as
// part of the graph (where the quotes protect everything but a quote) and once as an option
// value (where "\", ":" and "'" are special). On Linux a backslash is part of a name.
std::string escapeFilterPath(const std::string& path);

// The whole ffmpeg argument list around the encoder arguments.
std::vector<std::string> graphCommand(const std::string& input, const VideoGraph& graph,
                                      const std::vector<std::string>& encoderArgs, const std::string& output);

}  // namespace corvanta::post
