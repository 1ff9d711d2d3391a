// Single-input command lines: speech track as MP3, spans, WAV, one frame, compressed
// low-rate video and its parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvanta::ffmpeg {

struct AudioOptions {
  int64_t SampleRate = 0;  // 0 keeps the source's
  int64_t Channels = 0;    // 0 keeps the source's
};

struct Segment {
  std::string Path;
  double Start = 0;
  double End = 0;
};

Result<std::string> ExtractAudioMP3(const Context& ctx, const std::string& input, const std::string& output);
Result<std::string> ExtractAudioSegmentMP3(const Context& ctx, const std::string& input, const std::string& output,
                                           double startSec, double durationSec);
Result<std::string> ExtractAudio(const Context& ctx, const std::string& input, const std::string& output,
                                 AudioOptions opts);
Result<std::string> ExtractAudioFromVideo(const std::string& input);
Result<std::string> ExtractFrameFromVideo(const std::string& input, double sec);
// The same frame grab, bounded by `ctx` (a cancelled or timed-out grab fails), into `dir`
// (today's temporary folder when empty).
Result<std::string> ExtractFrameFromVideoContext(const Context& ctx, const std::string& input, double sec,
                                                 const std::string& dir = "");
Result<std::string> CompressVideo(const Context& ctx, const std::string& input, const std::string& output,
                                  int shortSide, bool noAudio, double startSec, double durationSec);
Result<std::vector<Segment>> SplitVideoSegments(const Context& ctx, const std::string& input,
                                                const std::string& outputDir, int shortSide, bool noAudio,
                                                double segmentSec, double startSec, double durationSec);

std::string aformatFilter(AudioOptions opts);
std::string layoutOf(int64_t channels);
std::string scaleShortSideFilter(int shortSide);

}  // namespace corvanta::ffmpeg
