/*
 * Extracts audio, single frames and compressed or split copies from media files by running ffmpeg.
 * The public functions resolve the input and prepare an output path, build an argument list, run
 * it and then check the output file. Audio goes through runChecked; video compression goes through
 * execVideoEncode, which brings the hardware encoder and its processor retry. Splitting is a
 * series of CompressVideo calls over consecutive ranges of one source.
 */
#include "internal/ffmpeg/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "internal/ffmpeg/encoder.h"
#include "internal/ffmpeg/paths.h"
#include "internal/ffmpeg/probe.h"
#include "internal/ffmpeg/runner.h"

namespace corvanta::ffmpeg {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Input check, output preparation with the forced extension.
struct Io {
  std::string in, out;
};
// The input is resolved first, so a bad input is reported before any output is prepared. Callers
// must use the returned paths, not the ones they passed in.
Result<Io> prepareIo(const std::string& input, const std::string& output, std::string_view ext) {
  auto in = resolveInput(input);
  if (!in) return fail(in.error());
  auto out = prepareOutput(output, ext, {*in});
  if (!out) return fail(out.error());
  return Io{*in, *out};
}

// `wrap` is a format whose %w receives the run's error. A clean exit is not enough: the output
// must also pass checkOutput before its path is returned.
Result<std::string> runChecked(const Context& ctx, const Toolchain& tc, const Args& args, std::string_view wrap,
                               const std::string& out) {
  ExecOutcome run = Exec(ctx, tc, BinaryFFmpeg, args);
  if (!run.ok()) return fail(errorf(wrap, *run.error));
  if (auto r = checkOutput(out); !r) return fail(r.error());
  return out;
}

Result<std::string> extractAudioWith(const Context& ctx, const Toolchain& tc, const std::string& input,
                                     const std::string& output, AudioOptions opts) {
  auto io = prepareIo(input, output, ".wav");
  if (!io) return fail(io.error());
  // "0:a:0" picks the first audio stream, and ffmpeg fails when there is none. The filter fixes
  // the samples to s16, which is what pcm_s16le stores.
  Args args{"-hide_banner",      "-y",   "-i",        io->in, "-vn", "-map", "0:a:0", "-af",
            aformatFilter(opts), "-c:a", "pcm_s16le", io->out};
  return runChecked(ctx, tc, args, "提取音频失败: %w", io->out);
}

Result<std::string> extractFrameWith(const Context& ctx, const Toolchain& tc, const std::string& input, double sec,
                                     const std::string& dir = "") {
  auto in = resolveInput(input);
  if (!in) return fail(in.error());
  if (sec < 0) return fail("时间点不能为负数");
  // The name is taken by creating the file, so two grabs of one video in the same second
  // (two tasks exporting drafts at once) never write, and later delete, the same file.
  Result<std::string> out;
  for (int tries = 0;; ++tries) {
    out = tempOutputPath(*in, sprintf("frame_%.2fs", sec), ".jpg", dir);
    if (!out) return fail(out.error());
    // O_CREAT with O_EXCL makes the test for the name and its creation one step, even between
    // processes. The empty file only holds the name; ffmpeg opens it again by path and needs "-y"
    // because it already exists.
    int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // Only a taken name is tried again, up to 101 attempts in all. Other errors, such as a missing
    // folder, would come back each time and end the loop at once.
    if (errno != EEXIST || tries == 100) return fail(syserr::path_error("open", *out, errno));
  }
  Args args;
  // Placed before "-i", "-ss" seeks in the input instead of decoding everything up to that point.
  // Time 0 needs no seek.
  if (sec > 0) args = {"-ss", formatSeconds(sec)};
  // "-update 1": the image writer takes the name as it stands. Without it, a "%" in the
  // path (a working folder named "a%20b" or "100%d") is read as a frame-number pattern,
  // and doubling it does not help either: newer writers keep a name without a pattern
  // verbatim, "%%" included.
  for (const auto& a : Args{"-i", *in, "-vframes", "1", "-q:v", "2", "-update", "1", "-y", *out}) args.push_back(a);
  ExecOutcome run = Exec(ctx, tc, BinaryFFmpeg, args);
  // A grab that failed or was stopped half-way leaves no file behind.
  auto discard = [&] {
    // The error_code form keeps a failed removal from throwing, so the caller still gets the error
    // of the grab itself.
    std::error_code ec;
    fs::remove(*out, ec);
  };
  if (!run.ok()) {
    discard();
    return fail(errorf("ffmpeg 提取帧失败: %w", *run.error));
  }
  // ffmpeg can exit cleanly without writing a frame, for instance when the time lies past the end
  // of the video, so the file is checked as well.
  if (auto r = checkOutput(*out); !r) {
    discard();
    return fail(r.error());
  }
  return *out;
}

// A zero for shortSide, startSec or durationSec means no scaling, from the beginning and to the
// end. Negative values are refused before any path is prepared.
Result<std::string> compressWith(const Context& ctx, const Toolchain& tc, const std::string& input,
                                 const std::string& output, int shortSide, bool noAudio, double startSec,
                                 double durationSec) {
  if (startSec < 0) return fail("起始时间不能为负数");
  if (durationSec < 0) return fail("截取时长不能为负数");
  if (shortSide < 0) return fail("缩放短边不能为负数");
  auto io = prepareIo(input, output, ".mp4");
  if (!io) return fail(io.error());
  // Position matters to ffmpeg: "-ss" before "-i" seeks the input, while "-t" after it limits the
  // output's length. A start of 30 with a duration of 10 thus covers seconds 30 to 40 of the
  // source.
  Args head{"-hide_banner", "-y"};
  if (startSec > 0) head.insert(head.end(), {"-ss", formatSeconds(startSec)});
  head.insert(head.end(), {"-i", io->in});
  if (durationSec > 0) head.insert(head.end(), {"-t", formatSeconds(durationSec)});
  bool audio = false;
  if (!noAudio) {
    auto info = probeResolved(ctx, tc, io->in);
    // A failed probe counts as having sound, so audio is not dropped just because the file could
    // not be examined.
    audio = !info || info->HasAudio;
  }
  if (audio)
    head.insert(head.end(), {"-c:a", "aac", "-b:a", "128k"});
  else
    head.push_back("-an");
  if (shortSide > 0) head.insert(head.end(), {"-vf", scaleShortSideFilter(shortSide)});
  const std::string out = io->out;
  // This builder may run twice, once for the hardware encoder and once for libx264. Copying `head`
  // keeps the first encoder's arguments out of the second list.
  auto r = execVideoEncode(ctx, tc, EncodeMode::Fast, [&](const Args& enc) {
    Args args = head;
    args.insert(args.end(), enc.begin(), enc.end());
    // At three frames a second and a 500k video target, the result is small rather than smooth.
    // "+faststart" moves the MP4 index to the front, so playback can begin before the whole file
    // has arrived.
    args.insert(args.end(), {"-b:v", "500k", "-r", "3", "-movflags", "+faststart", out});
    return args;
  });
  if (!r) return fail(errorf("压缩视频失败: %w", r.error()));
  if (auto c = checkOutput(out); !c) return fail(c.error());
  return out;
}

}  // namespace

