// Rendering one timeline segment onto the target frame with its one audio track, and the
// voice bed that holds the whole narration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/ffmpeg/runner.h"

namespace corvanta::ffmpeg {

// The render target.
struct VideoSpec {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string FPS;
  int64_t SampleRate = 0;
  std::string ChannelLayout;

  // A copy with even positive size (else 1280x720), a positive frame rate (else "30/1"),
  // a sample rate (else 48000) and a layout (else "stereo").
  VideoSpec normalize() const;
  // The picture chain of a normalised target: scaled inside, padded, square pixels,
  // retimed by `speed`, brought to the frame rate in 4:2:0.
  std::string scaleFilter(double speed) const;
};

struct VoiceSpan {
  double StartSec = 0;
  double EndSec = 0;
};

struct SegmentOptions {
  std::string SourcePath;
  double StartSec = 0;
  double EndSec = 0;
  std::string VoicePath;
  double VoiceStartSec = 0;
  double VoiceEndSec = 0;
  int64_t VoiceVolume = 0;
  std::vector<VoiceSpan> VoiceSpans;
  int64_t OriginalVolume = 0;
  double Speed = 0;
  double TargetDurationSec = 0;
  VideoSpec Video;
};

// Renders one segment into an MP4; returns its probed duration (the target length when
// the output cannot be probed).
Result<double> RenderSegment(const Context& ctx, const std::string& output, const SegmentOptions& opts);

// When a segment's ffmpeg starts.
enum class SegmentStart {
  InTurn,  // in Finish, as RenderSegment runs it
  Ahead,   // now, held (HeldRun) until Finish
  // Now, held, before its voice file is made: the voice is checked in Finish instead, before
  // the run goes on. Without a voice it is Ahead.
  AheadOfVoice,
};

// A segment checked and its command line made, as RenderSegment does first; its ffmpeg run
// may already be started and held (HeldRun), so that its start overlaps the segment
// rendered before it. Destroying it unfinished ends a held run.
class PendingSegment {
 public:
  // Renders it as RenderSegment does: lets the held run go on, or runs ffmpeg now.
  Result<double> Finish(const Context& ctx);

 private:
  friend Result<std::unique_ptr<PendingSegment>> StartSegment(const Context&, const std::string&, const SegmentOptions&,
                                                              SegmentStart);
  PendingSegment() = default;
  std::vector<std::string> encoderArgs(const std::vector<std::string>& enc) const;

  std::string output_;
  std::vector<std::string> head_;  // the arguments before the encoder's
  double duration_ = 0;            // the target length, D
  std::string laterVoice_;         // a voice made after the start, checked in Finish
  std::vector<std::string> heldEncoder_;
  std::unique_ptr<HeldRun> held_;
};

// RenderSegment's checks and command line; started ahead, its run is held with its pipe
// beside the output (when that folder cannot hold one, it runs in Finish as ever).
Result<std::unique_ptr<PendingSegment>> StartSegment(const Context& ctx, const std::string& output,
                                                     const SegmentOptions& opts, SegmentStart start);

// The picture chain plus, when `hold` > 0, the last frame held for `hold` seconds.
std::string videoFilter(const VideoSpec& v, double speed, double hold);
// The filter-graph parts of the mixed case (voice plus original sound muted under the
// spans), or the voice-only part when no span is usable. `origVolume` is R.
std::vector<std::string> mixOriginalFilter(const std::string& voiceChain, const VideoSpec& v, double duration,
                                           const SegmentOptions& opts, int64_t origVolume);
// The tempo stage of a segment's original sound ("atempo=...," or empty).
std::string tempoStage(double speed);

struct VoiceBedSegment {
  std::string Path;
  double StartSec = 0;
  double DurationSec = 0;
  double SourceStartSec = 0;
  double SourceEndSec = 0;
  double Speed = 0;
  int64_t Volume = 0;
};

struct VoiceBedOptions {
  std::vector<VoiceBedSegment> Segments;
  double TotalSec = 0;
  VideoSpec Video;
};

// Builds the voice bed with one ffmpeg run; returns the output path.
Result<std::string> RenderVoiceBed(const Context& ctx, const std::string& output, const VoiceBedOptions& opts);
// RenderVoiceBed; without `lanes` every piece is an input of the mix of its own, padded with
// silence from the start of the bed (the same samples, at a cost that grows with the square
// of the number of pieces).
Result<std::string> renderVoiceBed(const Context& ctx, const std::string& output, const VoiceBedOptions& opts,
                                   bool lanes);

// The tempo stages for a factor: halves and doubles of at most four stages, then the rest.
std::string atempoFilter(double factor);

}  // namespace corvanta::ffmpeg
