/*
 * Builds the filter graph text and then the argument list that runs it. Each stage reads the label
 * left by the stage before, so masks go first and subtitles are drawn on top of the masked
 * picture. The graph and its final label travel together in VideoGraph, because graphCommand maps
 * that label as the output video.
 */
#include "internal/post/filtergraph.h"

#include "base/strings.h"
#include "internal/fonts/catalog.h"

namespace corvanta::post {

namespace {}  // namespace

std::string escapeFilterPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ':':
        out += "\\:";
        break;
      // Leaves the graph's quotes, escapes the quote for both readers, and quotes again.
      case '\'':
        // For "o'b" the graph reader turns o\'\''b into o\'b, and the option reader then turns
        // that into o'b.
        out += "\\'\\''";
        break;
      case ' ':
        out += "\\ ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string buildASSFilter(const std::string& fontsDir) {
  if (fontsDir.empty()) return "ass=filename=subtitle.ass";
  return "ass='filename=subtitle.ass:fontsdir=" + escapeFilterPath(fontsDir) + "'";
}

Result<VideoGraph> buildVideoGraph(int64_t W, int64_t H, const std::vector<processors::Region>& regions, bool burn) {
  return buildVideoGraph(W, H, regions, burn, burn ? fonts::Dir() : std::string());
}

Result<VideoGraph> buildVideoGraph(int64_t W, int64_t H, const std::vector<processors::Region>& regions, bool burn,
                                   const std::string& fontsDir) {
  if (W <= 0 || H <= 0) return fail("画布尺寸无效");
  std::vector<std::string> filters;
  std::string label = "[0:v]";
  if (!regions.empty()) {
    auto chain = processors::BuildMaskChain("[0:v]", "[masked]", regions, W, H);
    // Going on without a chain would leave later filters reading "[masked]", a label nothing
    // produces.
    if (chain.empty()) return fail("遮挡滤镜生成失败");
    filters.insert(filters.end(), chain.begin(), chain.end());
    label = "[masked]";
  }
  if (burn) {
    filters.push_back(label + buildASSFilter(fontsDir) + "[vout]");
    label = "[vout]";
  }
  if (filters.empty()) return fail("没有可执行的后期处理");
  return VideoGraph{strings::join(filters, ";"), label};
}

std::vector<std::string> graphCommand(const std::string& input, const VideoGraph& graph,
                                      const std::vector<std::string>& encoderArgs, const std::string& output) {
  // The "?" in "0:a?" makes audio optional, so a silent input still runs; "-y" overwrites an
  // existing output without asking.
  std::vector<std::string> args{"-hide_banner", "-y",   "-i",        input,  "-filter_complex",
                                graph.Graph,    "-map", graph.Label, "-map", "0:a?"};
  args.insert(args.end(), encoderArgs.begin(), encoderArgs.end());
  for (const char* a : {"-pix_fmt", "yuv420p", "-c:a", "copy", "-movflags", "+faststart"}) args.push_back(a);
  args.push_back(output);
  return args;
}

}  // namespace corvanta::post
