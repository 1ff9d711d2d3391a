// Whole-step cost of a clip export, against what a user would run by hand. The export step
// of the clip pipeline renders a narrated project (voice bed, every clip, the join under
// looping music, the manifest) in a child process of its own; the other side is the
// plainest shell script that gives the same video: one ffmpeg run per clip (cut, voice
// piece laid in, encoded as the step encodes) and one join through the concat demuxer under
// the same music. The two alternate over several repetitions in this process; each side's
// wall time, CPU time (its whole process tree) and peak memory are measured: the largest
// single process (the tree's maximum resident size, as wait4 reports it) and the sum of
// the tree's resident memory sampled from /proc every 50 ms. Our wall time runs from the
// moment the step is called: in the program the step runs inside a process that is already
// up, so the child's own start (loading, configuration) is shown apart, as "start-up", and
// left out of the ratio (its CPU time and memory stay in). Prints the medians, the fastest
// repetition of each side and the CPU time the hypervisor took meanwhile (a virtual machine's
// wall times swing with it) and, last, `ratio: <ours / by hand, wall>` with the CPU and
// memory ratios beside it.
//
// With --replay a third side runs the step's own ffmpeg command lines, recorded once from
// a run through a logging wrapper and replayed from a shell script: the step's overhead
// over its own tools.
//
// Measured at 1, 10 and 100 clips one count after another (or only at --segments N), each
// count with the frames its plan asks for and the frames each side's video holds; the last
// line is the wall ratio at the first count.
//
//   clip_export_bench [--segments N] [--reps 3] [--seconds 1] [--size 640x360] [--replay]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "internal/clip/road.h"
#include "internal/clip/service.h"
#include "internal/clipmanifest/manifest.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using namespace corvanta;

