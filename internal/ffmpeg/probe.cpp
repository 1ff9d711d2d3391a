/*
 * Turns a media file into a MediaInfo record, either by running ffprobe and decoding its JSON or
 * by reading the container in this process. Probe resolves the path and hands it to probeResolved,
 * which asks the process-wide cache first and starts ffprobe on a miss; probeOwnOutput tries
 * readContainer and falls back to that same route. An answer is stored with a file stamp taken
 * before the read, and only if a second stamp taken afterwards is equal. The cache is the state
 * threads share; it locks inside its own methods, so no cache lock is held while ffprobe runs.
 */
#include "internal/ffmpeg/probe.h"

#include <sys/stat.h>

#include <cmath>
#include <numeric>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "internal/ffmpeg/container.h"
#include "internal/ffmpeg/numparse.h"
#include "internal/ffmpeg/paths.h"

namespace corvanta::ffmpeg {

namespace {

// The parts of ffprobe's reply that are read; other keys are ignored.
struct ProbeDisposition {
  // 1 marks cover art carried as a video stream. A reply without a disposition leaves 0, so the
  // stream counts as real video.
  int64_t attached_pic = 0;
};
inline auto json_fields(const ProbeDisposition*) {
  return json::fields(json::field(&ProbeDisposition::attached_pic, "attached_pic"));
}

// The field types follow ffprobe's JSON: durations, rates and the sample rate arrive as strings,
// sizes and channel counts as numbers. A mismatch, such as a quoted width, fails the whole decode,
// while an absent key keeps the default given here.
struct ProbeStream {
  std::string codec_type, codec_name;
  int64_t width = 0, height = 0;
  std::string pix_fmt, r_frame_rate, avg_frame_rate, duration, sample_rate;
  int64_t channels = 0;
  std::string channel_layout;
  ProbeDisposition disposition;
};
inline auto json_fields(const ProbeStream*) {
  return json::fields(
      json::field(&ProbeStream::codec_type, "codec_type"), json::field(&ProbeStream::codec_name, "codec_name"),
      json::field(&ProbeStream::width, "width"), json::field(&ProbeStream::height, "height"),
      json::field(&ProbeStream::pix_fmt, "pix_fmt"), json::field(&ProbeStream::r_frame_rate, "r_frame_rate"),
      json::field(&ProbeStream::avg_frame_rate, "avg_frame_rate"), json::field(&ProbeStream::duration, "duration"),
      json::field(&ProbeStream::sample_rate, "sample_rate"), json::field(&ProbeStream::channels, "channels"),
      json::field(&ProbeStream::channel_layout, "channel_layout"),
      json::field(&ProbeStream::disposition, "disposition"));
}

struct ProbeFormat {
  std::string format_name, duration;
};
inline auto json_fields(const ProbeFormat*) {
  return json::fields(json::field(&ProbeFormat::format_name, "format_name"),
                      json::field(&ProbeFormat::duration, "duration"));
}

struct ProbeOutput {
  std::vector<ProbeStream> streams;
  ProbeFormat format;
};
inline auto json_fields(const ProbeOutput*) {
  return json::fields(json::field(&ProbeOutput::streams, "streams"), json::field(&ProbeOutput::format, "format"));
}

// Enough for every source and clip of a long export; each entry is a few hundred bytes.
constexpr size_t kRememberedProbes = 512;

ProbeCache& rememberedProbes() {
  // Never destroyed: a probe on another thread may still finish while the program ends.
  static ProbeCache* cache = new ProbeCache(kRememberedProbes);
  return *cache;
}

Result<MediaInfo> runProbe(const Context& ctx, const Toolchain& tc, const std::string& path) {
  ExecOutcome run =
      Exec(ctx, tc, BinaryFFprobe, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path});
  if (!run.ok()) return fail(errorf("ffprobe 探测失败: %w", *run.error));
  return parseProbeOutput(path, run.result.Stdout);
}

}  // namespace

