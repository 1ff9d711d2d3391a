// Joining the rendered segments of a clip (with looping background music), and merging
// the user's videos the cheapest way that works.
#pragma once

#include <cstdint>
#include <memory>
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
  // Where the join keeps its own files while it runs (its list of clips, their sound decoded
  // ahead): the job's work folder, which the next start clears when the job was killed.
  // Empty: today's temporary folder.
  std::string WorkDir;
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
  std::string WorkDir;  // as ConcatOptions::WorkDir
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

// A join's run started ahead and held (HeldRun), with what it was started with.
struct heldJoin {
  std::vector<std::string> command;
  std::vector<std::string> listed;  // the paths its list of pictures names
  std::string list;                 // that list's file, when it reads one
  std::unique_ptr<HeldRun> run;
};

// A join whose ffmpeg may already be started and held while its last clip still renders.
// Finish checks and probes every clip again, as ConcatClips does, and lets the held run go
// on only when the command line comes out the same; otherwise it runs anew. Destroying it
// unfinished ends the held run.
class PendingConcat {
 public:
  ~PendingConcat();
  PendingConcat(const PendingConcat&) = delete;
  PendingConcat& operator=(const PendingConcat&) = delete;

  // Joins as ConcatClips does; called once.
  Result<double> Finish(const Context& ctx);

 private:
  friend std::unique_ptr<PendingConcat> StartConcat(const Context&, const std::string&, const ConcatOptions&,
                                                    const std::string&);
  PendingConcat() = default;

  std::string output_;
  ConcatOptions opts_;
  heldJoin held_;
};

// The join of `opts` into `output` while its last clip is still being made: all other
// clips are there and probed, and the last is assumed to come out as the one before it (a
// single clip: as a segment rendered to `opts.Video`). Its run is held with its pipe at the
// free path `pipe`; it is not started ahead for clips whose sound is decoded ahead, or when
// the pipe cannot be made.
std::unique_ptr<PendingConcat> StartConcat(const Context& ctx, const std::string& output, const ConcatOptions& opts,
                                           const std::string& pipe);
Result<VideoMergeResult> MergeVideos(const Context& ctx, const std::vector<std::string>& inputs,
                                     const std::string& output);
Result<VideoMergeResult> mergeWith(const Context& ctx, const Toolchain& tc, const std::vector<std::string>& inputs,
                                   const std::string& output);
VideoCompatibility CompareVideos(const std::vector<MediaInfo>& infos);

Result<void> concatByDemuxer(const Context& ctx, const Toolchain& tc, const std::vector<std::string>& inputs,
                             const std::string& output, bool copy);
// With `held`, its run goes on when the join's command line is the one it was started with.
Result<void> concatByFilter(const Context& ctx, const Toolchain& tc, const std::vector<MediaInfo>& inputs,
                            const std::string& output, const JoinSettings& settings, heldJoin* held = nullptr);
// Writes the concat demuxer's list file into `dir` (today's temporary folder when empty).
Result<std::string> writeConcatList(const std::vector<std::string>& paths, const std::string& dir = "");
// The list text; a path with a line break cannot be written into it.
Result<std::string> concatListText(const std::vector<std::string>& paths);

}  // namespace corvanta::ffmpeg