namespace {

struct Settings {
  int segments = 60;
  std::vector<int> scales;  // the clip counts measured, one after another
  int reps = 3;
  double seconds = 1;
  int width = 640, height = 360;
  bool replay = false;
};

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void ffmpegRun(const std::vector<std::string>& args) {
  process::Options o;
  o.program = ffmpeg::Default().FFmpeg;
  o.args = args;
  auto out = process::run(o);
  if (out.error) die("ffmpeg failed: " + out.error->message() + "\n" + out.result.err);
}

class quietReporter : public clip::reporter {
 public:
  Result<void> Report(int64_t, const std::string&, int, const std::string&) override { return {}; }
  Result<void> ReportSuccess(int64_t, const std::string& p, int64_t) override {
    path = p;
    return {};
  }
  std::string path;
};

// The voice piece of every clip: 0.1 of the clip in, 0.6 of it long.
double voiceIn(const Settings& s) { return 0.1 * s.seconds; }
double voiceLength(const Settings& s) { return 0.6 * s.seconds; }

// The narrated project: one main clip per segment, a voice inside each, music under all.
clip::Project makeProject(const Settings& s, const fs::path& media) {
  using namespace clip;
  Project p;
  p.schema = kProjectSchema, p.version = kProjectVersion, p.timebase = kTimebase, p.id = "proj_1";
  p.task = {1, "bench", "commentary", "", "auto"};
  p.canvas = {s.width, s.height, "30/1", 48000, "stereo", "#000000"};
  p.assets.push_back({"mat_1", "video", "material", 1, (media / "source.mp4").string(),
                      secToUs(s.segments * s.seconds + 1), s.width, s.height, "30/1", true, 48000, 2, std::nullopt});
  p.assets.push_back(
      {"voice", "audio", "file", 0, (media / "voice.m4a").string(), secToUs(2), 0, 0, "", false, 0, 0, std::nullopt});
  p.assets.push_back(
      {"bgm_1", "audio", "file", 0, (media / "music.m4a").string(), 0, 0, 0, "", false, 0, 0, std::nullopt});
  ProjectTrack sub{"track_subtitle", "subtitle", "subtitle", "字幕", true, false, defaultSubtitleStyle(), {}};
  ProjectTrack main{"track_video_main", "video", "main", "主视频", true, false, std::nullopt, {}};
  ProjectTrack voice{"track_voice", "audio", "voice", "配音", true, false, std::nullopt, {}};
  ProjectTrack bgm{"track_bgm", "audio", "bgm", "背景音乐", true, false, std::nullopt, {}};
  for (int i = 0; i < s.segments; ++i) {
    ProjectClip c;
    c.id = sprintf("shot_%d", i + 1), c.assetId = "mat_1", c.materialId = 1, c.scriptIndex = i + 1;
    c.timelineStart = secToUs(i * s.seconds), c.timelineDuration = secToUs(s.seconds);
    c.sourceIn = c.timelineStart, c.sourceOut = c.timelineStart + c.timelineDuration, c.speed = 1;
    c.audio = ProjectAudio{false, 0, 0, 0, false};
    c.text = sprintf("第 %d 段", i + 1);
    main.clips.push_back(c);
    ProjectClip v;
    v.id = sprintf("voice_%d", i + 1), v.assetId = "voice", v.scriptIndex = i + 1;
    v.timelineStart = secToUs(i * s.seconds + voiceIn(s)), v.timelineDuration = secToUs(voiceLength(s));
    v.sourceOut = v.timelineDuration, v.speed = 1;
    v.audio = ProjectAudio{true, 100, 0, 0, false};
    voice.clips.push_back(v);
  }
  ProjectClip m;
  m.id = "bgm_1", m.assetId = "bgm_1", m.speed = 1, m.audio = ProjectAudio{true, 20, 0, 0, true};
  bgm.clips.push_back(m);
  p.duration = secToUs(s.segments * s.seconds);
  p.tracks = {sub, {"track_overlay", "overlay", "overlay", "叠加层", true, false, std::nullopt, {}}, main, voice, bgm};
  return p;
}

// Runs the export step once; the output video's path.
std::string exportOnce(const clip::Project& project) {
  auto rep = std::make_shared<quietReporter>();
  clip::deps d;
  d.reporter = rep;
  d.loadProject = [&](int64_t) { return Result<clip::Project>(project); };
  if (auto r = clip::RunExport(Context::background(), 1, d); !r) die("export: " + r.error().message());
  return rep->path;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void setUpConfig(const fs::path& work) {
  if (auto r = config::Init(); !r) die("config: " + r.error().message());
  auto ok = config::Update([&](config::Config& c) {
    c.Storage.MediaTempDir = (work / "tmp").string();
    c.Storage.OutputDir = (work / "out").string();
  });
  if (!ok) die("config update failed");
}

// The plainest pipeline that gives the same video: every clip cut from the source with its
// voice piece laid in, encoded as the step encodes; then one join through the concat
// demuxer, the looping music mixed under it at the project's volume. The mix pairs the two
// sounds sample by sample (amerge, then pan at amix's level for two inputs): amix with
// duration=first ends the sound where this ffmpeg happens to have read the first input to
// its end, a quarter of a second into a one-clip video, which would leave the script less
// sound to encode than the video it stands against.
std::string handScript(const Settings& s, const fs::path& work, const std::string& output) {
  const std::string ff = quote(ffmpeg::Default().FFmpeg) + " -hide_banner -v error -nostdin -y";
  const std::string dir = (work / "hand").string();
  const std::string d = sprintf("%.3f", s.seconds);
  const long delayMs = static_cast<long>(voiceIn(s) * 1000);
  std::string sh = "#!/bin/sh\nset -e\nmkdir -p " + quote(dir) + "\n: > " + quote(dir + "/list.txt") + "\n";
  for (int i = 0; i < s.segments; ++i) {
    std::string seg = sprintf("%s/seg_%04d.mp4", dir, i + 1);
    sh += sprintf(
        "%s -ss %.3f -t %s -i %s -t %.3f -i %s -filter_complex '[1:a]adelay=%d|%d,apad[a]' -map 0:v -map '[a]' -t %s "
        "-c:v libx264 -preset slow -crf 18 -pix_fmt yuv420p -c:a aac -b:a 128k -ar 48000 -ac 2 %s\n",
        ff, i * s.seconds, d, quote((work / "media/source.mp4").string()), voiceLength(s),
        quote((work / "media/voice.m4a").string()), delayMs, delayMs, d, quote(seg));
    sh += "echo " + quote("file '" + seg + "'") + " >> " + quote(dir + "/list.txt") + "\n";
  }
  sh += sprintf(
      "%s -f concat -safe 0 -i %s -stream_loop -1 -i %s -filter_complex "
      "'[1:a]volume=20/100[m];[0:a][m]amerge=inputs=2,pan=stereo|c0=0.5*c0+0.5*c2|c1=0.5*c1+0.5*c3[a]' -map 0:v "
      "-map '[a]' "
      "-c:v libx264 -preset slow -crf 18 -pix_fmt yuv420p -r 30/1 -c:a aac -b:a 128k -movflags +faststart %s\n",
      ff, quote(dir + "/list.txt"), quote((work / "media/music.m4a").string()), quote(output));
  sh += "rm -rf " + quote(dir) + "\n";
  return sh;
}

// Resident memory (bytes) of `root` and every process below it, summed.
long long treeResident(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[std::stoi(name)] = ppid;
  }
  static const long page = ::sysconf(_SC_PAGESIZE);
  long long total = 0;
  for (const auto& [pid, pp] : parent) {
    pid_t p = pid;
    for (int depth = 0; depth < 64 && p > 1 && p != root; ++depth) {
      auto it = parent.find(p);
      p = it == parent.end() ? 0 : it->second;
    }
    if (p != root) continue;
    std::ifstream in(sprintf("/proc/%d/statm", pid));
    long long size = 0, resident = 0;
    if (in >> size >> resident) total += resident * page;
  }
  return total;
}

struct Cost {
  double wall = 0, cpu = 0;
  double startup = 0;    // from starting the child to the step's call (ours only)
  double maxrssMiB = 0;  // the largest single process of the tree
  double treeMiB = 0;    // the tree's summed resident memory, at its sampled peak
};

// CPU time the hypervisor gave to other guests instead of this machine, in seconds since boot
// (the "steal" column of /proc/stat): on a virtual machine it shows how quiet a run really was.
double stolenSeconds() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  long long v[8] = {};
  f >> cpu;
  for (auto& x : v) f >> x;
  static const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(v[7]) / static_cast<double>(hz);
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `args` (argv[0] is the program) as a child in `dir` and measures its whole tree.
Cost measure(const std::vector<std::string>& args, const fs::path& dir) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(dir.c_str()) != 0) std::_Exit(126);
    std::vector<char*> cargs;
    for (const auto& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    ::execv(cargs[0], cargs.data());
    std::_Exit(127);
  }
  std::atomic<bool> done{false};
  long long peak = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, treeResident(child));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int status = 0;
  struct rusage ru {};
  ::wait4(child, &status, 0, &ru);
  Cost c;
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " " + args[1] + " failed");
  c.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  c.maxrssMiB = ru.ru_maxrss / 1024.0;
  c.treeMiB = peak / 1048576.0;
  return c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What an output holds, from its header: its video's frames and the seconds of its video
