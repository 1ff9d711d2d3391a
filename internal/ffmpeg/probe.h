// What a media file holds, from one ffprobe run.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/ffmpeg/runner.h"

namespace corvanta::ffmpeg {

struct MediaInfo {
  std::string Path;
  double Duration = 0;
  std::string FormatName;
  bool HasVideo = false;
  std::string VideoCodec;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string PixelFormat;
  double FrameRate = 0;
  std::string FrameRateRational;
  bool HasAudio = false;
  std::string AudioCodec;
  int64_t AudioSampleRate = 0;
  int64_t AudioChannels = 0;
  std::string AudioChannelLayout;
};

inline auto json_fields(const MediaInfo*) {
  return json::fields(
      json::field(&MediaInfo::Path, "path"), json::field(&MediaInfo::Duration, "duration"),
      json::field(&MediaInfo::FormatName, "format_name"), json::field(&MediaInfo::HasVideo, "has_video"),
      json::field(&MediaInfo::VideoCodec, "video_codec"), json::field(&MediaInfo::Width, "width"),
      json::field(&MediaInfo::Height, "height"), json::field(&MediaInfo::PixelFormat, "pixel_format"),
      json::field(&MediaInfo::FrameRate, "frame_rate"),
      json::field(&MediaInfo::FrameRateRational, "frame_rate_rational"), json::field(&MediaInfo::HasAudio, "has_audio"),
      json::field(&MediaInfo::AudioCodec, "audio_codec"), json::field(&MediaInfo::AudioSampleRate, "audio_sample_rate"),
      json::field(&MediaInfo::AudioChannels, "audio_channels"),
      json::field(&MediaInfo::AudioChannelLayout, "audio_channel_layout"));
}

// The probes may be called from any thread; each blocks until ffprobe (or the container
// read) is done or `ctx` ends, unless the process-wide store of answers has the file.

// Checks the path (resolveInput), then probes the resolved path. An unchanged file probed
// before in this process is answered from memory (see probeResolved).
Result<MediaInfo> Probe(const Context& ctx, const Toolchain& tc, const std::string& path);
// One record per path, in order; the first failure stops the work.
Result<std::vector<MediaInfo>> ProbeAll(const Context& ctx, const Toolchain& tc, const std::vector<std::string>& paths);
// The duration with the default toolchain; no duration is an error.
Result<double> GetVideoDuration(const std::string& path);

// Probes a path that has passed the input check. A successful answer is remembered for the
// path, the ffprobe program and the file as it was then; a file that still looks the same
// is not probed again. A file that cannot be examined, or a context already ended, takes
// the plain way: ffprobe runs (or is refused) and nothing is remembered.
Result<MediaInfo> probeResolved(const Context& ctx, const Toolchain& tc, const std::string& path);

// The check of a file this toolchain has just written: its container is read in this process
// (no ffprobe run), falling back to probeResolved when that fails; the answer is remembered
// as probeResolved remembers its own.
Result<MediaInfo> probeOwnOutput(const Context& ctx, const Toolchain& tc, const std::string& path);
// What tells one state of a file from another: any difference means a changed file.
struct FileStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// The file's stamp; nullopt when it cannot be examined.
std::optional<FileStamp> fileStamp(const std::string& path);

// Probe answers by key, each with the stamp of the file it describes; the least recently
// used goes first when the store is full. Every method may be called from any thread and
// returns at once.
class ProbeCache {
 public:
  explicit ProbeCache(size_t capacity) : capacity_(capacity) {}
  ProbeCache(const ProbeCache&) = delete;
  ProbeCache& operator=(const ProbeCache&) = delete;

  // The answer stored under `key` for a file with this stamp. An answer for another stamp
  // is out of date and is dropped.
  std::optional<MediaInfo> find(const std::string& key, const FileStamp& stamp);
  void store(const std::string& key, const FileStamp& stamp, MediaInfo info);
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    FileStamp stamp;
    MediaInfo info;
  };
  mutable std::mutex mu_;  // guards entries_ and index_
  const size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};
// Reads ffprobe's JSON reply into a record for `path`.
Result<MediaInfo> parseProbeOutput(const std::string& path, std::string_view json);

// Small rules of the reply.
double parseSeconds(std::string_view s);
std::string firstNonEmpty(const std::vector<std::string>& candidates);
std::string normalizeRational(const std::string& s);
double rationalValue(std::string_view s);
std::string defaultLayout(int64_t channels);

}  // namespace corvanta::ffmpeg