// A count that defaultLayout has no name for is written as the number followed by "c", a form
// ffmpeg also accepts as a layout.
std::string layoutOf(int64_t channels) {
  std::string named = defaultLayout(channels);
  return named.empty() ? sprintf("%dc", channels) : named;
}

// A rate or channel count of 0 or less is left out, and the source's own value then passes through
// unchanged.
std::string aformatFilter(AudioOptions opts) {
  std::string f = "aformat=sample_fmts=s16";
  if (opts.SampleRate > 0) f += sprintf(":sample_rates=%d", opts.SampleRate);
  if (opts.Channels > 0) f += ":channel_layouts=" + layoutOf(opts.Channels);
  return f;
}

// The shorter side is brought down to `shortSide` but never enlarged, and -2 lets ffmpeg derive
// the other side as an even number. With 481, n is 480: a 1920x1080 picture gets height 480 and
// width 854, while 320x240 keeps its size. Even sides are needed by 4:2:0 video. The quotes keep
// the commas inside the expressions from ending the filter.
std::string scaleShortSideFilter(int shortSide) {
  int n = shortSide & ~1;
  return sprintf("scale=w='if(gt(iw,ih),-2,2*trunc(min(%d,iw)/2))':h='if(gt(iw,ih),2*trunc(min(%d,ih)/2),-2)',setsar=1",
                 n, n);
}

Result<std::string> ExtractAudioMP3(const Context& ctx, const std::string& input, const std::string& output) {
  auto io = prepareIo(input, output, ".mp3");
  if (!io) return fail(io.error());
  Args args{"-hide_banner", "-y",   "-i",  io->in, "-vn", "-map", "0:a:0", "-c:a",
            "libmp3lame",   "-b:a", "64k", "-ac",  "1",   "-ar",  "16000", io->out};
  return runChecked(ctx, Default(), args, "提取音频失败: %w", io->out);
}

Result<std::string> ExtractAudioSegmentMP3(const Context& ctx, const std::string& input, const std::string& output,
                                           double startSec, double durationSec) {
  if (startSec < 0) return fail("起始时间不能为负数");
  if (durationSec < 0) return fail("截取时长不能为负数");
  auto io = prepareIo(input, output, ".mp3");
  if (!io) return fail(io.error());
  Args args{"-hide_banner", "-y"};
  // A zero start or duration adds no option, so 0 and 0 convert the whole track to the same 16 kHz
  // mono MP3 as ExtractAudioMP3.
  if (startSec > 0) args.insert(args.end(), {"-ss", formatSeconds(startSec)});
  args.insert(args.end(), {"-i", io->in, "-vn", "-map", "0:a:0"});
  if (durationSec > 0) args.insert(args.end(), {"-t", formatSeconds(durationSec)});
  args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "64k", "-ac", "1", "-ar", "16000", io->out});
  return runChecked(ctx, Default(), args, "截取音频失败: %w", io->out);
}

