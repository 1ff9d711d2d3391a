// Whole-process timing of a clip export: the voice bed, every segment and the final join
// rendered through the media functions, against the same voice bed and segment command
// lines written out by hand and the join a user would write (the clips through the concat
// demuxer, the music mixed under), run directly. The two are interleaved over several
// repetitions; the medians are printed and, last, `ratio: <ours / hand-written, wall>`.
//
//   ffmpeg_export_bench [--segments 60] [--reps 3] [--seconds 1] [--size 1280x720] [--keep]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using namespace corvanta;
using Args = std::vector<std::string>;

namespace {

// Both exports read the same Settings, so they work on the same segment count, lengths and frame
// size. The defaults give 60 segments of 1 s, a final video of 60 s.
struct Settings {
  int segments = 60;
  int reps = 3;
  double seconds = 1;
  int width = 1280, height = 720;
  bool keep = false;
};

// Absolute paths of the generated inputs. Both sides and all repetitions share them, so they are
// made once, before the timing.
struct Media {
  std::string source, voice, music;
};

// Set in main before the first run(), which reads it for each command.
std::string ffmpegProgram;

// Runs ffmpeg to its end and exits the process on failure, so callers need no check and a failed
// command cannot enter the timings. The exit also skips the removal of the work directory at the
// end of main.
void run(const Args& args) {
  process::Options o;
  o.program = ffmpegProgram;
  o.args = args;
  auto out = process::run(o);
  if (out.error) {
    std::fprintf(stderr, "ffmpeg failed: %s\n%s\n", out.error->message().c_str(), out.result.err.c_str());
    std::exit(1);
  }
}

// Times go to ffmpeg as seconds with three decimals: 0.6 becomes "0.600".
std::string s3(double v) { return sprintf("%.3f", v); }

// Wall seconds of the three phases of an export, to show where a difference lies.
struct Phases {
  double bed = 0, segments = 0, join = 0;
};

class Stopwatch {
 public:
  // Seconds since the last lap (or the start).
  double lap() {
    // A single clock reading both ends this lap and starts the next, so consecutive laps leave no
    // time uncounted between them.
    auto now = std::chrono::steady_clock::now();
    double d = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return d;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The voice pieces: one per segment, inside it.
double pieceStart(const Settings& s, int i) { return i * s.seconds + 0.1 * s.seconds; }
// With pieceStart this puts each piece at 0.1 to 0.7 of its segment: for 1 s segments, piece 2
// runs from 2.1 to 2.7 s. The voice spans of both exports repeat these fractions and must change
// with them.
double pieceLength(const Settings& s) { return 0.6 * s.seconds; }

// ---------------------------------------------------------------------------------------
// The export through the media functions.

Phases exportOurs(const Settings& s, const Media& m, const fs::path& dir) {
  Phases ph;
  Stopwatch sw;
  // exportByHand spells out the same size, rate, sample rate and layout in its filter strings. A
  // change here must be made there too, or the two sides do different work.
  const ffmpeg::VideoSpec video{s.width, s.height, "30/1", 48000, "stereo"};
  ffmpeg::VoiceBedOptions bed;
  bed.TotalSec = s.segments * s.seconds;
  bed.Video = video;
  for (int i = 0; i < s.segments; ++i)
    bed.Segments.push_back({m.voice, pieceStart(s, i), pieceLength(s), 0, 0, 1, 100});
  const std::string bedPath = (dir / "voice_bed.m4a").string();
  // The bed has to exist before the segment loop, as each segment cuts its slice out of this file.
  if (auto r = ffmpeg::RenderVoiceBed({}, bedPath, bed); !r) {
    std::fprintf(stderr, "voice bed: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  ph.bed = sw.lap();
  std::vector<std::string> clips;
  for (int i = 0; i < s.segments; ++i) {
    ffmpeg::SegmentOptions o;
    o.SourcePath = m.source;
    // The source and the bed share one timeline, so segment i takes the same range from both: for
    // i = 2 and 1 s segments, 2 to 3 s.
    o.StartSec = i * s.seconds, o.EndSec = (i + 1) * s.seconds;
    o.VoicePath = bedPath, o.VoiceStartSec = i * s.seconds, o.VoiceEndSec = (i + 1) * s.seconds;
    o.VoiceVolume = 100;
    // Counted from the start of the segment, not of the export: the 0.1 offset of the piece plus
    // its 0.6 length gives the end at 0.7.
    o.VoiceSpans = {{0.1 * s.seconds, 0.7 * s.seconds}};
    o.OriginalVolume = i % 2 == 0 ? 30 : -1;  // original sound under the voice, or the voice alone
    // The source range and the target are equally long, so the hand-written commands need no
    // retiming filter to match.
    o.Speed = 1, o.TargetDurationSec = s.seconds;
    o.Video = video;
    std::string out = (dir / sprintf("seg_%03d.mp4", i)).string();
    if (auto r = ffmpeg::RenderSegment({}, out, o); !r) {
      std::fprintf(stderr, "segment %d: %s\n", i, r.error().message().c_str());
      std::exit(1);
    }
    // The join plays the clips in this order, so it must stay the order of the segments.
    clips.push_back(out);
  }
  ph.segments = sw.lap();
  // The 20 corresponds to volume=20/100 in the hand-written join.
  ffmpeg::ConcatOptions c{clips, video, m.music, 20, dir.string()};
  if (auto r = ffmpeg::ConcatClips({}, (dir / "final.mp4").string(), c); !r) {
    std::fprintf(stderr, "join: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  ph.join = sw.lap();
  return ph;
}

// ---------------------------------------------------------------------------------------
// The same command lines, written out by hand.

Phases exportByHand(const Settings& s, const Media& m, const fs::path& dir) {
  Phases ph;
  Stopwatch sw;
  const std::string W = std::to_string(s.width), H = std::to_string(s.height);
  // Ends the audio chains of the bed and the segments, after aresample=48000, so the inputs of
  // each amix there arrive in one sample format and layout.
  const std::string fmt = "aformat=sample_fmts=fltp:channel_layouts=stereo";
  const std::string bedPath = (dir / "voice_bed.m4a").string();
  {
    Args a{"-hide_banner", "-y"};
    // The voice file is opened once per segment, so that input number i is segment i and the
    // silence added next gets the number s.segments, which the graph below relies on.
    for (int i = 0; i < s.segments; ++i) a.insert(a.end(), {"-i", m.voice});
    // Silence as long as the whole export. It carries the bed past the last piece, which with the
    // defaults ends at 59.7 s of 60. The -t is needed because anullsrc has no end of its own.
    a.insert(a.end(), {"-f", "lavfi", "-t", s3(s.segments * s.seconds), "-i",
                       "anullsrc=channel_layout=stereo:sample_rate=48000"});
    std::string graph, labels;
    for (int i = 0; i < s.segments; ++i) {
      // adelay takes milliseconds, one value per channel: the first piece of a 1 s segment starts
      // at 0.1 s and gets "100|100". The cast drops any fraction of a millisecond.
      long ms = static_cast<long>(pieceStart(s, i) * 1000);
      std::string len = s3(pieceLength(s));
      // The first atrim cuts a long voice; apad and the second atrim fill a short one with
      // silence. With 5 s segments the length is 3.000, so the 2 s voice gets 1 s of silence.
      // asetpts then counts timestamps from the samples, the delay's silence included, so the
      // piece keeps its place.
      graph += "[" + std::to_string(i) + ":a]volume=100/100,atrim=0:" + len + ",apad,atrim=0:" + len +
               ",aresample=48000," + fmt + (ms > 0 ? ",adelay=" + std::to_string(ms) + "|" + std::to_string(ms) : "") +
               ",asetpts=N/SR/TB[s" + std::to_string(i) + "];";
      labels += "[s" + std::to_string(i) + "]";
    }
    graph += "[" + std::to_string(s.segments) + ":a]aresample=48000," + fmt + "[base];";
    // The inputs are all the pieces plus the silent base, 61 for 60 segments. normalize=0 keeps
    // each piece at its own level instead of scaling it down by the number of inputs.
    graph += labels + "[base]amix=inputs=" + std::to_string(s.segments + 1) +
             ":duration=longest:dropout_transition=0:normalize=0,atrim=0:" + s3(s.segments * s.seconds) + "[out]";
    a.insert(a.end(), {"-filter_complex", graph, "-map", "[out]", "-c:a", "aac", "-b:a", "128k", bedPath});
    run(a);
  }
  ph.bed = sw.lap();
  // Fits the picture inside the frame with its proportions kept and centres it on padding. The
  // generated source already has the frame's size, so here neither changes the picture.
  const std::string picture = "[0:v]scale=" + W + ":" + H + ":force_original_aspect_ratio=decrease,pad=" + W + ":" + H +
                              ":(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30/1,format=yuv420p[v]";
  const std::string voice = "[1:a]volume=100/100,aresample=48000," + fmt;
  std::vector<std::string> clips;
  for (int i = 0; i < s.segments; ++i) {
    std::string out = (dir / sprintf("seg_%03d.mp4", i)).string();
    std::string d = s3(s.seconds);
    // Placed before -i, -ss and -t seek and limit the input itself, so only this segment's part of
    // the source is read.
    Args a{"-hide_banner", "-y", "-ss", s3(i * s.seconds), "-t", d, "-i", m.source};
    // The first segment reads the bed from its start and needs no seek.
    if (i > 0) a.insert(a.end(), {"-ss", s3(i * s.seconds)});
    a.insert(a.end(), {"-t", d, "-i", bedPath});
    std::string graph = picture + ";";
    // Even segments mirror OriginalVolume 30: the original sound at 30/100, silenced while the
    // voice speaks, then mixed with it. The quotes keep the commas inside between() from ending
    // the filter.
    if (i % 2 == 0) {
      graph += voice + "[voice];[0:a]volume=30/100,volume=0:enable='between(t," + s3(0.1 * s.seconds) + "," +
               s3(0.7 * s.seconds) + ")',aresample=48000," + fmt + ",apad,atrim=0:" + d +
               "[orig];[voice][orig]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,atrim=0:" + d +
               "[a]";
    } else {
      // Odd segments mirror OriginalVolume -1: the voice is the only sound, and the source's audio
      // is left out of the graph.
      graph += voice + "[a]";
    }
    a.insert(a.end(),
             {"-filter_complex", graph,        "-map", "[v]", "-map",     "[a]",     "-t",   d,     "-c:v", "libx264",
              "-preset",         "slow",       "-crf", "18",  "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k",
              "-movflags",       "+faststart", out});
    run(a);
    clips.push_back(out);
  }
  ph.segments = sw.lap();
  // The join a user writes: the clips through the concat demuxer, the music mixed under.
  const std::string list = (dir / "list.txt").string();
  {
    std::string text;
    for (const auto& c : clips) text += "file '" + c + "'\n";
    FILE* f = std::fopen(list.c_str(), "w");
    // fclose is checked as well, since buffered text may reach the disk only there. The list must
    // be complete before ffmpeg opens it.
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", list.c_str());
      std::exit(1);
    }
  }
  // The concat demuxer refuses absolute paths without -safe 0. -stream_loop -1 repeats the 5 s
  // music without end, and duration=first in the mix stops it with the clips.
  Args a{"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", list, "-stream_loop", "-1", "-i", m.music};
  a.insert(a.end(), {"-filter_complex",
                     "[1:a]volume=20/100[m];[0:a][m]amix=inputs=2:duration=first:dropout_transition=0[a]",
                     "-map",
                     "0:v",
                     "-map",
                     "[a]",
                     "-c:v",
                     "libx264",
                     "-preset",
                     "slow",
                     "-crf",
                     "18",
                     "-pix_fmt",
                     "yuv420p",
                     "-r",
                     "30/1",
                     "-c:a",
                     "aac",
                     "-b:a",
                     "128k",
                     "-movflags",
                     "+faststart",
                     (dir / "final.mp4").string()});
  run(a);
  ph.join = sw.lap();
  return ph;
}

// Takes a copy, so sorting leaves the caller's order alone. {3, 1, 2} gives 2 and {1, 2, 3, 4}
// gives 2.5. Needs at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU seconds (user and system) of the children reaped so far: far less sensitive than
// wall time to other work on the machine.
double childCPU() {
  struct rusage ru {};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  // The total only grows over the life of the process, so callers subtract two readings.
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Gives -1 when the probe fails; the report then shows that as the length and the run goes on.
double durationOf(const std::string& path) {
  auto m = ffmpeg::Probe({}, ffmpeg::Default(), path);
  return m ? m->Duration : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets progress appear line by line even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Holds i by reference, so taking a value also moves the loop past it.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--segments")
      s.segments = std::stoi(next());
    else if (a == "--reps")
      s.reps = std::stoi(next());
    else if (a == "--seconds")
      s.seconds = std::stod(next());
    else if (a == "--size") {
      // "1280x720" has its x at index 4: the width is read from "1280" and the height from "720".
      std::string v = next();
      s.width = std::stoi(v.substr(0, v.find('x')));
      s.height = std::stoi(v.substr(v.find('x') + 1));
    } else if (a == "--keep")
      s.keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--segments N] [--reps N] [--seconds S] [--size WxH] [--keep]\n", argv[0]);
      return 2;
    }
  }
  ffmpegProgram = ffmpeg::Default().FFmpeg;
  if (ffmpegProgram.empty() || ffmpeg::Default().FFprobe.empty()) {
    std::fprintf(stderr, "ffmpeg and ffprobe must be on PATH\n");
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "corvanta-export-bench-XXXXXX").string();
  // mkdtemp writes the generated name over the X's in place, so tmpl holds the real path only
  // after this call, and canonical below needs the directory to exist.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path work = fs::canonical(tmpl);
  fs::current_path(work);

  const double total = s.segments * s.seconds;
  Media m{(work / "source.mp4").string(), (work / "voice.m4a").string(), (work / "music.m4a").string()};
  std::printf("preparing %d segments of %.3f s at %dx%d in %s\n", s.segments, s.seconds, s.width, s.height,
              work.c_str());
  // Picture and sound are one second longer than the segments need, 61 s for the defaults, so the
  // last segment does not run out of source.
  run({"-hide_banner", "-v",
       "error",        "-y",
       "-f",           "lavfi",
       "-i",           sprintf("testsrc2=size=%dx%d:rate=30:duration=%.3f", s.width, s.height, total + 1),
       "-f",           "lavfi",
       "-i",           sprintf("sine=frequency=300:sample_rate=48000:duration=%.3f", total + 1),
       "-c:v",         "libx264",
       "-preset",      "ultrafast",
       "-pix_fmt",     "yuv420p",
       "-c:a",         "aac",
       "-ac",          "2",
       m.source});
  // At 44100 Hz, unlike the 48000 Hz of the exports, so both sides have to resample the voice.
  run({"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=700:sample_rate=44100:duration=2",
       "-c:a", "aac", m.voice});
  run({"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=200:sample_rate=44100:duration=5",
       "-c:a", "aac", m.music});

  std::vector<double> ours, hand, oursCPU, handCPU, paired;
  std::vector<Phases> oursPhases, handPhases;
  for (int rep = 0; rep < s.reps; ++rep) {
    for (int k = 0; k < 2; ++k) {
      // Repetition 0 runs ours and then the hand-written side, repetition 1 the reverse.
      bool oursNow = (rep + k) % 2 == 0;  // alternate which goes first
      fs::path dir = work / sprintf("rep%d_%s", rep, oursNow ? "ours" : "hand");
      fs::create_directory(dir);
      double cpu0 = childCPU();
      auto t0 = std::chrono::steady_clock::now();
      Phases ph = oursNow ? exportOurs(s, m, dir) : exportByHand(s, m, dir);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Read before durationOf, so the check of the final video counts in neither the wall nor the
      // CPU figure.
      double cpu = childCPU() - cpu0;
      double d = durationOf((dir / "final.mp4").string());
      std::printf(
          "rep %d %-12s %8.3f s wall, %8.3f s child CPU (final video %.3f s; bed %.3f, segments %.3f, "
          "join %.3f s)\n",
          rep + 1, oursNow ? "ours" : "hand-written", secs, cpu, d, ph.bed, ph.segments, ph.join);
      std::fflush(stdout);
      (oursNow ? ours : hand).push_back(secs);
      (oursNow ? oursCPU : handCPU).push_back(cpu);
      (oursNow ? oursPhases : handPhases).push_back(ph);
      if (!s.keep) fs::remove_all(dir);
    }
    // Each side has added exactly one time in this repetition, so the last entries belong together
    // whichever ran first.
    paired.push_back(ours.back() / hand.back());
  }

  // What one ffprobe run costs here, run directly (Probe would answer from memory): the
  // part of our overhead that the media rules ask for. Each new clip and the final video
  // are probed; the source and the clips again in the join are known by then.
  std::vector<double> probes;
  for (int i = 0; i < 5; ++i) {
    process::Options o;
    o.program = ffmpeg::Default().FFprobe;
    o.args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", m.source};
    auto t0 = std::chrono::steady_clock::now();
    auto out = process::run(o);
    probes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (out.error) std::fprintf(stderr, "ffprobe failed: %s\n", out.error->message().c_str());
  }
  // One probe for each new clip and one for the final video: 61 with the defaults.
  const int probeRuns = s.segments + 1;

  double mo = median(ours), mh = median(hand);
  std::printf("median ours:         %.3f s wall, %.3f s child CPU\n", mo, median(oursCPU));
  std::printf("median hand-written: %.3f s wall, %.3f s child CPU\n", mh, median(handCPU));
  std::printf("ratio ours / hand-written (medians): %.4f wall, %.4f child CPU\n", mo / mh,
              median(oursCPU) / median(handCPU));
  std::printf("median of the per-repetition wall ratios: %.4f\n", median(paired));
  // The member pointer picks the phase, so one lambda serves all three.
  auto phase = [](const std::vector<Phases>& v, double Phases::*f) {
    std::vector<double> x;
    for (const auto& p : v) x.push_back(p.*f);
    return median(x);
  };
  std::printf("median phases, ours / hand-written: bed %.3f / %.3f s, segments %.3f / %.3f s, join %.3f / %.3f s\n",
              phase(oursPhases, &Phases::bed), phase(handPhases, &Phases::bed), phase(oursPhases, &Phases::segments),
              phase(handPhases, &Phases::segments), phase(oursPhases, &Phases::join), phase(handPhases, &Phases::join));
  std::printf("ffprobe runs in one export of ours: %d (one more in the first, for the source), about %.1f ms each\n",
              probeRuns, median(probes) * 1000);
  std::printf("ratio: %.4f\n", mo / mh);
  if (!s.keep) fs::remove_all(work);
  return 0;
}
