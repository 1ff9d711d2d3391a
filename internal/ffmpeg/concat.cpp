#include "internal/ffmpeg/concat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/ffmpeg/container.h"
#include "internal/ffmpeg/encoder.h"
#include "internal/ffmpeg/paths.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace corvanta::ffmpeg {

namespace {

using Args = std::vector<std::string>;

bool blank(const std::string& s) { return utf8::trim_space(s).empty(); }

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

Result<void> writeFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(syserr::path_error("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(syserr::path_error("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(syserr::path_error("close", path, errno));
  return {};
}

// Whether the clips' pictures can be read one after another as one stream: the same size,
// rate, codec and pixel format, a known length each (it places the cut between two clips),
// and names that the demuxer's list can hold.
bool oneVideoStream(const std::vector<MediaInfo>& inputs) {
  if (inputs.size() < 2 || rationalValue(inputs[0].FrameRateRational) <= 0) return false;
  const MediaInfo& first = inputs[0];
  for (const auto& m : inputs)
    if (m.Width != first.Width || m.Height != first.Height || m.FrameRateRational != first.FrameRateRational ||
        m.VideoCodec != first.VideoCodec || m.PixelFormat != first.PixelFormat || m.Duration <= 0 ||
        hasLineBreak(m.Path))
      return false;
  return true;
}

// The graph part that frames the one picture stream and cuts it back into one stream per
// clip ([c0], [c1], ...). The demuxer starts each clip where the previous one's length ends;
// a cut half a frame before that start keeps it clear of rounding in the stored lengths.
std::string oneStreamSplit(const std::vector<MediaInfo>& inputs, const std::string& frame) {
  const double half = 0.5 / rationalValue(inputs[0].FrameRateRational);
  std::string cuts, labels = "[c0]";
  double start = 0;
  for (size_t i = 1; i < inputs.size(); ++i) {
    start += inputs[i - 1].Duration;
    cuts += sprintf("%s%.6f", i > 1 ? "|" : "", start - half);
    labels += sprintf("[c%d]", i);
  }
  return sprintf("[0:v]setpts=PTS-STARTPTS,%s,segment=timestamps=%s%s;", frame, cuts, labels);
}

// Up to this many clips each keep their own sound input in the join. Such an input holds its
// file's demuxer and an audio decoder for the whole join (about 2 MiB); with more clips their
// sound is decoded first, one clip after another, into one file the join reads as one input.
// (One decoder cannot read the clips' sound in a row: it carries state from clip to clip, and
// the samples would differ from each clip's own.)
constexpr size_t kSoundInputs = 16;

struct decodedSound {
  std::string path;              // empty when the clips' sound stays with each clip
  std::vector<int64_t> samples;  // each clip's decoded sample count
};

// Decodes every clip's sound, in order and unchanged, into one float WAV file in `dir`
// (today's temporary folder when empty). Nothing is decoded (an empty path) when the clips'
// sound differs in kind or a clip's sample count cannot be read from its container.
Result<decodedSound> decodeSoundAhead(const Context& ctx, const Toolchain& tc, const std::vector<MediaInfo>& inputs,
                                      const std::string& dir) {
  const MediaInfo& first = inputs[0];
  decodedSound out;
  for (const auto& m : inputs) {
    if (!m.HasAudio || m.AudioCodec != first.AudioCodec || m.AudioSampleRate != first.AudioSampleRate ||
        m.AudioChannels != first.AudioChannels || m.AudioChannelLayout != first.AudioChannelLayout)
      return decodedSound{};
    auto n = decodedAudioSamples(m.Path);
    if (!n || *n <= 0) return decodedSound{};
    out.samples.push_back(*n);
  }
  auto path = tempFilePath("sound", ".wav", dir);
  if (!path) return fail(path.error());
  Args args{"-hide_banner", "-y"};
  std::string graph;
  // Each clip is opened for its sound alone, without reading ahead into its pictures: the
  // parameters come from the container, and the count checked below catches a decode that
  // would start or end elsewhere.
  for (size_t i = 0; i < inputs.size(); ++i) {
    args.insert(args.end(), {"-nofind_stream_info", "-vn", "-i", inputs[i].Path});
    graph += sprintf("[%d:a]", i);
  }
  graph += sprintf("concat=n=%d:v=0:a=1[s]", inputs.size());
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[s]", "-c:a", "pcm_f32le", "-rf64", "auto", *path});
  ExecOutcome run = Exec(ctx, tc, BinaryFFmpeg, args);
  if (!run.ok()) {
    ::unlink(path->c_str());
    return fail(errorf("解码片段声音失败: %w", *run.error));
  }
  // The file must hold exactly the counted samples, or the cuts would move sound between clips.
  int64_t total = 0;
  for (int64_t n : out.samples) total += n;
  if (auto written = decodedAudioSamples(*path); !written || *written != total) {
    ::unlink(path->c_str());
    return decodedSound{};
  }
  out.path = *path;
  return out;
}

// The graph part that cuts the decoded sound back into one stream per clip ([d0], [d1], ...)
// after each clip's own samples.
std::string soundSplit(size_t input, const std::vector<int64_t>& samples) {
  std::string cuts, labels = "[d0]";
  int64_t at = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    at += samples[i - 1];
    cuts += sprintf("%s%d", i > 1 ? "|" : "", at);
    labels += sprintf("[d%d]", i);
  }
  return sprintf("[%d:a]asegment=samples=%s%s;", input, cuts, labels);
}
}  // namespace