std::optional<FileStamp> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one count, so 2 s and 5 ns become 2,000,000,005 and
  // two writes within the same second can still differ.
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<MediaInfo> ProbeCache::find(const std::string& key, const FileStamp& stamp) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  if (it->second->stamp != stamp) {
    // The list node goes first because the iterator to it lives in the index slot; erasing the
    // slot first would lose the way to the node.
    entries_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  // Splicing relinks the node at the front without copying it, so the iterator kept in index_
  // stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  // The caller gets a copy, which outlives a later eviction by another thread.
  return it->second->info;
}

void ProbeCache::store(const std::string& key, const FileStamp& stamp, MediaInfo info) {
  std::lock_guard lock(mu_);
  if (capacity_ == 0) return;
  // A known key is updated in place. A second node for it would leave the index pointing at the
  // old one, because emplace does not replace an existing slot.
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->stamp = stamp;
    it->second->info = std::move(info);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  entries_.push_front(Entry{key, stamp, std::move(info)});
  index_.emplace(key, entries_.begin());
  while (entries_.size() > capacity_) {
    // The index slot is erased before pop_back, since the key used to find it is stored in the
    // node being removed.
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
}

size_t ProbeCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Text that is unreadable, negative, infinite or NaN gives 0, which the callers here take as
// "unknown": "N/A" and "-3" both end that way.
double parseSeconds(std::string_view s) {
  auto v = parseFloatGo(std::string(utf8::trim_space(s)));
  if (!v || std::isnan(*v) || std::isinf(*v) || *v < 0) return 0;
  return *v;
}

// Returns the first usable candidate, trimmed. "0/0" is what ffprobe prints for a rate it does not
// know, so it is passed over like an empty one.
std::string firstNonEmpty(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    std::string t(utf8::trim_space(c));
    if (!t.empty() && t != "0/0") return t;
  }
  return {};
}

// Reduces a ratio by its greatest common divisor: "60/2" has divisor 2 and becomes "30/1". Text
// without a slash, or with a part that is not a positive integer, comes back as it was, which also
// keeps zero out of the division.
std::string normalizeRational(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return s;
  auto num = parseIntGo(std::string(utf8::trim_space(std::string_view(s).substr(0, slash))));
  auto den = parseIntGo(std::string(utf8::trim_space(std::string_view(s).substr(slash + 1))));
  if (!num || !den || *num <= 0 || *den <= 0) return s;
  int64_t g = std::gcd(*num, *den);
  return sprintf("%d/%d", *num / g, *den / g);
}

double rationalValue(std::string_view s) {
  size_t slash = s.find('/');
  double v = 0;
  if (slash == std::string_view::npos) {
    v = parseFloatGo(s).value_or(0);
  } else {
    // An unreadable part counts as 0, and a zero denominator gives 0 instead of dividing.
    double num = parseFloatGo(s.substr(0, slash)).value_or(0);
    double den = parseFloatGo(s.substr(slash + 1)).value_or(0);
    v = den == 0 ? 0 : num / den;
  }
  // A file's own header says what its rate is: a negative, infinite or NaN one (which the
  // page could not even be sent) counts as unknown.
  return std::isfinite(v) && v > 0 ? v : 0;
}

std::string defaultLayout(int64_t channels) {
  switch (channels) {
    case 1:
      return "mono";
    case 2:
      return "stereo";
    case 6:
      return "5.1";
    case 8:
      return "7.1";
    default:
      return {};
  }
}