Result<std::string> ExtractAudio(const Context& ctx, const std::string& input, const std::string& output,
                                 AudioOptions opts) {
  return extractAudioWith(ctx, Default(), input, output, opts);
}

// Writes a 16 kHz mono WAV at a temporary path and leaves the file to the caller. It takes no
// context, so the caller cannot cancel a running extraction.
Result<std::string> ExtractAudioFromVideo(const std::string& input) {
  auto in = resolveInput(input);
  if (!in) return fail(in.error());
  auto out = tempOutputPath(*in, "audio", ".wav");
  if (!out) return fail(out.error());
  auto r = extractAudioWith(Context::background(), Default(), *in, *out, AudioOptions{16000, 1});
  if (!r) return fail(errorf("提取视频音频失败: %w", r.error()));
  return r;
}

Result<std::string> ExtractFrameFromVideo(const std::string& input, double sec) {
  return extractFrameWith(Context::background(), Default(), input, sec);
}

Result<std::string> ExtractFrameFromVideoContext(const Context& ctx, const std::string& input, double sec,
                                                 const std::string& dir) {
  return extractFrameWith(ctx, Default(), input, sec, dir);
}

Result<std::string> CompressVideo(const Context& ctx, const std::string& input, const std::string& output,
                                  int shortSide, bool noAudio, double startSec, double durationSec) {
  return compressWith(ctx, Default(), input, output, shortSide, noAudio, startSec, durationSec);
}

// Returns the parts in source order, with times measured on the source's timeline. The first
// failure ends the split with an error, and parts already written stay in the output folder.
Result<std::vector<Segment>> SplitVideoSegments(const Context& ctx, const std::string& input,
                                                const std::string& outputDir, int shortSide, bool noAudio,
                                                double segmentSec, double startSec, double durationSec) {
  if (segmentSec < 0) return fail("分段时长不能为负数");
  if (startSec < 0 || durationSec < 0) return fail("起始时间与截取时长不能为负数");
  auto in = resolveInput(input);
  if (!in) return fail(in.error());
  auto info = probeResolved(ctx, Default(), *in);
  if (!info) return fail(info.error());
  if (!info->HasVideo) return fail(errorf("输入文件不含视频流: %s", *in));

  // `end` is a position in the source, not a length. In a 60 s video, a start of 50 with a
  // duration of 30 gives 80, which is cut back to 60.
  double end = info->Duration;
  if (durationSec > 0) {
    end = startSec + durationSec;
    if (!(info->Duration > end)) end = info->Duration;
  }
  // The check applies only when the probe gave a duration. A start exactly at the end is refused
  // too, as nothing would be left to encode.
  if (info->Duration > 0 && !(startSec < end))
    return fail(errorf("起始时间 %.2fs 超出视频时长 %.2fs", startSec, info->Duration));
  if (auto r = filepath::mkdir_all(outputDir, 0755); !r) return fail(errorf("创建输出目录失败: %w", r.error()));

  const std::string stem = nameWithoutExt(input);
  std::vector<Segment> parts;
  // No segment length, or one that covers the whole range, gives a single file: a 10 s range with
  // 10 s segments is not split.
  if (segmentSec == 0 || !(segmentSec < end - startSec)) {
    auto out = UniqueOutput((fs::path(outputDir) / (stem + "_compressed.mp4")).string());
    if (!out) return fail(out.error());
    auto r = CompressVideo(ctx, *in, *out, shortSide, noAudio, startSec, end - startSec);
    if (!r) return fail(r.error());
    parts.push_back(Segment{*r, startSec, end});
    return parts;
  }
  int i = 0;
  for (double t = startSec; t < end; t += segmentSec) {
    ++i;
    // The last part takes what remains: a range of 0 to 25 with 10 s segments gives 0-10, 10-20
    // and 20-25, numbered 01 to 03.
    double len = std::min(segmentSec, end - t);
    auto out = UniqueOutput((fs::path(outputDir) / sprintf("%s_part%02d.mp4", stem, i)).string());
    if (!out) return fail(out.error());
    auto r = CompressVideo(ctx, *in, *out, shortSide, noAudio, t, len);
    if (!r) return fail(errorf("压缩第 %d 段失败: %w", i, r.error()));
    // These are the requested times, not measured ones; the encoded part may differ slightly, as
    // its frames are three to the second.
    parts.push_back(Segment{*r, t, t + len});
  }
  return parts;
}

}  // namespace corvanta::ffmpeg
