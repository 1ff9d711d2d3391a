/*
 * Builds ffmpeg command lines and filter graphs for two products, a video segment with its sound
 * and an audio bed of placed voice pieces, and runs them. For a segment, StartSegment checks the
 * options, chooses one of six sound cases and keeps the arguments in a PendingSegment, which may
 * already hold a started ffmpeg; Finish releases that run or starts a fresh one, then checks and
 * measures the file. RenderSegment does both steps in a row. The bed resolves its pieces, filters
 * each to its length and mixes them over silence, playing pieces that do not overlap from shared
 * lanes to keep the mix cheap.
 */
#include "internal/ffmpeg/render.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "internal/ffmpeg/encoder.h"
#include "internal/ffmpeg/paths.h"
#include "internal/ffmpeg/probe.h"
#include "internal/ffmpeg/runner.h"

namespace corvanta::ffmpeg {

namespace {

using Args = std::vector<std::string>;

// This source has no end of its own, so the callers put a -t in front of its -i.
std::string anullsrc(const VideoSpec& v) {
  return sprintf("anullsrc=channel_layout=%s:sample_rate=%d", v.ChannelLayout, v.SampleRate);
}

}  // namespace

VideoSpec VideoSpec::normalize() const {
  VideoSpec n = *this;
  // Clearing the lowest bit makes the size even, as yuv420p needs with its halved colour planes:
  // 1921 becomes 1920, and 1 becomes 0.
  n.Width = Width > 0 ? (Width & ~int64_t(1)) : 0;
  n.Height = Height > 0 ? (Height & ~int64_t(1)) : 0;
  // One unusable side replaces both, so 1920x0 turns into 1280x720 and not into a mixed shape.
  if (n.Width < 1 || n.Height < 1) {
    n.Width = 1280;
    n.Height = 720;
  }
  // Text that rationalValue cannot turn into a positive rate, such as "0/0", is replaced here
  // before it reaches the fps filter.
  if (n.FPS.empty() || !(rationalValue(n.FPS) > 0)) n.FPS = "30/1";
  if (n.SampleRate <= 0) n.SampleRate = 48000;
  if (n.ChannelLayout.empty()) n.ChannelLayout = "stereo";
  return n;
}

std::string VideoSpec::scaleFilter(double speed) const {
  // The timestamps are rescaled before the fps stage, which then drops or repeats frames to
  // restore the rate. At speed 2 the frames come twice as close together and about half are
  // dropped.
  std::string speedStage = speed != 1 ? "setpts=PTS/" + formatSeconds(speed) + "," : "";
  return sprintf(
      "scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2,setsar=1,%sfps=%s,format=%s",
      Width, Height, Width, Height, speedStage, FPS, "yuv420p");
}

std::string videoFilter(const VideoSpec& v, double speed, double hold) {
  std::string f = v.scaleFilter(speed);
  // Repeats the last frame for `hold` seconds, so the picture lasts as long as the sound.
  if (hold > 0) f += ",tpad=stop_mode=clone:stop_duration=" + formatSeconds(hold);
  return f;
}

// The stage carries its own trailing comma, so it can be put straight in front of the next filter;
// at speed 1 it vanishes altogether.
std::string tempoStage(double speed) {
  if (speed == 1) return {};
  // One atempo stage cannot slow down below half speed; the stage chain can.
  if (speed < 0.5) return atempoFilter(speed) + ",";
  return "atempo=" + formatSeconds(speed) + ",";
}

// Silences the original while a voice span is running and lets it through elsewhere. The span
// tests are added up: with spans 1-2 and 4-5 the sum is 1 at 1.5 s, which switches volume=0 on,
// and 0 at 3 s, where the original is heard.
std::vector<std::string> mixOriginalFilter(const std::string& voiceChain, const VideoSpec& v, double duration,
                                           const SegmentOptions& opts, int64_t origVolume) {
  std::vector<std::string> tests;
  for (const auto& s : opts.VoiceSpans)
    if (s.StartSec < s.EndSec)
      tests.push_back(sprintf("between(t,%s,%s)", formatSeconds(s.StartSec), formatSeconds(s.EndSec)));
  // Empty or reversed spans were skipped above; when none is left, the voice alone becomes the
  // output and the original is not used.
  if (tests.empty()) return {voiceChain + "[a]"};
  double speed = opts.Speed > 0 ? opts.Speed : 1;
  std::string d = formatSeconds(duration);
  // The tempo stage comes first, so the span times are read on the output's clock. Padding and
  // then trimming makes the original exactly `duration` long, and normalize=0 adds the two sounds
  // without lowering either.
  return {
      voiceChain + "[voice]",
      sprintf("[0:a]%svolume=%d/"
              "100,volume=0:enable='%s',aresample=%d,aformat=sample_fmts=fltp:channel_layouts=%s,apad,atrim=0:%s[orig]",
              tempoStage(speed), origVolume, strings::join(tests, "+"), v.SampleRate, v.ChannelLayout, d),
      sprintf("[voice][orig]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,atrim=0:%s[a]", d),
  };
}

Result<double> RenderSegment(const Context& ctx, const std::string& output, const SegmentOptions& opts) {
  auto pending = StartSegment(ctx, output, opts, SegmentStart::InTurn);
  if (!pending) return fail(pending.error());
  return (*pending)->Finish(ctx);
}

Result<std::unique_ptr<PendingSegment>> StartSegment(const Context& ctx, const std::string& output,
                                                     const SegmentOptions& opts, SegmentStart start) {
  auto src = resolveInput(opts.SourcePath);
  if (!src) return fail(src.error());
  // The negated comparison also refuses NaN, which would slip past a plain `>=` test.
  if (opts.StartSec < 0 || !(opts.StartSec < opts.EndSec))
    return fail(errorf("无效的时间区间: %.3f - %.3f", opts.StartSec, opts.EndSec));

  // L is the source length, D the wanted length, S the speed and P how long the last frame is
  // held. Ten source seconds at speed 2 play for 5 s; a target of 6 leaves P = 1. A target below 5
  // gives P = 0, and the output's -t cuts the rest.
  const double L = opts.EndSec - opts.StartSec;
  const double D = opts.TargetDurationSec > 0 ? opts.TargetDurationSec : L;
  const double S = opts.Speed > 0 ? opts.Speed : 1;
  const double P = D - L / S > 0 ? D - L / S : 0;
  const int64_t R = opts.OriginalVolume < 0 ? 100 : opts.OriginalVolume;
  // A voice volume below 1 means 100, so 0 does not mute the voice.
  const int64_t V = opts.VoiceVolume >= 1 ? opts.VoiceVolume : 100;

  const bool hasVoice = !opts.VoicePath.empty();
  std::string voice;
  std::vector<std::string> inputs{*src};
  if (hasVoice) {
    // The voice goes to ffmpeg in its checked, absolute form like every other input.
    auto r = start == SegmentStart::AheadOfVoice ? resolveLaterInput(opts.VoicePath) : resolveInput(opts.VoicePath);
    if (!r) return fail(r.error());
    voice = *r;
    inputs.push_back(voice);
  }
  auto out = prepareOutput(output, ".mp4", inputs);
  if (!out) return fail(out.error());
  const VideoSpec v = opts.Video.normalize();
  const Toolchain& tc = Default();

  bool h = false;
  // The source is probed only when its sound can matter: without a voice, or with spans around
  // which the original may be heard. Otherwise h stays false, and VoiceOnly is chosen whatever its
  // value.
  if (!hasVoice || (opts.OriginalVolume >= 0 && !opts.VoiceSpans.empty())) {
    auto info = probeResolved(ctx, tc, *src);
    // A failed probe counts as having sound, so ffmpeg decides when it opens the source; assuming
    // silence would drop real sound without notice.
    h = !info || info->HasAudio;
  }

  enum { Mixed = 1, VoiceOnly, SilentSource, Muted, Untouched, SourceSound } audioCase;
  // Without a voice, a source lacking sound is sorted out first, because Untouched and SourceSound
  // read [0:a] from it. The raw option is tested here since R has already turned a negative volume
  // into 100.
  if (hasVoice)
    audioCase = (opts.OriginalVolume >= 1 && !opts.VoiceSpans.empty() && h) ? Mixed : VoiceOnly;
  else if (!h)
    audioCase = SilentSource;
  else if (opts.OriginalVolume == 0)
    audioCase = Muted;
  else if (opts.OriginalVolume < 0)
    audioCase = Untouched;
  else
    audioCase = SourceSound;

  // Placed before -i, -ss and -t cut the input itself, so times inside the graph start at 0.
  Args head{"-hide_banner", "-y", "-ss", formatSeconds(opts.StartSec), "-t", formatSeconds(L), "-i", *src};
  if (hasVoice) {
    double vs = opts.VoiceStartSec, ve = opts.VoiceEndSec;
    // A range that does not run forward is dropped whole: 3 to 0 plays the voice file from its
    // beginning, not from 3 s.
    if (!(vs < ve)) vs = ve = 0;
    if (vs > 0) head.insert(head.end(), {"-ss", formatSeconds(vs)});
    if (ve > vs) head.insert(head.end(), {"-t", formatSeconds(ve - vs)});
    head.insert(head.end(), {"-i", voice});
  }
  // Both cases occur only without a voice, so the silence takes input 1, the number the voice has
  // otherwise.
  if (audioCase == SilentSource || audioCase == Muted)
    head.insert(head.end(), {"-f", "lavfi", "-t", formatSeconds(D), "-i", anullsrc(v)});

  std::vector<std::string> parts;  // the sound's graph
  const std::string voiceChain = sprintf("[%d:a]volume=%d/100,aresample=%d,aformat=sample_fmts=fltp:channel_layouts=%s",
                                         1, V, v.SampleRate, v.ChannelLayout);
  switch (audioCase) {
    case Mixed:
      for (auto& p : mixOriginalFilter(voiceChain, v, D, opts, R)) parts.push_back(std::move(p));
      break;
    case VoiceOnly:
      parts.push_back(voiceChain + "[a]");
      break;
    case SilentSource:
    case Muted:
      parts.push_back(sprintf("[%d:a]aresample=%d,aformat=sample_fmts=fltp:channel_layouts=%s[a]", 1, v.SampleRate,
                              v.ChannelLayout));
      break;
    case Untouched:
      parts.push_back(
          sprintf("[0:a]aresample=%d,aformat=sample_fmts=fltp:channel_layouts=%s[a]", v.SampleRate, v.ChannelLayout));
      break;
    case SourceSound:
      // Ten source seconds at speed 2 with a target of 6 give 5 s of sound and 1 s of padding,
      // matching the held last frame.
      parts.push_back(
          sprintf("[0:a]%svolume=%d/100,aresample=%d,aformat=sample_fmts=fltp:channel_layouts=%s,apad,atrim=0:%s[a]",
                  tempoStage(S), R, v.SampleRate, v.ChannelLayout, formatSeconds(D)));
      break;
  }
  head.insert(head.end(),
              {"-filter_complex", "[0:v]" + videoFilter(v, S, P) + "[v];" + strings::join(parts, ";"), "-map", "[v]"});
  head.insert(head.end(), {"-map", "[a]", "-t", formatSeconds(D)});

  std::unique_ptr<PendingSegment> p(new PendingSegment());
  p->output_ = *out;
  p->head_ = std::move(head);
  p->duration_ = D;
  // The voice may not exist yet when rendering starts ahead of it, so its name is kept for Finish
  // to check once more.
  if (start == SegmentStart::AheadOfVoice) p->laterVoice_ = voice;
  if (start != SegmentStart::InTurn) {
    // The held process has its command line fixed from here on, so its encoder arguments are
    // remembered for Finish to compare.
    p->heldEncoder_ = videoEncodeArgs(EncodeMode::Quality).args;
    if (auto held = StartHeld(ctx, tc, p->output_ + ".hold", p->encoderArgs(p->heldEncoder_)))
      p->held_ = std::move(*held);
    else {
      // Failing to start early is not an error: held_ stays empty and Finish runs ffmpeg itself.
      // The warning is logged once per process, not for each segment.
      static std::once_flag once;
      std::call_once(once, [&] { log::warn("[ffmpeg] 无法提前启动片段渲染，改为按时启动: %v", held.error()); });
    }
  }
  return p;
}

// The held run and a fresh one share everything but the encoder. ffmpeg applies options to the
// file named after them, so the output comes last.
std::vector<std::string> PendingSegment::encoderArgs(const std::vector<std::string>& enc) const {
  std::vector<std::string> args = head_;
  args.insert(args.end(), enc.begin(), enc.end());
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", output_});
  return args;
}

Result<double> PendingSegment::Finish(const Context& ctx) {
  const Toolchain& tc = Default();
  if (!laterVoice_.empty()) {
    // The held run reads the voice by the name it was given; a link put there reads elsewhere.
    auto v = resolveInput(laterVoice_);
    if (!v) return fail(errorf("渲染片段失败: %w", v.error()));
    if (*v != laterVoice_) return fail(errorf("渲染片段失败: 配音文件路径已改变: %s", laterVoice_));
  }
  auto r = encodeWithFallback(EncodeMode::Quality, [&](const Args& enc) -> Result<void> {
    // The held run goes on when it was started with the encoder still in use; otherwise
    // (the setting changed meanwhile, or the processor's retry) it ends unused.
    std::unique_ptr<HeldRun> held = std::move(held_);
    // The unused run is ended before Exec starts another, so two processes do not write the same
    // output file.
    if (held && enc != heldEncoder_) held.reset();
    ExecOutcome run = held ? held->Release() : Exec(ctx, tc, BinaryFFmpeg, encoderArgs(enc));
    if (!run.ok()) return fail(*run.error);
    return {};
  });
  if (!r) return fail(errorf("渲染片段失败: %w", r.error()));
  if (auto c = checkOutput(output_); !c) return fail(c.error());
  // Measuring is a refinement: if it fails or finds no duration, the planned one is returned and
  // the render still counts as done.
  auto info = probeOwnOutput(ctx, tc, output_);
  if (info && info->Duration > 0) return info->Duration;
  return duration_;
}

// Splits a tempo into stages between 0.5 and 2: 5 becomes 2, 2 and 1.25, while 0.2 becomes 0.5,
// 0.5 and 0.8. At most four full stages are split off, and the last takes whatever remains. A
// speed that is not positive or lies within 0.001 of 1 gives no filter.
std::string atempoFilter(double x) {
  if (x <= 0 || (x >= 0.999 && x <= 1.001)) return {};
  std::vector<std::string> stages;
  while (x > 2 && stages.size() < 4) {
    stages.push_back(sprintf("atempo=%.4f", 2.0));
    x /= 2;
  }
  while (x < 0.5 && stages.size() < 4) {
    stages.push_back(sprintf("atempo=%.4f", 0.5));
    x *= 2;
  }
  stages.push_back(sprintf("atempo=%.4f", x));
  return strings::join(stages, ",");
}

namespace {

// Where ffmpeg's delay filter starts a piece delayed by `ms` milliseconds: it reads the text
// as a single-precision number and works the sample count out in single precision.
int64_t delaySamples(int64_t ms, int64_t sampleRate) {
  // A float has 24 significant bits, so large products are rounded: 12345 ms at 44100 Hz is held
  // as 544,414,528 and not 544,414,500. Exact arithmetic here could disagree with the filter about
  // the starting sample.
  const float product = static_cast<float>(ms) * static_cast<float>(sampleRate);
  return static_cast<int64_t>(product / 1000.0f);
}

// The pieces of the bed in lanes: each lane plays its pieces one after another, each piece
// ending well before the next one starts. Empty when the pieces need more than two lanes (at
// most two voices then sound at once, and a sum of two is the same in any order, so the
// lanes mix to exactly the samples of one input per piece).
std::vector<std::vector<size_t>> voiceLanes(const std::vector<VoiceBedSegment>& segs, int64_t sampleRate,
                                            std::vector<int64_t>& starts) {
  // Indexed by piece, not by sorted position. If the function gives up early the list is
  // incomplete, but the empty result means it is not read.
  starts.clear();
  std::vector<size_t> order;
  for (size_t k = 0; k < segs.size(); ++k) {
    // A piece of no length is not cut to one, so its end is unknown.
    if (!(segs[k].DurationSec > 0)) return {};
    // Truncated just as renderVoiceBed does for adelay, so the start planned here is the one the
    // filter is given.
    const auto ms = static_cast<int64_t>(segs[k].StartSec * 1000);
    starts.push_back(ms > 0 ? delaySamples(ms, sampleRate) : 0);
    order.push_back(k);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return starts[a] < starts[b]; });
  // A piece is cut to its length before it is resampled; a tenth of a second more keeps the
  // resampler's last samples clear of the next piece.
  const int64_t margin = sampleRate / 10;
  std::vector<std::vector<size_t>> lanes;
  std::vector<int64_t> laneEnd;
  for (size_t k : order) {
    const auto length = static_cast<int64_t>(std::ceil(segs[k].DurationSec * static_cast<double>(sampleRate)));
    // Takes the first lane that is free. At 48000 Hz, pieces at 0-2 s, 1-3 s and 2.5-4 s: the
    // first holds lane 0 until 96000 + 4800 = 100800, the second must open lane 1, and the third,
    // starting at 120000, fits lane 0 again. A fourth at 2.6 s would find both lanes busy and need
    // a third, so the plan is given up.
    size_t lane = 0;
    while (lane < lanes.size() && laneEnd[lane] > starts[k]) ++lane;
    if (lane == 2) return {};
    if (lane == lanes.size()) lanes.emplace_back(), laneEnd.push_back(0);
    lanes[lane].push_back(k);
    laneEnd[lane] = starts[k] + length + margin;
  }
  return lanes;
}

}  // namespace