VideoCompatibility CompareVideos(const std::vector<MediaInfo>& infos) {
  VideoCompatibility c;
  if (infos.empty()) {
    c.Mode = "reencode";
    c.Reasons.push_back("没有可比对的媒体信息");
    return c;
  }
  const MediaInfo& first = infos[0];
  for (size_t i = 1; i < infos.size(); ++i) {
    const MediaInfo& m = infos[i];
    if (m.Width != first.Width || m.Height != first.Height) {
      c.SameResolution = false;
      c.Reasons.push_back(sprintf("分辨率不一致: %dx%d / %dx%d", first.Width, first.Height, m.Width, m.Height));
    }
    if (m.FrameRateRational != first.FrameRateRational) {
      c.SameFrameRate = false;
      c.Reasons.push_back(sprintf("帧率不一致: %s / %s", first.FrameRateRational, m.FrameRateRational));
    }
    if (m.VideoCodec != first.VideoCodec) {
      c.SameVideoCodec = false;
      c.Reasons.push_back(sprintf("视频编码不一致: %s / %s", first.VideoCodec, m.VideoCodec));
    }
    if (m.PixelFormat != first.PixelFormat) {
      c.SamePixelFormat = false;
      c.Reasons.push_back(sprintf("像素格式不一致: %s / %s", first.PixelFormat, m.PixelFormat));
    }
    if (m.AudioCodec != first.AudioCodec || m.AudioSampleRate != first.AudioSampleRate ||
        m.AudioChannels != first.AudioChannels) {
      c.SameAudio = false;
      c.Reasons.push_back(sprintf("音频参数不一致: %s/%dHz/%d声道 / %s/%dHz/%d声道", first.AudioCodec,
                                  first.AudioSampleRate, first.AudioChannels, m.AudioCodec, m.AudioSampleRate,
                                  m.AudioChannels));
    }
  }
  for (const auto& m : infos)
    if (!m.HasAudio) c.AllHaveAudio = false;
  bool video = c.SameResolution && c.SameFrameRate && c.SameVideoCodec && c.SamePixelFormat;
  c.CanCopy = video && c.SameAudio;
  c.AudioReencodeOnly = video && c.AllHaveAudio && !c.SameAudio;
  c.Mode = c.CanCopy ? "copy" : c.AudioReencodeOnly ? "audio_encode" : "reencode";
  return c;
}

