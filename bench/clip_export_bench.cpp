// Whole-step timing of a clip export: the export step of the clip pipeline rendering a
// 60-clip narrated project (voice bed, every clip, the join under looping music, the
// manifest), against the very ffmpeg command lines that step runs, replayed from a shell
// script. The command lines are recorded once by running the step in a child process whose
// ffmpeg is a logging wrapper; then the two sides alternate over several repetitions in this
// process. Prints both medians and, last, `ratio: <ours / script>`.
//
//   clip_export_bench [--segments 60] [--reps 3] [--seconds 1] [--size 640x360]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
  int reps = 3;
  double seconds = 1;
  int width = 640, height = 360;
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
    v.timelineStart = secToUs(i * s.seconds + 0.1 * s.seconds), v.timelineDuration = secToUs(0.6 * s.seconds);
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  std::string capture;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--segments")
      s.segments = std::stoi(next());
    else if (a == "--reps")
      s.reps = std::stoi(next());
    else if (a == "--seconds")
      s.seconds = std::stod(next());
    else if (a == "--size") {
      std::string v = next();
      s.width = std::stoi(v.substr(0, v.find('x')));
      s.height = std::stoi(v.substr(v.find('x') + 1));
    } else if (a == "--capture")
      capture = next();  // internal: the recording child
    else
      die("usage: clip_export_bench [--segments N] [--reps N] [--seconds S] [--size WxH]");
  }

  if (!capture.empty()) {  // the child: cwd and media are the parent's
    fs::path work = fs::current_path();
    setUpConfig(work);
    std::string out = exportOnce(makeProject(s, work / "media"));
    std::ofstream(capture + ".out") << out;
    return 0;
  }

  if (ffmpeg::Default().FFmpeg.empty() || ffmpeg::Default().FFprobe.empty()) die("ffmpeg and ffprobe must be on PATH");
  std::string tmpl = (fs::temp_directory_path() / "corvanta-clip-export-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = fs::canonical(tmpl);
  fs::current_path(work);
  fs::create_directories(work / "media");
  const double total = s.segments * s.seconds;
  std::printf("preparing %d clips of %.3f s at %dx%d in %s\n", s.segments, s.seconds, s.width, s.height, work.c_str());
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

  // Record the step's ffmpeg command lines through a wrapper first on the child's PATH.
  fs::create_directories(work / "wrap");
  const std::string log = (work / "commands.log").string();
  {
    std::ofstream w(work / "wrap/ffmpeg");
    w << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; } >> " << quote(log)
      << "\nexec " << quote(ffmpeg::Default().FFmpeg) << " \"$@\"\n";
  }
  fs::permissions(work / "wrap/ffmpeg", fs::perms::owner_all);
  pid_t child = ::fork();
  if (child == 0) {
    std::string path = (work / "wrap").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    std::vector<std::string> args{argv[0],
                                  "--segments",
                                  std::to_string(s.segments),
                                  "--seconds",
                                  std::to_string(s.seconds),
                                  "--size",
                                  sprintf("%dx%d", s.width, s.height),
                                  "--capture",
                                  log};
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execv("/proc/self/exe", cargs.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("recording run failed");
  std::string recordedOut;
  std::getline(std::ifstream(log + ".out"), recordedOut);
  fs::remove(recordedOut);

  // The script: the same command lines in order, in a work folder of the same name.
  std::ifstream in(log);
  std::string line, script = "#!/bin/sh\nset -e\n";
  std::vector<std::string> dirs;
  int commands = 0;
  while (std::getline(in, line)) {
    script += quote(ffmpeg::Default().FFmpeg);
    size_t at = 0;
    while (at < line.size()) {
      size_t end = line.find('\037', at);
      std::string arg = line.substr(at, end - at);
      if (arg.find("/tmp/clip/") != std::string::npos && arg.ends_with(".mp4") && dirs.empty())
        dirs.push_back(fs::path(arg).parent_path().string());
      script += " " + quote(arg);
      at = end == std::string::npos ? line.size() : end + 1;
    }
    script += " </dev/null >/dev/null 2>&1\n";
    ++commands;
  }
  if (dirs.empty()) die("no work folder in the recorded commands");
  script = "#!/bin/sh\nset -e\nmkdir -p " + quote(dirs[0]) + "\n" +
           script.substr(std::string("#!/bin/sh\nset -e\n").size()) + "rm -rf " + quote(dirs[0]) + "\n";
  std::ofstream(work / "export.sh") << script;
  std::printf("recorded %d ffmpeg command lines\n", commands);

  setUpConfig(work);
  const clip::Project project = makeProject(s, work / "media");
  std::vector<double> ours, scripted;
  for (int rep = 0; rep < s.reps; ++rep) {
    for (int k = 0; k < 2; ++k) {
      bool oursNow = (rep + k) % 2 == 0;  // alternate which goes first
      auto t0 = std::chrono::steady_clock::now();
      if (oursNow) {
        std::string out = exportOnce(project);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ours.push_back(secs);
        fs::remove(out);
        fs::remove(clipmanifest::PathForVideo(out));
      } else {
        process::Options o;
        o.program = "/bin/sh";
        o.args = {(work / "export.sh").string()};
        auto r = process::run(o);
        if (r.error) die("script: " + r.error->message());
        scripted.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        fs::remove(recordedOut);
      }
      std::printf("rep %d %-7s %8.3f s\n", rep + 1, oursNow ? "ours" : "script",
                  oursNow ? ours.back() : scripted.back());
    }
  }
  fs::current_path("/");
  fs::remove_all(work);
  std::printf("median ours:   %.3f s\n", median(ours));
  std::printf("median script: %.3f s\n", median(scripted));
  std::printf("ratio: %.4f\n", median(ours) / median(scripted));
  return 0;
}
