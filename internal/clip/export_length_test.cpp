// The finished video's length against its plan, with real ffmpeg: the pictures and the sound
// of an export last the sum of its clips, whatever the number of clips and however they are
// cut, slowed, sped up or held on their last picture, under looping music.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/gofmt.h"
#include "base/testing/testing.h"
#include "internal/clip/road.h"
#include "internal/clip/service.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "platform/process/process.h"

namespace corvanta::clip {
namespace {

namespace fs = std::filesystem;

struct keptReporter : reporter {
  std::string path;
  Result<void> Report(int64_t, const std::string&, int, const std::string&) override { return {}; }
  Result<void> ReportSuccess(int64_t, const std::string& p, int64_t) override {
    path = p;
    return {};
  }
};

// One main clip: `in` to `out` of the source (seconds), at `speed`, lasting `length` on the timeline.
struct Cut {
  double in, out, speed, length;
};

// A source of `seconds` with sound, music, and the folders an export writes to.
class ClipExportLength : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(work_.path() / "config.json")
        << R"({"storage":{"media_temp_dir":")" << (work_.path() / "tmp").string() << R"(","output_dir":")"
        << (work_.path() / "out").string() << R"("}})";
    cwd_.emplace(work_.path());
    config::detail::reset();
  }
  void TearDown() override { config::detail::reset(); }

  void makeMedia(double seconds) {
    auto made = testkit::run_shell(sprintf(
        "ffmpeg -hide_banner -v error -y -f lavfi -i testsrc2=size=64x36:rate=30:duration=%.3f -f lavfi -i "
        "sine=frequency=440:sample_rate=48000:duration=%.3f -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
        "-ac 2 -shortest src.mp4 && ffmpeg -hide_banner -v error -y -f lavfi -i "
        "sine=frequency=330:sample_rate=44100:duration=1 -c:a aac music.m4a",
        seconds, seconds));
    ASSERT_EQ(made.status, 0) << made.out;
  }

  // Exports the clips, one after another on the timeline, under the music; the video's path.
  std::string exportClips(const std::vector<Cut>& cuts) {
    Project p;
    p.schema = kProjectSchema, p.version = 1, p.timebase = kTimebase, p.task = {3, "长度", "", "", ""};
    p.canvas = {64, 36, "30/1", 48000, "stereo", "#000000"};
    const std::string src = (work_.path() / "src.mp4").string();
    p.assets.push_back({"mat_1", "video", "material", 1, src, 0, 64, 36, "30/1", true, 48000, 2, std::nullopt});
    p.assets.push_back(
        {"bgm_1", "audio", "file", 0, (work_.path() / "music.m4a").string(), 0, 0, 0, "", false, 0, 0, std::nullopt});
    ProjectTrack main{"track_video_main", "video", "main", "主视频", true, false, std::nullopt, {}};
    int64_t at = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      ProjectClip c;
      c.id = sprintf("shot_%d", i + 1), c.assetId = "mat_1", c.scriptIndex = static_cast<int64_t>(i + 1);
      c.timelineStart = at, c.timelineDuration = secToUs(cuts[i].length);
      c.sourceIn = secToUs(cuts[i].in), c.sourceOut = secToUs(cuts[i].out), c.speed = cuts[i].speed;
      at += c.timelineDuration;
      main.clips.push_back(c);
    }
    ProjectTrack bgm{"track_bgm", "audio", "bgm", "背景音乐", true, false, std::nullopt, {}};
    ProjectClip m;
    m.id = "bgm_1", m.assetId = "bgm_1", m.speed = 1, m.audio = ProjectAudio{true, 30, 0, 0, true};
    bgm.clips.push_back(m);
    p.tracks = {main, bgm};
    p.duration = at;
    auto rep = std::make_shared<keptReporter>();
    deps d;
    d.reporter = rep;
    d.loadProject = [&](int64_t) { return Result<Project>(p); };
    auto r = RunExport(Context::background(), 3, d);
    EXPECT_TRUE(r) << r.error().what();
    return rep->path;
  }

  testkit::TempDir work_{"clip-length"};
  std::optional<testkit::ScopedCwd> cwd_;
};

struct StreamLength {
  int64_t frames = 0;
  double seconds = 0;
};

// The frame count and length of the video's first stream of a kind ("v" or "a").
StreamLength streamLength(const std::string& path, const std::string& kind) {
  process::Options o;
  o.program = ffmpeg::Default().FFprobe;
  o.args = {"-v",      "error", "-select_streams", kind + ":0", "-show_entries", "stream=nb_frames,duration", "-of",
            "csv=p=0", path};
  auto out = process::run(o);
  EXPECT_FALSE(out.error) << out.result.err;
  StreamLength s;
  EXPECT_EQ(std::sscanf(out.result.out.c_str(), "%lf,%ld", &s.seconds, &s.frames), 2) << out.result.out;
  return s;
}

// One picture more every dozen clips came from each clip's sound outlasting its pictures by
// the sound encoder's last frame; the count follows the plan within one picture for the
// whole video.
TEST_F(ClipExportLength, PicturesFollowThePlanAtOneTenAndAHundredClips) {
  makeMedia(101);
  for (int clips : {1, 10, 100}) {
    std::vector<Cut> cuts;
    for (int i = 0; i < clips; ++i) cuts.push_back({double(i), double(i + 1), 1, 1});
    const std::string video = exportClips(cuts);
    ASSERT_FALSE(video.empty());
    const StreamLength v = streamLength(video, "v"), a = streamLength(video, "a");
    EXPECT_NEAR(v.frames, 30 * clips, 1) << clips << " clips";
    EXPECT_NEAR(a.seconds, clips, 1 / 30.0) << clips << " clips";
    fs::remove(video);
  }
}

// Clips whose lengths are no whole number of frames, a held last picture, a slowed and a
// sped-up clip, under music: pictures and sound each last the clips' sum, within a frame.
TEST_F(ClipExportLength, PicturesAndSoundLastTheClipsUnderMusic) {
  makeMedia(6);
  const std::vector<Cut> cuts = {{0, 1.37, 1, 1.37}, {2, 2.5, 1, 0.8}, {2.5, 3.2, 0.7, 1}, {3.5, 5.5, 2, 2}};
  double sum = 0;
  for (const Cut& c : cuts) sum += c.length;
  const std::string video = exportClips(cuts);
  ASSERT_FALSE(video.empty());
  EXPECT_NEAR(streamLength(video, "v").seconds, sum, 1 / 30.0);
  EXPECT_NEAR(streamLength(video, "a").seconds, sum, 1 / 30.0);
}

}  // namespace
}  // namespace corvanta::clip