Result<std::string> concatListText(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) {
    // The demuxer reads its list line by line: a line break would end the directive
    // early and turn the rest of the name into directives of its own.
    if (hasLineBreak(p)) return fail(errorf("路径含有换行符，无法写入拼接清单: %q", p));
    // Inside single quotes a backslash is an ordinary character of the file name.
    text += "file '";
    for (char c : p) {
      if (c == '\'')
        text += "'\\''";
      else
        text += c;
    }
    text += "'\n";
  }
  return text;
}

Result<std::string> writeConcatList(const std::vector<std::string>& paths, const std::string& dir) {
  auto text = concatListText(paths);
  if (!text) return fail(text.error());
  auto path = tempFilePath("concat", ".txt", dir);
  if (!path) return fail(path.error());
  if (auto r = writeFile(*path, *text, 0644); !r) return fail(errorf("写入拼接清单失败: %w", r.error()));
  return *path;
}

Result<void> concatByDemuxer(const Context& ctx, const Toolchain& tc, const std::vector<std::string>& inputs,
                             const std::string& output, bool copy) {
  auto list = writeConcatList(inputs);
  if (!list) return fail(list.error());
  Args args{"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", *list};
  if (copy)
    args.insert(args.end(), {"-c", "copy"});
  else
    args.insert(args.end(), {"-c:v", "copy", "-c:a", "aac", "-b:a", "128k"});
  args.insert(args.end(), {"-movflags", "+faststart", output});
  ExecOutcome run = Exec(ctx, tc, BinaryFFmpeg, args);
  ::unlink(list->c_str());
  if (!run.ok()) return fail(errorf("拼接视频失败: %w", *run.error));
  return {};
}

namespace {

// The part that lays the music [bgm] under the joined sound [outa] as [aout], for as long as
// the joined sound lasts. The mixer's own "first input" ending is left out: it ends the mix
// as soon as the joined sound's end reaches it, dropping what it holds of that sound while the
// music's samples are still on their way, so the length came out by the machine's scheduling.
// Merging both into one stream pairs every joined sample with a music sample before either
// ends, and the channel mix then weighs each at one half, the mixer's level for two inputs.
// The channel mix takes at most 64 channels: a layout of more than 32 keeps the mixer.
std::string musicMix(const std::string& layout) {
  AVChannelLayout l{};
  const int channels = av_channel_layout_from_string(&l, layout.c_str()) == 0 ? l.nb_channels : 0;
  av_channel_layout_uninit(&l);
  if (channels < 1 || channels > 32) return "[outa][bgm]amix=inputs=2:duration=first:dropout_transition=0[aout]";
  std::string pan = "pan=" + layout;
  for (int c = 0; c < channels; ++c) pan += sprintf("|c%d=0.5*c%d+0.5*c%d", c, c, c + channels);
  return "[outa][bgm]amerge=inputs=2," + pan + "[aout]";
}

// The re-encoding join's command line around its encoder's arguments.
struct joinCommand {
  Args head;  // before the encoder's arguments
  std::string pixFmt, rate;