Result<std::string> RenderVoiceBed(const Context& ctx, const std::string& output, const VoiceBedOptions& opts) {
  return renderVoiceBed(ctx, output, opts, true);
}

Result<std::string> renderVoiceBed(const Context& ctx, const std::string& output, const VoiceBedOptions& opts,
                                   bool lanes) {
  if (opts.Segments.empty()) return fail("配音床没有片段");
  if (opts.TotalSec <= 0) return fail("配音床总时长无效");
  const VideoSpec v = opts.Video.normalize();
  Args args{"-hide_banner", "-y"};
  for (const auto& seg : opts.Segments) {
    auto in = resolveInput(seg.Path);
    if (!in) return fail(in.error());
    if (seg.SourceStartSec > 0) args.insert(args.end(), {"-ss", formatSeconds(seg.SourceStartSec)});
    // An end that is not past the start sets no limit, and the piece is read to the end of its
    // file.
    if (seg.SourceEndSec > seg.SourceStartSec)
      args.insert(args.end(), {"-t", formatSeconds(seg.SourceEndSec - seg.SourceStartSec)});
    args.insert(args.end(), {"-i", *in});
  }
  const size_t n = opts.Segments.size();
  // Added after the n pieces, so the silence is input n. It lasts the whole bed, which keeps the
  // mix going when the last voice ends early.
  args.insert(args.end(), {"-f", "lavfi", "-t", formatSeconds(opts.TotalSec), "-i", anullsrc(v)});

  // Every piece padded with silence from the start of the bed costs the mix the whole span
  // before it, which grows with the square of the number of pieces. Pieces that follow one
  // another play from one lane instead, each padded only up to the next one's start.
  std::vector<int64_t> starts;
  std::vector<std::vector<size_t>> laned;
  if (lanes) laned = voiceLanes(opts.Segments, v.SampleRate, starts);
  // As many lanes as pieces would save nothing, so the plain mix is used, for instance with a
  // single piece.
  if (laned.size() >= n) laned.clear();
  std::vector<size_t> laneOf(n), placeInLane(n);
  // Turns the lanes around for lookup by piece: {{0, 2}, {1}} gives lanes 0, 1, 0 and places 0, 0,
  // 1.
  for (size_t l = 0; l < laned.size(); ++l)
    for (size_t j = 0; j < laned[l].size(); ++j) laneOf[laned[l][j]] = l, placeInLane[laned[l][j]] = j;

  std::vector<std::string> parts;
  std::string labels;
  for (size_t k = 0; k < n; ++k) {
    const auto& seg = opts.Segments[k];
    std::vector<std::string> chain;
    // The tempo change comes before the trims, so DurationSec is measured in output time.
    if (std::string t = atempoFilter(seg.Speed); !t.empty()) chain.push_back(t);
    chain.push_back(sprintf("volume=%d/100", seg.Volume < 1 ? int64_t(100) : seg.Volume));
    chain.push_back("atrim=0:" + formatSeconds(seg.DurationSec));
    // Padding followed by a second trim gives the exact length: with DurationSec 2, a piece of 1.2
    // s gains 0.8 s of silence.
    chain.push_back("apad");
    chain.push_back("atrim=0:" + formatSeconds(seg.DurationSec));
    chain.push_back(sprintf("aresample=%d", v.SampleRate));
    chain.push_back("aformat=sample_fmts=fltp:channel_layouts=" + v.ChannelLayout);
    // Only the first piece of a lane is delayed; those after it are placed by the padding of the
    // piece before them.
    const bool first = laned.empty() || placeInLane[k] == 0;
    if (auto ms = static_cast<int64_t>(seg.StartSec * 1000); ms > 0 && first)
      chain.push_back(sprintf("adelay=%d|%d", ms, ms));
    if (!laned.empty() && placeInLane[k] + 1 < laned[laneOf[k]].size()) {
      const size_t after = laned[laneOf[k]][placeInLane[k] + 1];
      // The first piece already contains its delay, so it is padded to the next start itself; a
      // later one only fills the distance between starts. With starts 48000, 144000 and 240000 the
      // lengths are 144000 and 96000.
      chain.push_back(sprintf("apad=whole_len=%d", starts[after] - (first ? 0 : starts[k])));
    }
    // Timestamps are rebuilt from the sample count, so each piece starts at 0 for the concat or
    // mix that follows.
    chain.push_back("asetpts=N/SR/TB");
    std::string label = sprintf("s%d", k);
    parts.push_back(sprintf("[%d:a]%s[%s]", k, strings::join(chain, ","), label));
    if (laned.empty()) labels += "[" + label + "]";
  }
  for (size_t l = 0; l < laned.size(); ++l) {
    // A lane of one piece needs no concat, so its own label goes straight to the mix.
    if (laned[l].size() == 1) {
      labels += sprintf("[s%d]", laned[l][0]);
      continue;
    }
    std::string lane;
    for (size_t k : laned[l]) lane += sprintf("[s%d]", k);
    parts.push_back(sprintf("%sconcat=n=%d:v=0:a=1[l%d]", lane, laned[l].size(), l));
    labels += sprintf("[l%d]", l);
  }
  parts.push_back(sprintf("[%d:a]aresample=%d,aformat=sample_fmts=fltp:channel_layouts=%s[base]", n, v.SampleRate,
                          v.ChannelLayout));
  labels += "[base]";
  // The count must equal the number of labels collected: one for each lane or piece, plus the
  // silent base.
  const size_t mixed = laned.empty() ? n : laned.size();
  parts.push_back(sprintf("%samix=inputs=%d:duration=longest:dropout_transition=0:normalize=0,atrim=0:%s[out]", labels,
                          mixed + 1, formatSeconds(opts.TotalSec)));
  args.insert(args.end(),
              {"-filter_complex", strings::join(parts, ";"), "-map", "[out]", "-c:a", "aac", "-b:a", "128k", output});

  ExecOutcome run = Exec(ctx, Default(), BinaryFFmpeg, args);
  if (!run.ok()) return fail(errorf("生成配音床失败: %w", *run.error));
  return output;
}

}  // namespace corvanta::ffmpeg