Result<MediaInfo> parseProbeOutput(const std::string& path, std::string_view text) {
  ProbeOutput out;
  if (auto r = json::unmarshal(text, out); !r) return fail(errorf("解析 ffprobe 输出失败: %w", r.error()));
  MediaInfo info;
  info.Path = path;
  info.FormatName = out.format.format_name;
  // The container's duration has priority. When it is 0, the streams chosen below are tried in
  // reply order, so a missing format duration and an audio stream of "12.5" give 12.5.
  info.Duration = parseSeconds(out.format.duration);
  for (const auto& s : out.streams) {
    if (s.codec_type == "audio" && !info.HasAudio) {
      info.HasAudio = true;
      info.AudioCodec = s.codec_name;
      info.AudioSampleRate = parseIntGo(s.sample_rate).value_or(0);
      info.AudioChannels = s.channels;
      info.AudioChannelLayout = s.channel_layout;
      // A layout named by ffprobe is kept; the channel count supplies one only when the name is
      // blank, and counts without a default leave it empty.
      if (info.AudioChannelLayout.empty() && s.channels > 0) info.AudioChannelLayout = defaultLayout(s.channels);
      if (info.Duration == 0) info.Duration = parseSeconds(s.duration);
    } else if (s.codec_type == "video" && s.disposition.attached_pic != 1 && !info.HasVideo) {
      info.HasVideo = true;
      info.VideoCodec = s.codec_name;
      info.Width = s.width;
      info.Height = s.height;
      info.PixelFormat = s.pix_fmt;
      info.FrameRateRational = normalizeRational(firstNonEmpty({s.r_frame_rate, s.avg_frame_rate}));
      info.FrameRate = rationalValue(info.FrameRateRational);
      if (info.Duration == 0) info.Duration = parseSeconds(s.duration);
    }
  }
  return info;
}

Result<MediaInfo> probeResolved(const Context& ctx, const Toolchain& tc, const std::string& path) {
  // An ended context is refused by the run itself, with the same error as ever.
  if (ctx.done()) return runProbe(ctx, tc, path);
  auto before = fileStamp(path);
  if (!before) return runProbe(ctx, tc, path);
  // The program is part of the key, so answers from two ffprobe binaries stay apart. A NUL cannot
  // occur in a path, so it separates the two halves without ambiguity.
  const std::string key = tc.programFor(BinaryFFprobe) + '\0' + path;
  if (auto known = rememberedProbes().find(key, *before)) return std::move(*known);
  // Threads that miss on the same file at the same time each run ffprobe; the later store simply
  // replaces the earlier one.
  auto info = runProbe(ctx, tc, path);
  // Kept only when the file was left alone while ffprobe read it.
  if (info && fileStamp(path) == before) rememberedProbes().store(key, *before, *info);
  return info;
}

Result<MediaInfo> probeOwnOutput(const Context& ctx, const Toolchain& tc, const std::string& path) {
  auto before = fileStamp(path);
  if (ctx.done() || !before) return probeResolved(ctx, tc, path);
  // The cache is not consulted first: a freshly written file is read anew, and its answer replaces
  // one held for an earlier output at this path.
  auto info = readContainer(path);
  if (!info) return probeResolved(ctx, tc, path);
  // Remembered as an ffprobe answer, so a later Probe of the same file starts no process.
  if (fileStamp(path) == before) rememberedProbes().store(tc.programFor(BinaryFFprobe) + '\0' + path, *before, *info);
  return info;
}

Result<MediaInfo> Probe(const Context& ctx, const Toolchain& tc, const std::string& path) {
  auto resolved = resolveInput(path);
  if (!resolved) return fail(resolved.error());
  // The resolved path goes into both the record and the cache key, so spellings that resolve alike
  // share one answer.
  return probeResolved(ctx, tc, *resolved);
}

Result<std::vector<MediaInfo>> ProbeAll(const Context& ctx, const Toolchain& tc,
                                        const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("文件列表为空");
  std::vector<MediaInfo> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto info = Probe(ctx, tc, p);
    if (!info) return fail(errorf("探测 %s 失败: %w", p, info.error()));
    out.push_back(std::move(*info));
  }
  return out;
}

Result<double> GetVideoDuration(const std::string& path) {
  // The background context means the caller has no way to cancel this probe.
  auto info = Probe(Context::background(), Default(), path);
  if (!info) return fail(errorf("获取视频时长失败: %w", info.error()));
  // A probe can succeed with duration 0, meaning unknown, as for a still picture; here that
  // becomes an error naming the path as it was given.
  if (info->Duration <= 0) return fail(errorf("无法读取视频时长: %s", path));
  return info->Duration;
}

}  // namespace corvanta::ffmpeg