// and of its sound.
struct Held {
  long frames = 0;
  double video = 0, audio = 0;
};

Held describe(const std::string& path) {
  process::Options o;
  o.program = ffmpeg::Default().FFprobe;
  o.args = {"-v", "error", "-show_entries", "stream=codec_type,nb_frames,duration", "-of", "csv=p=0", path};
  auto out = process::run(o);
  Held h;
  std::istringstream lines(out.result.out);
  for (std::string line; std::getline(lines, line);) {
    char type[16] = {};
    double seconds = 0;
    long frames = 0;
    if (std::sscanf(line.c_str(), "%15[a-z],%lf,%ld", type, &seconds, &frames) != 3) continue;
    if (std::string(type) == "video") h.video = seconds, h.frames = frames;
    if (std::string(type) == "audio") h.audio = seconds;
  }
  return h;
}

// Records the step's ffmpeg command lines through a logging wrapper first on a child's
// PATH, and writes them out as a shell script; returns the output path the step used.
std::string recordReplay(const Settings& s, const fs::path& work, const char* self) {
  fs::create_directories(work / "wrap");
  fs::create_directories(work / "lists");
  const std::string log = (work / "commands.log").string();
  {
    std::ofstream w(work / "wrap/ffmpeg");
    // The join's concat list is removed after the run: a copy is kept for the replay. A run
    // is noted when it has ended well: runs started ahead wait for the one before them, so
    // the order in which they end is the order that plays back one after another.
    w << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in *.txt) if [ -f \"$a\" ]; then cp \"$a\" "
      << quote((work / "lists").string()) << "/; fi;; esac; done\n"
      << quote(ffmpeg::Default().FFmpeg) << " \"$@\" || exit $?\n"
      << "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> " << quote(log) << "\n";
  }
  fs::permissions(work / "wrap/ffmpeg", fs::perms::owner_all);
  pid_t child = ::fork();
  if (child == 0) {
    std::string path = (work / "wrap").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    std::vector<std::string> args{self,
                                  "--segments",
                                  std::to_string(s.segments),
                                  "--seconds",
                                  std::to_string(s.seconds),
                                  "--size",
                                  sprintf("%dx%d", s.width, s.height),
                                  "--ours",
                                  log + ".out"};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv(self, cargs.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("recording run failed");
  std::string recordedOut;
  std::getline(std::ifstream(log + ".out"), recordedOut);
  fs::remove(recordedOut);

  // The same command lines in order, in a work folder of the same name.
  std::ifstream in(log);
  std::string line, body;
  std::vector<std::string> dirs;
  int commands = 0;
  while (std::getline(in, line)) {
    std::string command = quote(ffmpeg::Default().FFmpeg), lists;
    size_t at = 0;
    bool skipNext = false;
    while (at < line.size()) {
      size_t end = line.find('\037', at);
      std::string arg = line.substr(at, end - at);
      at = end == std::string::npos ? line.size() : end + 1;
      // A run started ahead waits on a pipe of the step's for its progress report: played
      // back one after another, the command lines go without it.
      if (arg == "-progress" || skipNext) {
        skipNext = !skipNext;
        continue;
      }
      if (arg.find("/tmp/clip/") != std::string::npos && arg.ends_with(".mp4") && dirs.empty())
        dirs.push_back(fs::path(arg).parent_path().string());
      if (arg.ends_with(".txt") && fs::exists(work / "lists" / fs::path(arg).filename()))
        lists += "mkdir -p " + quote(fs::path(arg).parent_path().string()) + " && cp " +
                 quote((work / "lists" / fs::path(arg).filename()).string()) + " " + quote(arg) + "\n";
      command += " " + quote(arg);
    }
    body += lists + command + " </dev/null >/dev/null 2>&1\n";
    ++commands;
  }
  if (dirs.empty()) die("no work folder in the recorded commands");
  std::ofstream(work / "replay.sh") << "#!/bin/sh\nset -e\nmkdir -p " + quote(dirs[0]) + "\n" + body + "rm -rf " +
                                           quote(dirs[0]) + "\n";
  std::printf("recorded %d ffmpeg command lines\n", commands);
  return recordedOut;
}

// Measures the export of `s.segments` clips against the pipeline by hand, both sides taking
// turns; prints its figures and returns the wall ratio of the medians (ours / by hand).
double runScale(const Settings& s, const fs::path& work) {
  std::printf("--- %d clips of %.3f s at %dx%d\n", s.segments, s.seconds, s.width, s.height);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string replayOut;
  if (s.replay) replayOut = recordReplay(s, work, self.c_str());
  const std::string handOut = (work / "hand.mp4").string();
  std::ofstream(work / "hand.sh") << handScript(s, work, handOut);

  const std::vector<std::string> sides =
      s.replay ? std::vector<std::string>{"ours", "by hand", "replay"} : std::vector<std::string>{"ours", "by hand"};
  std::map<std::string, std::vector<Cost>> costs;
  std::map<std::string, Held> held;  // each side's first output
  const double stolenAtStart = stolenSeconds(), startedAt = monotonicSeconds();
  for (int rep = 0; rep < s.reps; ++rep) {
    for (size_t k = 0; k < sides.size(); ++k) {
      const std::string& side = sides[(rep + k) % sides.size()];  // rotate which goes first
      Cost c;
      std::string out;
      if (side == "ours") {
        const std::string outFile = (work / "ours.out").string();
        const double started = monotonicSeconds();
        c = measure({self, "--segments", std::to_string(s.segments), "--seconds", std::to_string(s.seconds), "--size",
                     sprintf("%dx%d", s.width, s.height), "--ours", outFile},
                    work);
        const double ended = started + c.wall;
        std::ifstream in(outFile);
        double stepCalled = 0;
        std::getline(in, out);
        if (!(in >> stepCalled) || stepCalled < started || stepCalled > ended) die("the step's start was not recorded");
        c.startup = stepCalled - started;
        c.wall = ended - stepCalled;
      } else {
        c = measure({"/bin/sh", (work / (side == "by hand" ? "hand.sh" : "replay.sh")).string()}, work);
        out = side == "by hand" ? handOut : replayOut;
      }
      std::printf("rep %d %-8s %8.3f s wall %8.3f s CPU  peak %7.1f MiB (tree), %7.1f MiB (largest process)", rep + 1,
                  side.c_str(), c.wall, c.cpu, c.treeMiB, c.maxrssMiB);
      if (side == "ours") std::printf("  start-up %.3f s", c.startup);
      if (rep == 0) {
        held[side] = describe(out);
        std::printf("  output: %ld frames, video %.3f s, sound %.3f s", held[side].frames, held[side].video,
                    held[side].audio);
      }
      std::printf("\n");
      costs[side].push_back(c);
      fs::remove(out);
      if (side == "ours") fs::remove(clipmanifest::PathForVideo(out));
    }
  }
  if (s.reps < 1) return 0;
  std::printf("frames at %d clips: plan %ld, ours %ld, by hand %ld; sound: plan %.3f s, ours %.3f s, by hand %.3f s\n",
              s.segments, std::lround(s.segments * s.seconds * 30), held["ours"].frames, held["by hand"].frames,
              s.segments * s.seconds, held["ours"].audio, held["by hand"].audio);

  auto med = [&](const std::string& side, double Cost::*f) {
    std::vector<double> v;
    for (const auto& c : costs[side]) v.push_back(c.*f);
    return median(v);
  };
  for (const auto& side : sides)
    std::printf("median %-8s %8.3f s wall %8.3f s CPU  peak %7.1f MiB (tree), %7.1f MiB (largest process)\n",
                side.c_str(), med(side, &Cost::wall), med(side, &Cost::cpu), med(side, &Cost::treeMiB),
                med(side, &Cost::maxrssMiB));
  std::printf("median start-up of our child before the step (not in the wall ratio): %.3f s; with it, wall %.4f\n",
              med("ours", &Cost::startup),
              (med("ours", &Cost::wall) + med("ours", &Cost::startup)) / med("by hand", &Cost::wall));
  if (s.replay)
    std::printf("ours / replay of its own command lines: %.4f wall, %.4f CPU\n",
                med("ours", &Cost::wall) / med("replay", &Cost::wall),
                med("ours", &Cost::cpu) / med("replay", &Cost::cpu));
  auto fastest = [&](const std::string& side) {
    double best = costs[side].front().wall;
    for (const auto& c : costs[side]) best = std::min(best, c.wall);
    return best;
  };
  std::printf("fastest repetition: ours %.3f s, by hand %.3f s, ratio %.4f\n", fastest("ours"), fastest("by hand"),
              fastest("ours") / fastest("by hand"));
  // The two sides of one repetition ran one right after the other, so their ratio is less
  // swayed by the host's load drifting over the whole run than the ratio of the medians.
  std::vector<double> paired;
  for (size_t k = 0; k < costs["ours"].size() && k < costs["by hand"].size(); ++k)
    paired.push_back(costs["ours"][k].wall / costs["by hand"][k].wall);
  std::printf("wall ratio of each repetition's pair, median: %.4f\n", median(paired));
  const double stolen = stolenSeconds() - stolenAtStart, ran = monotonicSeconds() - startedAt;
  std::printf("CPU time taken by the hypervisor during the repetitions: %.1f s over %.1f s (%.2f of one core)\n",
              stolen, ran, stolen / ran);
  std::printf("%d clips: %.4f wall (ours / by hand); CPU %.4f; peak memory %.4f (tree), %.4f (largest process)\n",
              s.segments, med("ours", &Cost::wall) / med("by hand", &Cost::wall),
              med("ours", &Cost::cpu) / med("by hand", &Cost::cpu),
              med("ours", &Cost::treeMiB) / med("by hand", &Cost::treeMiB),
              med("ours", &Cost::maxrssMiB) / med("by hand", &Cost::maxrssMiB));
  return med("ours", &Cost::wall) / med("by hand", &Cost::wall);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  std::string oursOut;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--segments")
      s.segments = std::stoi(next()), s.scales = {s.segments};
    else if (a == "--reps")
      s.reps = std::stoi(next());
    else if (a == "--seconds")
      s.seconds = std::stod(next());
    else if (a == "--size") {
      std::string v = next();
      s.width = std::stoi(v.substr(0, v.find('x')));
      s.height = std::stoi(v.substr(v.find('x') + 1));
    } else if (a == "--replay")
      s.replay = true;
    else if (a == "--ours")
      oursOut = next();  // internal: the child that runs the step once
    else
      die("usage: clip_export_bench [--segments N] [--reps N] [--seconds S] [--size WxH] [--replay]");
  }

  if (!oursOut.empty()) {  // the child: cwd and media are the parent's
    fs::path work = fs::current_path();
    setUpConfig(work);
    const clip::Project project = makeProject(s, work / "media");
    const double called = monotonicSeconds();
    const std::string video = exportOnce(project);
    std::ofstream(oursOut) << video << "\n" << sprintf("%.6f", called) << "\n";
    return 0;
  }

  if (ffmpeg::Default().FFmpeg.empty() || ffmpeg::Default().FFprobe.empty()) die("ffmpeg and ffprobe must be on PATH");
  std::string tmpl = (fs::temp_directory_path() / "corvanta-clip-export-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = fs::canonical(tmpl);
  fs::current_path(work);
  fs::create_directories(work / "media");
  if (s.scales.empty()) s.scales = {1, 10, 100};
  const double total = *std::max_element(s.scales.begin(), s.scales.end()) * s.seconds;
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("preparing %.3f s of source at %dx%d in %s (load average at the start %.2f %.2f %.2f)\n", total, s.width,
              s.height, work.c_str(), load[0], load[1], load[2]);
  ffmpegRun({"-hide_banner",
             "-v",
             "error",
             "-y",
             "-f",
             "lavfi",
             "-i",
             sprintf("testsrc2=size=%dx%d:rate=30:duration=%.3f", s.width, s.height, total + 1),
             "-f",
             "lavfi",
             "-i",
             sprintf("sine=frequency=300:sample_rate=48000:duration=%.3f", total + 1),
             "-c:v",
             "libx264",
             "-preset",
             "ultrafast",
             "-pix_fmt",
             "yuv420p",
             "-c:a",
             "aac",
             "-ac",
             "2",
             (work / "media/source.mp4").string()});
  ffmpegRun({"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=700:sample_rate=44100:duration=2", "-c:a", "aac", (work / "media/voice.m4a").string()});
  ffmpegRun({"-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=200:sample_rate=44100:duration=5", "-c:a", "aac", (work / "media/music.m4a").string()});

  double ratios[3] = {};
  std::string figures;
  for (size_t k = 0; k < s.scales.size(); ++k) {
    Settings one = s;
    one.segments = s.scales[k];
    const double r = runScale(one, work);
    if (k < 3) ratios[k] = r;
    figures += sprintf(std::string_view("%s%d clips %.4f"), k ? ", " : "", one.segments, r);
  }
  fs::current_path("/");
  fs::remove_all(work);
  ::getloadavg(load, 3);
  std::printf("load average at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("wall ratio by clips (ours / by hand): %s\n", figures.c_str());
  std::printf("ratio: %.4f wall at %d clip%s (ours / by hand)\n", ratios[0], s.scales[0], s.scales[0] == 1 ? "" : "s");
  return 0;
}