  Args with(const Args& enc, const std::string& output) const {
    Args all = head;
    all.insert(all.end(), enc.begin(), enc.end());
    all.insert(all.end(),
               {"-pix_fmt", pixFmt, "-r", rate, "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", output});
    return all;
  }
};

// The join of `inputs` (probed), their pictures read through the demuxer's `list` when one is
// given, their sound from `sound` when it was decoded ahead.
Result<joinCommand> joinCommandOf(const std::vector<MediaInfo>& inputs, const JoinSettings& settings,
                                  const std::string& list, const decodedSound& sound) {
  const MediaInfo& first = inputs[0];
  int64_t W = first.Width > 0 ? (first.Width & ~int64_t(1)) : 0;
  int64_t H = first.Height > 0 ? (first.Height & ~int64_t(1)) : 0;
  if (W < 1 || H < 1) W = 1280, H = 720;
  std::string F = "30/1";
  if (rationalValue(settings.FPS) > 0)
    F = settings.FPS;
  else if (rationalValue(first.FrameRateRational) > 0)
    F = first.FrameRateRational;
  std::string PF =
      first.PixelFormat.size() >= 3 && first.PixelFormat.starts_with("yuv") ? first.PixelFormat : "yuv420p";
  int64_t SR = settings.SampleRate >= 1 ? settings.SampleRate : first.AudioSampleRate;
  if (SR <= 0) SR = 48000;
  std::string CL = !settings.ChannelLayout.empty() ? settings.ChannelLayout : first.AudioChannelLayout;
  if (CL.empty()) CL = first.AudioChannels == 6 ? "5.1" : first.AudioChannels == 8 ? "7.1" : "stereo";

  const size_t n = inputs.size();
  Args args{"-hide_banner", "-y"};
  const bool oneStream = !list.empty();
  // Two decoding threads keep well ahead of the encoder on pictures of the canvas size;
  // ffmpeg's default of one per core holds frames for each and only costs memory here.
  if (oneStream) args.insert(args.end(), {"-threads", "2", "-f", "concat", "-safe", "0", "-i", list});
  const bool oneSound = !sound.path.empty();
  if (oneSound) args.insert(args.end(), {"-i", sound.path});
  size_t next = oneStream ? 1 : 0;
  const size_t soundInput = next;
  if (oneSound) ++next;
  std::vector<size_t> audioInput(n);
  for (size_t i = 0; i < n && !oneSound; ++i) {
    if (!oneStream) {
      args.insert(args.end(), {"-i", inputs[i].Path});
      audioInput[i] = next++;
    } else if (inputs[i].HasAudio) {
      // A sound input still opens its clip's pictures to read the file: one thread is enough,
      // and none of them is decoded while the input's streams are examined (a few hundredths
      // of a second each).
      args.insert(args.end(), {"-threads", "1", "-skip_frame", "all", "-vn", "-i", inputs[i].Path});
      audioInput[i] = next++;
    }
  }
  for (size_t i = 0; i < n && !oneSound; ++i) {
    if (inputs[i].HasAudio) continue;
    double d = inputs[i].Duration > 0 ? inputs[i].Duration : 1;
    args.insert(args.end(), {"-f", "lavfi", "-t", formatSeconds(d), "-i",
                             sprintf("anullsrc=channel_layout=%s:sample_rate=%d", CL, SR)});
    audioInput[i] = next++;
  }
  const bool music = !blank(settings.BGMPath);
  size_t musicInput = next;
  if (music) {
    auto bgm = resolveInput(settings.BGMPath);
    if (!bgm) return fail(bgm.error());
    args.insert(args.end(), {"-stream_loop", "-1", "-i", *bgm});
  }

  const std::string frame =
      sprintf("scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2,setsar=1", W, H, W, H);
  std::string graph;
  std::string pairs;
  if (oneStream) graph = oneStreamSplit(inputs, frame);
  // Each clip's decoded sound starts at 0 and runs without gaps, as a clip's own input does.
  if (oneSound) graph += soundSplit(soundInput, sound.samples);
  for (size_t i = 0; i < n; ++i) {
    if (oneStream)
      graph += sprintf("[c%d]setpts=PTS-STARTPTS,fps=%s,format=%s[v%d];", i, F, PF, i);
    else
      graph += sprintf("[%d:v]%s,fps=%s,format=%s[v%d];", i, frame, F, PF, i);
    const std::string in = oneSound ? sprintf("[d%d]asetpts=N/SR/TB,", i) : sprintf("[%d:a]", audioInput[i]);
    // A clip's sound decodes to whole frames of its encoder, a little longer than the clip
    // (1.0027 s for a second of AAC): the join lasts each clip's longer stream, so clip after
    // clip the pictures fell behind and the rate conversion repeated a picture every dozen
    // clips. Each clip's sound but the last (whose end nothing follows) is cut to the clip's
    // length; no sound within the file's own length is lost.
    std::string cut;
    if (i + 1 < n && inputs[i].Duration > 0)
      cut = sprintf(",atrim=end_sample=%d", std::llround(inputs[i].Duration * static_cast<double>(SR)));
    graph += sprintf("%saresample=%d,aformat=sample_fmts=fltp:channel_layouts=%s%s[a%d];", in, SR, CL, cut, i);
    pairs += sprintf("[v%d][a%d]", i, i);
  }
  graph += sprintf("%sconcat=n=%d:v=1:a=1[outv][outa]", pairs, n);
  if (music) {
    int64_t vol = settings.BGMVolume < 1 ? 30 : settings.BGMVolume;
    graph += sprintf(";[%d:a]volume=%d/100,aresample=%d,aformat=sample_fmts=fltp:channel_layouts=%s[bgm]", musicInput,
                     vol, SR, CL);
    graph += ";" + musicMix(CL);
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[outv]", "-map", music ? "[aout]" : "[outa]"});
  return joinCommand{std::move(args), PF, F};
}

std::vector<std::string> pathsOf(const std::vector<MediaInfo>& inputs) {
  std::vector<std::string> paths;
  for (const auto& in : inputs) paths.push_back(in.Path);
  return paths;
}

}  // namespace

Result<void> concatByFilter(const Context& ctx, const Toolchain& tc, const std::vector<MediaInfo>& inputs,
                            const std::string& output, const JoinSettings& settings, heldJoin* held) {
  if (inputs.empty()) return fail("没有可合成的片段");
  // Rendered segments that share their picture format are read as one stream: a single
  // video decoder instead of one per clip, each of which holds its reference frames for the
  // whole join. Their sound comes from each clip on its own, as small audio decoders, or, for
  // many clips, decoded ahead into one file; either way every clip keeps exactly its samples.
  std::string list;
  decodedSound sound;
  struct fileRemover {
    const std::string& path;
    ~fileRemover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } removeList{list}, removeSound{sound.path};
  const bool oneStream = settings.RenderedSegments && oneVideoStream(inputs);
  if (oneStream) {
    const std::vector<std::string> paths = pathsOf(inputs);
    // A held run reads the list it was started with; the join removes it from here on.
    if (held && !held->list.empty() && held->listed == paths) {
      list = std::exchange(held->list, {});
    } else {
      auto written = writeConcatList(paths, settings.WorkDir);
      if (!written) return fail(written.error());
      list = *written;
    }
  }
  if (oneStream && inputs.size() > kSoundInputs) {
    auto decoded = decodeSoundAhead(ctx, tc, inputs, settings.WorkDir);
    if (!decoded) return fail(errorf("重编码拼接失败: %w", decoded.error()));
    sound = std::move(*decoded);
  }
  auto command = joinCommandOf(inputs, settings, list, sound);
  if (!command) return fail(command.error());
  auto r = encodeWithFallback(EncodeMode::Quality, [&](const Args& enc) -> Result<void> {
    Args args = command->with(enc, output);
    // The held run goes on only with exactly this command line; otherwise it ends unused.
    std::unique_ptr<HeldRun> run = held ? std::move(held->run) : nullptr;
    if (run && args != held->command) run.reset();
    ExecOutcome o = run ? run->Release() : Exec(ctx, tc, BinaryFFmpeg, args);
    if (!o.ok()) return fail(*o.error);
    return {};
  });
  if (!r) return fail(errorf("重编码拼接失败: %w", r.error()));
  return {};
}

namespace {

// A join's clips and music checked, its output named and its clips probed.
struct checkedJoin {
  std::vector<std::string> clips;  // resolved
  std::vector<MediaInfo> infos;
  JoinSettings settings;
  std::string out;
};

// With `lastLater` the last clip is still being made: only its name is checked, it is not
// probed, and the output's folder is not made yet.
Result<checkedJoin> checkJoin(const Context& ctx, const std::string& output, const ConcatOptions& opts,
                              bool lastLater) {
  if (opts.Clips.empty()) return fail("没有可合成的片段");
  checkedJoin j;
  for (size_t i = 0; i < opts.Clips.size(); ++i) {
    const bool later = lastLater && i + 1 == opts.Clips.size();
    auto r = later ? resolveLaterInput(opts.Clips[i]) : resolveInput(opts.Clips[i]);
    if (!r) return fail(r.error());
    j.clips.push_back(*r);
  }
  std::vector<std::string> inputs = j.clips;
  std::string bgm;
  if (!blank(opts.BGMPath)) {
    auto r = resolveInput(opts.BGMPath);
    if (!r) return fail(r.error());
    bgm = *r;
    inputs.push_back(bgm);
  }
  auto out = lastLater ? checkOutputPath(output, ".mp4", inputs) : prepareOutput(output, ".mp4", inputs);
  if (!out) return fail(out.error());
  j.out = *out;
  const std::vector<std::string> there(j.clips.begin(), j.clips.end() - (lastLater ? 1 : 0));
  if (!there.empty()) {
    auto infos = ProbeAll(ctx, Default(), there);
    if (!infos) return fail(errorf("探测片段失败: %w", infos.error()));
    for (const auto& info : *infos)
      if (!info.HasVideo) return fail(errorf("片段不含视频流，无法合成: %s", info.Path));
    j.infos = std::move(*infos);
  }
  j.settings = {opts.Video.FPS, opts.Video.SampleRate, opts.Video.ChannelLayout, bgm, opts.BGMVolume,
                true,           opts.WorkDir};
  return j;
}

Result<double> concatClips(const Context& ctx, const std::string& output, const ConcatOptions& opts, heldJoin* held) {
  auto j = checkJoin(ctx, output, opts, false);
  if (!j) return fail(j.error());
  const Toolchain& tc = Default();
  if (auto r = concatByFilter(ctx, tc, j->infos, j->out, j->settings, held); !r)
    return fail(errorf("合成成片失败: %w", r.error()));
  if (auto r = checkOutput(j->out); !r) return fail(r.error());
  auto info = probeOwnOutput(ctx, tc, j->out);
  return info ? info->Duration : 0.0;
}

// The join's run started held, as concatClips would start it once the last clip is there,
// with that clip assumed to come out as the one before it, or, when it is the only one, as a
// segment rendered to the join's `Video` settings comes out. Without a run when that cannot be told
// yet: as many clips as have their sound decoded first.
Result<heldJoin> startJoin(const Context& ctx, const std::string& output, const ConcatOptions& opts,
                           const std::string& pipe) {
  heldJoin held;
  if (opts.Clips.empty()) return held;
  auto j = checkJoin(ctx, output, opts, true);
  if (!j) return held;
  std::vector<MediaInfo>& infos = j->infos;
  MediaInfo assumed;
  if (infos.empty()) {
    const VideoSpec v = opts.Video.normalize();
    assumed.HasVideo = true, assumed.Width = v.Width, assumed.Height = v.Height, assumed.PixelFormat = "yuv420p";
    assumed.FrameRateRational = v.FPS;
    assumed.HasAudio = true, assumed.AudioSampleRate = v.SampleRate, assumed.AudioChannelLayout = v.ChannelLayout;
  } else {
    assumed = infos.back();
  }
  assumed.Path = j->clips.back();
  infos.push_back(std::move(assumed));
  const bool oneStream = oneVideoStream(infos);
  if (oneStream && infos.size() > kSoundInputs) return held;
  if (oneStream) {
    held.listed = pathsOf(infos);
    auto written = writeConcatList(held.listed, j->settings.WorkDir);
    if (!written) return fail(written.error());
    held.list = *written;
  }
  auto command = joinCommandOf(infos, j->settings, held.list, decodedSound{});
  if (!command) return held;
  held.command = command->with(videoEncodeArgs(EncodeMode::Quality).args, j->out);
  auto run = StartHeld(ctx, Default(), pipe, held.command);
  if (!run) {
    if (!held.list.empty()) ::unlink(held.list.c_str());
    return fail(run.error());
  }
  held.run = std::move(*run);
  return held;
}

}  // namespace

Result<double> ConcatClips(const Context& ctx, const std::string& output, const ConcatOptions& opts) {
  return concatClips(ctx, output, opts, nullptr);
}

std::unique_ptr<PendingConcat> StartConcat(const Context& ctx, const std::string& output, const ConcatOptions& opts,
                                           const std::string& pipe) {
  std::unique_ptr<PendingConcat> p(new PendingConcat());
  p->output_ = output;
  p->opts_ = opts;
  auto held = startJoin(ctx, output, opts, pipe);
  if (held) {
    p->held_ = std::move(*held);
  } else {
    static std::once_flag once;
    std::call_once(once, [&] { log::warn("[ffmpeg] 无法提前启动成片合成，改为按时启动: %v", held.error()); });
  }
  return p;
}

PendingConcat::~PendingConcat() {
  held_.run.reset();
  if (!held_.list.empty()) ::unlink(held_.list.c_str());
}

Result<double> PendingConcat::Finish(const Context& ctx) { return concatClips(ctx, output_, opts_, &held_); }

Result<VideoMergeResult> mergeWith(const Context& ctx, const Toolchain& tc, const std::vector<std::string>& inputs,
                                   const std::string& output) {
  if (inputs.size() < 2) return fail("至少需要 2 个视频文件才能合并");
  if (tc.FFmpeg.empty() || tc.FFprobe.empty()) return fail("ffmpeg/ffprobe 不可用");
  std::vector<std::string> resolved;
  for (const auto& p : inputs) {
    auto r = resolveInput(p);
    if (!r) return fail(r.error());
    resolved.push_back(*r);
  }
  std::string target = output;
  if (extOf(target).empty()) target += ".mp4";
  auto out = prepareOutput(target, "", resolved);
  if (!out) return fail(out.error());
  auto infos = ProbeAll(ctx, tc, resolved);
  if (!infos) return fail(infos.error());
  for (const auto& info : *infos)
    if (!info.HasVideo) return fail(errorf("文件不含视频流，无法参与合并: %s", info.Path));
  VideoCompatibility compat = CompareVideos(*infos);
  std::string mode = compat.Mode;
  // A name with a line break cannot go into the demuxer's list; the filter join takes it.
  bool listable = true;
  for (const auto& p : resolved)
    if (hasLineBreak(p)) listable = false;
  if (!listable) mode = "reencode";
  Result<void> joined;
  if (mode == "copy")
    joined = concatByDemuxer(ctx, tc, resolved, *out, true);
  else if (mode == "audio_encode")
    joined = concatByDemuxer(ctx, tc, resolved, *out, false);
  else
    joined = concatByFilter(ctx, tc, *infos, *out, JoinSettings{});
  if (!joined) return fail(joined.error());
  if (auto r = checkOutput(*out); !r) return fail(r.error());
  auto info = probeOwnOutput(ctx, tc, *out);
  return VideoMergeResult{*out, mode, std::move(compat), info ? info->Duration : 0.0};
}

Result<VideoMergeResult> MergeVideos(const Context& ctx, const std::vector<std::string>& inputs,
                                     const std::string& output) {
  return mergeWith(ctx, Default(), inputs, output);
}

}  // namespace corvanta::ffmpeg
