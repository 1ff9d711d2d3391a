// Argument lists checked with recording stand-ins for ffmpeg and ffprobe that are first on
// PATH when the process-wide toolchain is detected. The stand-ins write every call's
// arguments, keep a copy of a concat list, fail when told, write the output file, and
// answer probes with JSON the test supplies.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/gofmt.h"
#include "base/log.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "internal/ffmpeg/testing.h"

namespace corvanta::ffmpeg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Call = std::vector<std::string>;
using testing::WorkDir;

// A call is recorded before the sleep and fail checks, so a refused or killed run still shows up
// in the records. Each argument ends in a NUL byte, which keeps spaces, newlines and empty
// arguments apart. Words in the sleep and fail files match a whole argument only, so "[out]"
// matches the value of -map but not a filter graph that contains it. The final loop leaves the
// last argument in "last" for the tail that follows.
const char* kRecordHead = R"(#!/bin/sh
d="$STANDIN_DIR"
n=$(cat "$d/count" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$d/count"
{ printf '%s\0' "$TOOL"; printf '%s\0' "$@"; } > "$d/call$n"
prev=
for a in "$@"; do
  if [ "$prev" = "-i" ] && [ -f "$a" ]; then case "$a" in *.txt) cp "$a" "$d/list$n";; esac; fi
  prev=$a
done
if [ -f "$d/sleep" ]; then
  while IFS= read -r w; do
    for a in "$@"; do if [ "$a" = "$w" ]; then sleep 5; fi; done
  done < "$d/sleep"
fi
if [ -f "$d/fail" ]; then
  while IFS= read -r w; do
    for a in "$@"; do if [ "$a" = "$w" ]; then echo "stand-in refuses $w" >&2; exit 1; fi; done
  done < "$d/fail"
fi
for last in "$@"; do :; done
)";

// An output named "-" produces no file, which covers the encoder attempts that end in "-f null -".
// Any other last argument is treated as the output path, so a command line must end with its
// output, and its folder must already exist or the redirect makes the run fail.
const char* kFFmpegTail = R"(if [ "$last" != "-" ]; then printf 'media' > "$last"; fi
)";

// An answer for the file's own base name wins over the general one. With neither present the
// script exits with 1, so a test gets a failing probe simply by supplying no answer.
const char* kFFprobeTail = R"(b=$(basename "$last")
for f in "$d/probe-$b.json" "$d/probe.json"; do
  if [ -f "$f" ]; then cat "$f"; exit 0; fi
done
echo "stand-in has no answer for $b" >&2
exit 1
)";

// Puts the two scripts on PATH for the whole test process. The order matters: the scripts must be
// written and PATH changed before anything asks for the default toolchain, because detection
// happens once for the process.
class StandInEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp fills in the six X characters inside this very buffer, so the string has to be
    // writable and holds the real folder name only after the call.
    std::string tmpl = (fs::temp_directory_path() / "corvanta-standin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    bin_ = tmpl;
    // The ten characters replaced are the "#!/bin/sh" line with its newline. The new text repeats
    // that line and sets TOOL beneath it, so both tools share one recording body and still name
    // themselves first in each record. A changed first line in the shared head needs a changed
    // count here.
    testing::writeScript(bin_ / "ffmpeg",
                         std::string(kRecordHead).replace(0, 10, "#!/bin/sh\nTOOL=ffmpeg\n") + kFFmpegTail);
    testing::writeScript(bin_ / "ffprobe",
                         std::string(kRecordHead).replace(0, 10, "#!/bin/sh\nTOOL=ffprobe\n") + kFFprobeTail);
    // The previous PATH stays behind the new folder because the scripts themselves call cat, cp,
    // basename and sleep.
    std::string path = bin_.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    // These checks also stop the run from going on with real tools: if detection had already
    // happened with another PATH, the paths would differ here.
    ASSERT_EQ(Default().FFmpeg, (bin_ / "ffmpeg").string());
    ASSERT_EQ(Default().FFprobe, (bin_ / "ffprobe").string());
  }
  void TearDown() override { fs::remove_all(bin_); }

 private:
  fs::path bin_;
};

// Registration runs during static initialization, before the test runner starts, so SetUp comes
// ahead of every test. GoogleTest takes ownership of the object and deletes it, so nothing here
// may do so.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

// Guards logLines, which the log sink fills and the tests read, possibly from different threads.
std::mutex logMu;
std::vector<std::string> logLines;
// Installed as the log sink for the length of each test. The line is copied into an owned string,
// since a string_view does not keep its text alive after the call.
void captureLog(std::string_view line) {
  std::lock_guard lock(logMu);
  logLines.emplace_back(line);
}

// Builds a probe answer in ffprobe's JSON shape from a few properties. Sample rate and duration
// are quoted as strings, as ffprobe prints them, while width, height and channels are numbers.
// With neither video nor audio the stream list is empty. Zero sizes, a zero duration or a blank
// layout can be passed to see how an operation fills the gap.
std::string probeJSON(bool video, bool audio, double duration = 10, int w = 1280, int h = 720,
                      const std::string& fps = "30/1", const std::string& acodec = "aac", int rate = 48000,
                      int channels = 2, const std::string& layout = "stereo") {
  std::string streams;
  if (video)
    streams += sprintf(
        R"({"codec_type":"video","codec_name":"h264","width":%d,"height":%d,"pix_fmt":"yuv420p","r_frame_rate":"%s"})",
        w, h, fps);
  if (audio) {
    if (!streams.empty()) streams += ",";
    streams +=
        sprintf(R"({"codec_type":"audio","codec_name":"%s","sample_rate":"%d","channels":%d,"channel_layout":"%s"})",
                acodec, rate, channels, layout);
  }
  return sprintf(R"({"streams":[%s],"format":{"format_name":"mov,mp4","duration":"%.3f"}})", streams, duration);
}

// One test's view of the stand-ins: its own record folder inside its own working folder.
class FFmpegStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = wd_ / "calls";
    fs::create_directory(dir_);
    ::setenv("STANDIN_DIR", dir_.c_str(), 1);
    // Operations are called with bare names, so their completed output paths are expected under
    // the current folder as it is at this point.
    cwd_ = fs::current_path().string();
    // The last two names carry a quote and a backslash for the concat list test, where both
    // characters matter to the list syntax.
    for (const char* name :
         {"src.mp4", "voice.m4a", "voice2.m4a", "music.mp3", "c1.mp4", "c2.mp4", "c3.mp4", "it's.mp4", "a\\b.mp4"})
      testing::writeText(wd_ / name, "x");
    // The sink is installed before the old lines are cleared, so a test starts with an empty log
    // whatever the one before it wrote.
    log::set_sink(captureLog);
    std::lock_guard lock(logMu);
    logLines.clear();
  }
  // The log sink and the acceleration setting belong to the process and not to the fixture, so
  // both are put back or the next test would inherit them.
  void TearDown() override {
    log::set_sink(nullptr);
    ConfigureGPUAcceleration(false, "");
  }

  // The resolved path of an input, as the tools are expected to receive it. The file must exist,
  // because fs::canonical throws for a missing one.
  std::string in(const std::string& name) const { return fs::canonical(wd_ / name).string(); }
  // The expected path of an output. It is joined as text and not resolved, so it also works for a
  // file that has not been written yet.
  std::string out(const std::string& name) const { return cwd_ + "/" + name; }
  // The stand-in's answer for every file, and for one file, as the media it describes:
  // the files change with it.
  void probe(const std::string& json) const {
    answer("probe.json", json);
    mediaChanged();
  }
  void probeFor(const std::string& name, const std::string& json) const {
    answer("probe-" + name + ".json", json);
    mediaChanged();
  }
  // Only the answer, with the files left as they are.
  void answer(const std::string& file, const std::string& json) const { testing::writeText(dir_ / file, json); }
  // Words add up over a test, one per line, until the records are cleared or the file is removed.
  // Both tools read the same file, so a word has to be one that only the intended command carries
  // as an argument of its own.
  void failOn(const std::string& word) const { std::ofstream(dir_ / "fail", std::ios::app) << word << "\n"; }
  // Makes a call that carries this word wait five seconds before it goes on, long enough to
  // outlast a short deadline.
  void sleepOn(const std::string& word) const { std::ofstream(dir_ / "sleep", std::ios::app) << word << "\n"; }
  // The counter goes with everything else in the folder, so the next call is number 1 again.
  // Answers, refusals and sleeps are dropped too and must be set up anew.
  void clearRecords() const {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  }
  // Records and answers are cleared, and the media counts as new.
  void reset() const {
    clearRecords();
    mediaChanged();
  }
  // Every file of the folder gets a modification time of its own, so no probe answer
  // remembered for one of them is used again.
  void mediaChanged() const {
    // The counter is static, so the times keep rising across tests in the process and no file gets
    // a time it had before. The first file touched gets second 1600000001, the next one
    // 1600000002.
    static int64_t tick = 0;
    for (const auto& e : fs::recursive_directory_iterator(wd_.path()))
      if (e.is_regular_file()) setModified(e.path().string(), {1'600'000'000 + ++tick, 0});
  }
  // Keeps the nanosecond part, which the remembered-probe test needs to tell two times within one
  // second apart.
  static timespec modifiedAt(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
  }
  static void setModified(const std::string& path, timespec t) {
    // UTIME_OMIT leaves the access time untouched, so only the modification time changes.
    const timespec times[2] = {{0, UTIME_OMIT}, t};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Reads call1, call2 and so on until a number is missing, which gives the runs in the order they
  // were made. The first element of each call is the tool's name, so an index into a call counts
  // from there.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (int n = 1;; ++n) {
      fs::path p = dir_ / ("call" + std::to_string(n));
      if (!fs::exists(p)) break;
      std::string raw = testing::readText(p.string());
      Call c;
      size_t start = 0;
      // Every argument is terminated and not merely separated, so nothing remains after the last
      // NUL, and two NULs in a row yield an empty argument instead of losing it.
      for (size_t i = 0; i < raw.size(); ++i)
        if (raw[i] == '\0') c.push_back(raw.substr(start, i - start)), start = i + 1;
      out.push_back(c);
    }
    return out;
  }
  // The number counts all runs, probes included: after two probed inputs, the list of the joining
  // ffmpeg run is number 3.
  std::string listOf(int call) const { return testing::readText((dir_ / ("list" + std::to_string(call))).string()); }
  // Returns a copy made under the lock, so a caller can go through the lines while the sink is
  // still installed.
  std::vector<std::string> logs() const {
    std::lock_guard lock(logMu);
    return logLines;
  }

  WorkDir wd_;
  fs::path dir_;
  std::string cwd_;
};

// The exact probe command for a resolved path. Expected call lists use it both for inputs and for
// the probe of a finished output.
Call probeCall(const std::string& path) {
  return {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path};
}

// Joins argument lists in order, so an expected command can be put together from shared runs such
// as the encoder settings.
Call cat(std::initializer_list<Call> parts) {
  Call out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Segment renders and clip joins are expected to carry these encoder arguments on the processor,
// and the fallback test puts them in the place of the hardware ones. Compression uses the faster
// set below.
const Call kQualityCPU{"-c:v", "libx264", "-preset", "slow", "-crf", "18"};
const Call kFastCPU{"-c:v", "libx264", "-preset", "fast"};
// Fits the picture inside the frame without distorting it and centres it. A 640x480 source is
// scaled by 1.5 to 960x720 and gets (1280-960)/2 = 160 pixels on each side. The trailing comma
// lets the next filter be appended directly.
const std::string kScale720 =
    "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,";
const Call kSegmentTail{"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"};

// Every command line of the single-input operations, with the calls they make.
TEST_F(FFmpegStandIn, SingleInputCommandLines) {
  // The operation and its expectation share one function because some output names are generated:
  // the expected command can only be written once the operation has returned its path.
  struct Case {
    std::string name;
    std::function<std::vector<Call>()> run;  // runs the operation, returns the calls expected
  };
  const std::string S = in("src.mp4");
  const Case cases[] = {
      {"mp3 speech track",
       [&] {
         // The extension given is replaced by the one that fits the format, so a.wav becomes
         // a.mp3.
         EXPECT_EQ(ExtractAudioMP3({}, "src.mp4", "a.wav").value(), out("a.mp3"));
         return std::vector<Call>{{"ffmpeg", "-hide_banner", "-y", "-i", S, "-vn", "-map", "0:a:0", "-c:a",
                                   "libmp3lame", "-b:a", "64k", "-ac", "1", "-ar", "16000", out("a.mp3")}};
       }},
      {"whole span as mp3",
       [&] {
         // Start 0 with length 0 means the whole file, so the command carries neither -ss nor -t
         // and equals that of the plain extraction.
         EXPECT_EQ(ExtractAudioSegmentMP3({}, "src.mp4", "s", 0, 0).value(), out("s.mp3"));
         return std::vector<Call>{{"ffmpeg", "-hide_banner", "-y", "-i", S, "-vn", "-map", "0:a:0", "-c:a",
                                   "libmp3lame", "-b:a", "64k", "-ac", "1", "-ar", "16000", out("s.mp3")}};
       }},
      {"span as mp3",
       [&] {
         // An extension that already fits is kept as written, whatever its case. The start goes
         // before -i, where ffmpeg seeks in the input, and the length goes after it as an output
         // option.
         EXPECT_EQ(ExtractAudioSegmentMP3({}, "src.mp4", "s.MP3", 1.5, 2).value(), out("s.MP3"));
         return std::vector<Call>{{"ffmpeg", "-hide_banner", "-y",    "-ss", "1.500", "-i",    S,
                                   "-vn",    "-map",         "0:a:0", "-t",  "2.000", "-c:a",  "libmp3lame",
                                   "-b:a",   "64k",          "-ac",   "1",   "-ar",   "16000", out("s.MP3")}};
       }},
      {"wav",
       [&] {
         EXPECT_EQ(ExtractAudio({}, "src.mp4", "w.mp3", {16000, 1}).value(), out("w.wav"));
         return std::vector<Call>{{"ffmpeg", "-hide_banner", "-y", "-i", S, "-vn", "-map", "0:a:0", "-af",
                                   "aformat=sample_fmts=s16:sample_rates=16000:channel_layouts=mono", "-c:a",
                                   "pcm_s16le", out("w.wav")}};
       }},
      {"recognition wav",
       [&] {
         // The output lands in the temporary folder with a generated ending, so only its beginning
         // is checked and the returned path is used in the expected command.
         std::string p = ExtractAudioFromVideo("src.mp4").value();
         EXPECT_TRUE(p.starts_with(tempDir().value() + "/src_audio_")) << p;
         return std::vector<Call>{{"ffmpeg", "-hide_banner", "-y", "-i", S, "-vn", "-map", "0:a:0", "-af",
                                   "aformat=sample_fmts=s16:sample_rates=16000:channel_layouts=mono", "-c:a",
                                   "pcm_s16le", p}};
       }},
      {"frame at 0",
       [&] {
         // At time 0 the seek is left out altogether, while any later time puts it before the
         // input, as the next case shows.
         std::string p = ExtractFrameFromVideo("src.mp4", 0).value();
         EXPECT_TRUE(p.starts_with(tempDir().value() + "/src_frame_0.00s_")) << p;
         return std::vector<Call>{{"ffmpeg", "-i", S, "-vframes", "1", "-q:v", "2", "-update", "1", "-y", p}};
       }},
      {"frame at 1.5",
       [&] {
         std::string p = ExtractFrameFromVideo("src.mp4", 1.5).value();
         EXPECT_TRUE(p.starts_with(tempDir().value() + "/src_frame_1.50s_")) << p;
         return std::vector<Call>{
             {"ffmpeg", "-ss", "1.500", "-i", S, "-vframes", "1", "-q:v", "2", "-update", "1", "-y", p}};
       }},
      {"compression whose probe fails keeps audio",
       [&] {
         // No answer was supplied, so the probe exits with 1. The operation goes on and encodes
         // audio as if the source had some, because a failed probe does not prove that there is
         // none.
         EXPECT_EQ(CompressVideo({}, "src.mp4", "c.mkv", 0, false, 0, 0).value(), out("c.mp4"));
         return std::vector<Call>{probeCall(S),
                                  cat({{"ffmpeg", "-hide_banner", "-y", "-i", S, "-c:a", "aac", "-b:a", "128k"},
                                       kFastCPU,
                                       {"-b:v", "500k", "-r", "3", "-movflags", "+faststart", out("c.mp4")}})};
       }},
      {"compression of a span without audio, scaled",
       [&] {
         // The answer has no audio stream, which is why -an is expected although the caller did
         // not ask to drop the sound.
         probe(probeJSON(true, false));
         // The short side 721 is rounded down to 720, since yuv420p needs even sizes. The filter
         // limits whichever side is shorter and never enlarges: a 1920x1080 source gets height
         // min(720,1080) = 720, and the -2 makes ffmpeg derive an even width, 1280. A height of
         // 333 would become 2*trunc(333/2) = 332.
         EXPECT_TRUE(CompressVideo({}, "src.mp4", "c.mp4", 721, false, 2, 3));
         return std::vector<Call>{
             probeCall(S),
             cat({{"ffmpeg", "-hide_banner", "-y", "-ss", "2.000", "-i", S, "-t", "3.000", "-an", "-vf",
                   "scale=w='if(gt(iw,ih),-2,2*trunc(min(720,iw)/2))':h='if(gt(iw,ih),2*trunc(min(720,ih)/2),-2)',"
                   "setsar=1"},
                  kFastCPU,
                  {"-b:v", "500k", "-r", "3", "-movflags", "+faststart", out("c.mp4")}})};
       }},
      {"compression told to drop audio does not probe",
       [&] {
         // Whether the source has sound no longer matters here, so the probe would be wasted and
         // the only call is the encode.
         EXPECT_TRUE(CompressVideo({}, "src.mp4", "c.mp4", 0, true, 0, 0));
         return std::vector<Call>{cat({{"ffmpeg", "-hide_banner", "-y", "-i", S, "-an"},
                                       kFastCPU,
                                       {"-b:v", "500k", "-r", "3", "-movflags", "+faststart", out("c.mp4")}})};
       }},
      {"split of 400 s into 180 s parts",
       [&] {
         // Splitting has to know the length, so it probes even with audio dropped. 400 s in steps
         // of 180 s gives two full parts and a last one of 40 s.
         probe(probeJSON(true, false, 400));
         auto parts = SplitVideoSegments({}, "src.mp4", "parts", 0, true, 180, 0, 0).value();
         EXPECT_EQ(parts.size(), 3u);
         std::vector<Call> want{probeCall(S)};
         const double spans[3][2] = {{0, 180}, {180, 360}, {360, 400}};
         for (int i = 0; i < 3; ++i) {
           // Part numbers begin at 1 and are padded to two digits, so names sort in playing order.
           std::string o = out(sprintf("parts/src_part%02d.mp4", i + 1));
           EXPECT_EQ(parts[i].Path, o);
           EXPECT_EQ(parts[i].Start, spans[i][0]);
           EXPECT_EQ(parts[i].End, spans[i][1]);
           Call c{"ffmpeg", "-hide_banner", "-y"};
           // The first part starts at 0 and therefore has no seek; the others seek to the start of
           // their span.
           if (i > 0) c = cat({c, {"-ss", formatSeconds(spans[i][0])}});
           c = cat({c,
                    {"-i", S, "-t", formatSeconds(spans[i][1] - spans[i][0]), "-an"},
                    kFastCPU,
                    {"-b:v", "500k", "-r", "3", "-movflags", "+faststart", o}});
           want.push_back(c);
         }
         return want;
       }},
      {"split of a span longer than the file is one compressed part",
       [&] {
         // The span is cut to what the file holds: from 50 s with 1000 s asked and 300 s
         // available, 250 s remain. A part length of 0 means no splitting.
         probe(probeJSON(true, false, 300));
         testing::writeText(wd_ / "one/src_compressed.mp4", "");  // taken: the next free name is used
         auto parts = SplitVideoSegments({}, "src.mp4", "one", 0, true, 0, 50, 1000).value();
         EXPECT_EQ(parts.size(), 1u);
         EXPECT_EQ(parts[0].Start, 50);
         EXPECT_EQ(parts[0].End, 300);
         return std::vector<Call>{
             probeCall(S),
             cat({{"ffmpeg", "-hide_banner", "-y", "-ss", "50.000", "-i", S, "-t", "250.000", "-an"},
                  kFastCPU,
                  {"-b:v", "500k", "-r", "3", "-movflags", "+faststart", out("one/src_compressed_1.mp4")}})};
       }},
  };
  fs::create_directory(wd_ / "one");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with numbering at 1 and without the answers of the one before, so the whole
    // call list can be compared.
    reset();
    std::vector<Call> want = c.run();
    EXPECT_EQ(calls(), want);
  }
}

TEST_F(FFmpegStandIn, SingleInputRefusals) {
  // The start equals the length of 300 s, the edge case: nothing would be left to cut, so it is
  // refused like any later start.
  probe(probeJSON(true, false, 300));
  EXPECT_EQ(SplitVideoSegments({}, "src.mp4", "p", 0, true, 0, 300, 0).error().message(),
            "起始时间 300.00s 超出视频时长 300.00s");
  probe(probeJSON(false, true, 300));
  EXPECT_EQ(SplitVideoSegments({}, "src.mp4", "p", 0, true, 0, 0, 0).error().message(),
            "输入文件不含视频流: " + in("src.mp4"));
  // The probe answer in place has no video, yet the message is about the length: argument ranges
  // are checked ahead of the file's content.
  EXPECT_EQ(SplitVideoSegments({}, "src.mp4", "p", 0, true, -1, 0, 0).error().message(), "分段时长不能为负数");
  EXPECT_EQ(SplitVideoSegments({}, "src.mp4", "p", 0, true, 1, 0, -1).error().message(),
            "起始时间与截取时长不能为负数");
  // The file does not exist, and still the negative number is reported, so the range check comes
  // before the path is resolved.
  EXPECT_EQ(ExtractAudioSegmentMP3({}, "missing", "o", -1, 0).error().message(), "起始时间不能为负数");
  EXPECT_EQ(ExtractAudioSegmentMP3({}, "missing", "o", 0, -1).error().message(), "截取时长不能为负数");
  EXPECT_EQ(CompressVideo({}, "src.mp4", "o", -2, true, 0, 0).error().message(), "缩放短边不能为负数");
  EXPECT_EQ(ExtractFrameFromVideo("src.mp4", -1).error().message(), "时间点不能为负数");
  // The same base name is fine as long as the completed paths differ. In the next check src.mkv is
  // completed to src.mp4 and so meets the input, which shows that the comparison uses the
  // completed name.
  EXPECT_EQ(ExtractAudioMP3({}, "src.mp4", "src.mp3").value(), out("src.mp3"));
  EXPECT_EQ(CompressVideo({}, "src.mp4", "src.mkv", 0, true, 0, 0).error().message(),
            "输出路径不能与输入相同: " + out("src.mp4"));

  // "-vn" is an argument of the audio extraction only. The expected message shows the layers in
  // order: the operation, the extraction it relies on, the exit status, then the tool's own error
  // output.
  failOn("-vn");
  auto r = ExtractAudioFromVideo("src.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "提取视频音频失败: 提取音频失败: ffmpeg 执行失败(退出码 1): exit status 1, 输出: stand-in refuses -vn");
  // The earlier refusal of "-vn" is still in force but does not matter, because a frame command
  // has no such argument.
  failOn("-vframes");
  EXPECT_EQ(ExtractFrameFromVideo("src.mp4", 1).error().message(),
            "ffmpeg 提取帧失败: ffmpeg 执行失败(退出码 1): exit status 1, 输出: stand-in refuses -vframes");
  failOn("+faststart");
  probe(probeJSON(true, false, 400));
  EXPECT_TRUE(SplitVideoSegments({}, "src.mp4", "p", 0, true, 180, 0, 0)
                  .error()
                  .message()
                  .starts_with("压缩第 1 段失败: 压缩视频失败: ffmpeg 执行失败(退出码 1)"));
  // The record holds the refused call as well, so its last argument is the first part's output.
  // Three parts were due for 400 s, and the other two were not attempted.
  EXPECT_EQ(calls().back().back(), out("p/src_part01.mp4"));  // nothing after the failed part
}

// A file whose name begins with a dash is refused before either tool sees it.
TEST_F(FFmpegStandIn, ADashedFileNameRunsNothing) {
  testing::writeText(wd_ / "-y.mp4", "x");
  probe(probeJSON(true, true, 10));
  // The operations return different result types, so the lambda is generic. An unexpected success
  // turns into the text "taken", which makes the comparison fail with a readable value instead of
  // reading an error that is not there.
  auto refusal = [](const auto& r) { return r ? std::string("taken") : r.error().message(); };
  const std::string want = "无效的文件名 \"-y.mp4\": 不能以短横线开头";
  EXPECT_EQ(refusal(Probe({}, Default(), "-y.mp4")), want);
  EXPECT_EQ(refusal(ExtractAudioMP3({}, "-y.mp4", "a.mp3")), want);
  // A leading "./" would keep the tool from reading the name as an option, but the file name
  // itself is what gets checked, so the refusal is the same.
  EXPECT_EQ(refusal(ExtractFrameFromVideo("./-y.mp4", 1)), want);
  EXPECT_EQ(calls(), std::vector<Call>{});
}

// The segment command lines of the audio cases.
TEST_F(FFmpegStandIn, SegmentCommandLines) {
  const std::string S = in("src.mp4"), V = in("voice.m4a"), O = out("seg.mp4");
  const std::string anull = "anullsrc=channel_layout=stereo:sample_rate=48000";
  // Fills in the source and returns the reported length, or -1 after a failure, so a case can
  // check the length and the command separately.
  auto render = [&](SegmentOptions o, const std::string& output = "seg.mp4") {
    o.SourcePath = "src.mp4";
    auto r = RenderSegment({}, output, o);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(-1);
  };
  // Assembles everything that follows the inputs. The output is O even for the case that asks for
  // seg.mov, so that case also checks that the extension is replaced by .mp4.
  auto encode = [&](const Call& head, const std::string& graph, const std::string& d) {
    return cat(
        {head, {"-filter_complex", graph, "-map", "[v]", "-map", "[a]", "-t", d}, kQualityCPU, kSegmentTail, {O}});
  };
  struct Case {
    std::string name;
    std::function<std::vector<Call>()> run;
  };
  const Case cases[] = {
      {"untouched original sound at speed 2 with a held frame",
       [&] {
         probe(probeJSON(true, true));
         SegmentOptions o;
         // Ten seconds at double speed last 5 s, and the target is 8 s, so the last frame is held
         // for the missing 3 s through tpad. With the original volume at -1 the source's sound
         // passes without a tempo or volume filter, although the picture is sped up.
         o.StartSec = 5, o.EndSec = 15, o.Speed = 2, o.TargetDurationSec = 8, o.OriginalVolume = -1;
         // The length returned is the one probed from the output, not the target of 8 s.
         EXPECT_EQ(render(o, "seg.mov"), 10);  // the stand-in's probe answer
         return std::vector<Call>{
             probeCall(S),
             encode({"ffmpeg", "-hide_banner", "-y", "-ss", "5.000", "-t", "10.000", "-i", S},
                    "[0:v]" + kScale720 +
                        "setpts=PTS/2.000,fps=30/1,format=yuv420p,tpad=stop_mode=clone:stop_duration=3.000[v];"
                        "[0:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a]",
                    "8.000"),
             probeCall(O)};
       }},
      {"a segment started ahead names its progress pipe after the two leading options",
       [&] {
         probe(probeJSON(true, true));
         SegmentOptions o;
         o.SourcePath = "src.mp4", o.EndSec = 2, o.OriginalVolume = -1;
         // Apart from the two extra progress arguments the command matches that of an ordinary
         // render. The output is probed only as part of the complete start and finish sequence, so
         // Finish must be called for the expected list to come out.
         auto pending = StartSegment({}, "seg.mp4", o, SegmentStart::Ahead);
         EXPECT_TRUE(pending && (*pending)->Finish({}));
         return std::vector<Call>{probeCall(S),
                                  encode({"ffmpeg", "-hide_banner", "-y", "-progress", "file:" + O + ".hold", "-ss",
                                          "0.000", "-t", "2.000", "-i", S},
                                         "[0:v]" + kScale720 +
                                             "fps=30/1,format=yuv420p[v];"
                                             "[0:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a]",
                                         "2.000"),
                                  probeCall(O)};
       }},
      {"muted original sound gets a silent input",
       [&] {
         // The source does have sound, but the volume is left at its default, which counts as
         // muted. A generated silent input takes its place as input 1, so the segment still has an
         // audio stream.
         probe(probeJSON(true, true));
         SegmentOptions o;
         o.EndSec = 10;
         EXPECT_EQ(render(o), 10);
         return std::vector<Call>{probeCall(S),
                                  encode({"ffmpeg", "-hide_banner", "-y", "-ss", "0.000", "-t", "10.000", "-i", S, "-f",
                                          "lavfi", "-t", "10.000", "-i", anull},
                                         "[0:v]" + kScale720 +
                                             "fps=30/1,format=yuv420p[v];"
                                             "[1:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a]",
                                         "10.000"),
                                  probeCall(O)};
       }},
      {"silent source at an odd size; no output duration gives the target",
       [&] {
         // Only the source has an answer, so the probe of the finished segment fails. The render
         // still succeeds and reports the target, 3 - 1 = 2 s.
         probeFor("src.mp4", probeJSON(true, false));
         SegmentOptions o;
         o.StartSec = 1, o.EndSec = 3, o.OriginalVolume = 100;
         // Odd sizes are rounded down to even ones, 1921x1081 to 1920x1080. A frame rate of "0/0",
         // a rate of 0 and a blank layout fall back to 30/1, 48000 and stereo.
         o.Video = {1921, 1081, "0/0", 0, ""};
         EXPECT_EQ(render(o), 2);
         return std::vector<Call>{
             probeCall(S),
             encode(
                 {"ffmpeg", "-hide_banner", "-y", "-ss", "1.000", "-t", "2.000", "-i", S, "-f", "lavfi", "-t", "2.000",
                  "-i", anull},
                 "[0:v]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,setsar=1,"
                 "fps=30/1,format=yuv420p[v];"
                 "[1:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a]",
                 "2.000"),
             probeCall(O)};
       }},
      {"a source whose probe fails counts as having audio",
       [&] {
         // With no answer for the source, its sound is assumed and mapped from input 0. The
         // picture and sound settings given here are usable, so they go into the graph in place of
         // the defaults.
         SegmentOptions o;
         o.EndSec = 10, o.OriginalVolume = 50, o.Video = {640, 360, "25", 44100, "mono"};
         render(o);
         return std::vector<Call>{
             probeCall(S),
             encode({"ffmpeg", "-hide_banner", "-y", "-ss", "0.000", "-t", "10.000", "-i", S},
                    "[0:v]scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2,setsar=1,"
                    "fps=25,format=yuv420p[v];"
                    "[0:a]volume=50/"
                    "100,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=mono,apad,atrim=0:10.000[a]",
                    "10.000"),
             probeCall(O)};
       }},
      {"below half speed the tempo goes through the stage chain",
       [&] {
         probe(probeJSON(true, true));
         SegmentOptions o;
         // Two tempo stages of 0.5 multiply to 0.25, because atempo does not go below 0.5 in one
         // stage. The picture would last 2/0.25 = 8 s, but without a target the output keeps the 2
         // s of the source span, so sound and picture are both cut there.
         o.EndSec = 2, o.Speed = 0.25, o.OriginalVolume = 100;
         render(o);
         return std::vector<Call>{probeCall(S),
                                  encode({"ffmpeg", "-hide_banner", "-y", "-ss", "0.000", "-t", "2.000", "-i", S},
                                         "[0:v]" + kScale720 +
                                             "setpts=PTS/0.250,fps=30/1,format=yuv420p[v];"
                                             "[0:a]atempo=0.5000,atempo=0.5000,volume=100/100,aresample=48000,"
                                             "aformat=sample_fmts=fltp:channel_layouts=stereo,apad,atrim=0:2.000[a]",
                                         "2.000"),
                                  probeCall(O)};
       }},
      {"voice alone when no volume is set for the original; the source is not probed",
       [&] {
         SegmentOptions o;
         // The voice range from 1 to 3 becomes a seek to 1 and a length of 2 on the voice input.
         // As the original sound takes no part in the mix, the spans have nothing to mute and the
         // source needs no probe.
         o.EndSec = 4, o.VoicePath = "voice.m4a", o.VoiceStartSec = 1, o.VoiceEndSec = 3, o.OriginalVolume = -1;
         o.VoiceSpans = {{0, 1}};
         o.VoiceVolume = 150;
         render(o);
         return std::vector<Call>{
             encode({"ffmpeg", "-hide_banner", "-y", "-ss", "0.000", "-t", "4.000", "-i", S, "-ss", "1.000", "-t",
                     "2.000", "-i", V},
                    "[0:v]" + kScale720 +
                        "fps=30/1,format=yuv420p[v];"
                        "[1:a]volume=150/100,aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a]",
                    "4.000"),
             probeCall(O)};
       }},
      {"voice mixed over the original sound muted under the usable span",
       [&] {
         probe(probeJSON(true, true));
         SegmentOptions o;
         // Ten seconds at double speed last exactly the 5 s of the target, so no frame is held.
         o.StartSec = 2, o.EndSec = 12, o.Speed = 2, o.TargetDurationSec = 5;
         // The voice's end lies before its start, which makes the range unusable, and the whole
         // voice file is read without -ss or -t.
         o.VoicePath = "voice.m4a", o.VoiceStartSec = 4, o.VoiceEndSec = 2, o.OriginalVolume = 80;
         // The second span has no length and is dropped; only the one from 1 to 2.5 s reaches the
         // filter that sets the original sound to zero. The times are those of the output, since
         // the tempo change comes earlier in the chain.
         o.VoiceSpans = {{1, 2.5}, {3, 3}};
         render(o);
         return std::vector<Call>{
             probeCall(S),
             encode({"ffmpeg", "-hide_banner", "-y", "-ss", "2.000", "-t", "10.000", "-i", S, "-i", V},
                    "[0:v]" + kScale720 +
                        "setpts=PTS/2.000,fps=30/1,format=yuv420p[v];"
                        "[1:a]volume=100/100,aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[voice];"
                        "[0:a]atempo=2.000,volume=80/100,volume=0:enable='between(t,1.000,2.500)',aresample=48000,"
                        "aformat=sample_fmts=fltp:channel_layouts=stereo,apad,atrim=0:5.000[orig];"
                        "[voice][orig]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,atrim=0:5.000[a]",
                    "5.000"),
             probeCall(O)};
       }},
      {"voice over a silent source",
       [&] {
         probeFor("src.mp4", probeJSON(true, false));
         SegmentOptions o;
         // A volume of 80 is asked for a source that has no sound, so there is nothing to mix and
         // the voice alone is mapped. No silent input is needed either, because the voice supplies
         // the audio stream.
         o.EndSec = 3, o.VoicePath = "voice.m4a", o.OriginalVolume = 80, o.VoiceSpans = {{0, 1}};
         render(o);
         return std::vector<Call>{
             probeCall(S),
             encode({"ffmpeg", "-hide_banner", "-y", "-ss", "0.000", "-t", "3.000", "-i", S, "-i", V},
                    "[0:v]" + kScale720 +
                        "fps=30/1,format=yuv420p[v];"
                        "[1:a]volume=100/100,aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a]",
                    "3.000"),
             probeCall(O)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::vector<Call> want = c.run();
    EXPECT_EQ(calls(), want);
  }
}

TEST_F(FFmpegStandIn, SegmentRefusalsRunNothing) {
  SegmentOptions o;
  // Equal start and end leave nothing to render, so the span has to be longer than zero.
  o.SourcePath = "src.mp4", o.StartSec = 5, o.EndSec = 5;
  EXPECT_EQ(RenderSegment({}, "o.mp4", o).error().message(), "无效的时间区间: 5.000 - 5.000");
  // The span is still the empty one from above, yet the path is reported: the source is resolved
  // before the span is checked.
  o.SourcePath = "gone.mp4";
  EXPECT_TRUE(RenderSegment({}, "o.mp4", o).error().message().starts_with("无法解析路径 gone.mp4: "));
  o.SourcePath = "src.mp4", o.EndSec = 6;
  // The span is valid by now, so the refusal comes from the output name, which is completed to
  // src.mp4.
  EXPECT_EQ(RenderSegment({}, "src.mov", o).error().message(), "输出路径不能与输入相同: " + out("src.mp4"));
  // A voice whose name begins with a dash would read as an option.
  o.VoicePath = "-voice.m4a";
  testing::writeText(wd_ / "-voice.m4a", "x");
  probe(probeJSON(true, true));
  auto dashed = RenderSegment({}, "o.mp4", o);
  ASSERT_FALSE(dashed);
  EXPECT_EQ(dashed.error().message(), "无效的文件名 \"-voice.m4a\": 不能以短横线开头");
  EXPECT_TRUE(calls().empty());
}

TEST_F(FFmpegStandIn, VoiceBedCommandLine) {
  VoiceBedOptions o;
  o.TotalSec = 4;
  // The start of 0.0004 s rounds to nothing, so the first piece gets no delay. A volume of 0
  // stands for 100. The second piece has an end equal to its start in the source, so it seeks to 3
  // s without a length, and its speed of 3 is split into tempo stages 2 and 1.5.
  o.Segments = {{"voice.m4a", 0.0004, 1, 0, 0, 1, 0}, {"voice2.m4a", 1.5, 1, 3, 3, 3, 80}};
  // The name is returned and passed to ffmpeg just as given, unlike the outputs that are completed
  // to a full path.
  EXPECT_EQ(RenderVoiceBed({}, "bed.m4a", o).value(), "bed.m4a");
  const std::string chainTail = ",aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,";
  EXPECT_EQ(calls(),
            (std::vector<Call>{
                {"ffmpeg", "-hide_banner", "-y", "-i", in("voice.m4a"), "-ss", "3.000", "-i", in("voice2.m4a"), "-f",
                 "lavfi", "-t", "4.000", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000", "-filter_complex",
                 // The two pieces follow one another, so they play from one lane: the first
                 // padded up to where the second starts (1.5 s at 48 kHz).
                 "[0:a]volume=100/100,atrim=0:1.000,apad,atrim=0:1.000" + chainTail +
                     "apad=whole_len=72000,asetpts=N/SR/TB[s0];"
                     "[1:a]atempo=2.0000,atempo=1.5000,volume=80/100,atrim=0:1.000,apad,atrim=0:1.000" +
                     chainTail +
                     "asetpts=N/SR/TB[s1];"
                     "[s0][s1]concat=n=2:v=0:a=1[l0];"
                     "[2:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[base];"
                     "[l0][base]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,atrim=0:4.000[out]",
                 "-map", "[out]", "-c:a", "aac", "-b:a", "128k", "bed.m4a"}}));

  // Three voices at once need three lanes: every piece is then an input of the mix of its own,
  // delayed from the start of the bed.
  reset();
  // The pieces cover 0 to 2, 0.5 to 2.5 and 1 to 3 s, so between 1 and 2 s all three sound
  // together. The third one's start shows up as a delay of 1000 ms on both channels, and with the
  // silent base the mix has four inputs.
  o.Segments = {{"voice.m4a", 0, 2, 0, 0, 1, 0}, {"voice.m4a", 0.5, 2, 0, 0, 1, 0}, {"voice.m4a", 1, 2, 0, 0, 1, 0}};
  ASSERT_TRUE(RenderVoiceBed({}, "bed.m4a", o));
  // Index 16 is the filter graph: the tool, two general options, three inputs of two arguments
  // each, six arguments for the silent input and -filter_complex come before it.
  const std::string graph = calls().at(0).at(16);
  EXPECT_TRUE(graph.find("adelay=1000|1000,asetpts=N/SR/TB[s2]") != std::string::npos) << graph;
  EXPECT_TRUE(graph.ends_with(
      "[s0][s1][s2][base]amix=inputs=4:duration=longest:dropout_transition=0:normalize=0,atrim=0:4.000[out]"))
      << graph;

  reset();
  // The usable range from 1 to 2.5 s gives a length of 1.5 s on the input. That adds four
  // arguments, as two more plain inputs would, so the graph stays at index 16.
  o.Segments = {{"voice.m4a", 0, 2, 1, 2.5, 1, 100}};
  o.Video = {0, 0, "", 16000, "mono"};
  ASSERT_TRUE(RenderVoiceBed({}, "bed.m4a", o));
  Call c = calls().at(0);
  EXPECT_EQ(Call(c.begin() + 3, c.begin() + 8), (Call{"-ss", "1.000", "-t", "1.500", "-i"}));
  EXPECT_EQ(c.at(15), "-filter_complex");
  EXPECT_TRUE(c.at(16).ends_with(
      "[s0][base]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,atrim=0:4.000[out]"))
      << c.at(16);
  EXPECT_TRUE(c.at(16).find("aresample=16000,aformat=sample_fmts=fltp:channel_layouts=mono") != std::string::npos);

  reset();
  // With no pieces and no length, the missing pieces are reported first. The next call has pieces,
  // so the length of 0 is what remains to refuse.
  EXPECT_EQ(RenderVoiceBed({}, "bed.m4a", {{}, 0, {}}).error().message(), "配音床没有片段");
  EXPECT_EQ(RenderVoiceBed({}, "bed.m4a", {o.Segments, 0, {}}).error().message(), "配音床总时长无效");
  o.Segments.push_back({"gone.m4a", 0, 1, 0, 0, 1, 0});
  EXPECT_TRUE(RenderVoiceBed({}, "bed.m4a", o).error().message().starts_with("无法解析路径 gone.m4a: "));
  EXPECT_TRUE(calls().empty());
  // Removes the missing file again, so the run gets as far as ffmpeg and meets the refusal set on
  // the next line.
  o.Segments.pop_back();
  failOn("[out]");
  EXPECT_TRUE(
      RenderVoiceBed({}, "bed.m4a", o).error().message().starts_with("生成配音床失败: ffmpeg 执行失败(退出码 1)"));
}

TEST_F(FFmpegStandIn, ConcatClipsCommandLine) {
  const std::string C1 = in("c1.mp4"), C2 = in("c2.mp4"), C3 = in("c3.mp4"), M = in("music.mp3"), O = out("final.mp4");
  // The three answers have the same picture but differ in sound: the first has a rate of 44100 and
  // no named layout, the second has no audio at all. The graph takes the 44100 and fills in stereo
  // for the blank layout.
  probeFor("c1.mp4", probeJSON(true, true, 2, 1080, 1920, "30/1", "aac", 44100, 2, ""));
  probeFor("c2.mp4", probeJSON(true, false, 1.5, 1080, 1920));
  probeFor("c3.mp4", probeJSON(true, true, 3, 1080, 1920));
  probeFor("final.mp4", probeJSON(true, true, 6.5));
  ConcatOptions o;
  o.Clips = {"c1.mp4", "c2.mp4", "c3.mp4"};
  // This size is not the one used: the expected graph keeps the 1080x1920 of the first clip. The
  // blank and zero fields leave the frame rate and sample rate to be filled in.
  o.Video = {720, 1280, "", 0, ""};
  o.BGMPath = "music.mp3";
  EXPECT_EQ(ConcatClips({}, "final", o).value(), 6.5);
  // Clips alike in picture come through the concat demuxer as one stream, cut back into one
  // stream per clip where each clip's length ends (less half a frame); each clip's sound is
  // its own input, and a clip without sound gets silence of its length.
  const std::string frame =
      "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,setsar=1";
  // At 30 frames a second half a frame is 0.016667 s. The first cut is 2 - 0.016667 = 1.983333 and
  // the second 2 + 1.5 - 0.016667 = 3.483333, so rounding of timestamps cannot push a clip's first
  // frame to the wrong side.
  std::string graph = "[0:v]setpts=PTS-STARTPTS," + frame + ",segment=timestamps=1.983333|3.483333[c0][c1][c2];";
  // Each clip's sound but the last is cut to the clip's length.
  const int audioOf[] = {1, 3, 2};
  // Lengths are counted in samples at 44100: 2 s make 88200 and 1.5 s make 66150. The last clip
  // has nothing after it that could shift, so it is left uncut.
  const char* cutOf[] = {",atrim=end_sample=88200", ",atrim=end_sample=66150", ""};
  for (int i = 0; i < 3; ++i)
    graph += sprintf(
        "[c%d]setpts=PTS-STARTPTS,fps=30/1,format=yuv420p[v%d];[%d:a]aresample=44100,"
        "aformat=sample_fmts=fltp:channel_layouts=stereo%s[a%d];",
        i, i, audioOf[i], cutOf[i], i);
  // amerge places the two stereo streams side by side as channels 0 to 3. pan then averages the
  // left channels 0 and 2 and the right channels 1 and 3 back into stereo.
  const std::string tail =
      "[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[outv][outa];"
      "[4:a]volume=30/100,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo[bgm];"
      "[outa][bgm]amerge=inputs=2,pan=stereo|c0=0.5*c0+0.5*c2|c1=0.5*c1+0.5*c3[aout]";
  graph += tail;
  auto joined = calls();
  // Three clip probes, the join and the probe of the result. The sizes are asserted first because
  // the list's generated name has to be taken out at a fixed index.
  ASSERT_EQ(joined.size(), 5u);
  ASSERT_GT(joined.at(3).size(), 10u);
  EXPECT_TRUE(joined.at(3).at(10).ends_with(".txt")) << joined.at(3).at(10);
  EXPECT_FALSE(fs::exists(joined.at(3).at(10)));  // the list is removed after the run
  // The name differs on each run, so it is replaced before the whole command is compared.
  joined.at(3).at(10) = "LIST";
  EXPECT_EQ(listOf(4), "file '" + C1 + "'\nfile '" + C2 + "'\nfile '" + C3 + "'\n");
  EXPECT_EQ(joined, (std::vector<Call>{probeCall(C1), probeCall(C2), probeCall(C3),
                                       cat({{"ffmpeg",
                                             "-hide_banner",
                                             "-y",
                                             "-threads",
                                             "2",
                                             "-f",
                                             "concat",
                                             "-safe",
                                             "0",
                                             "-i",
                                             "LIST",
                                             "-threads",
                                             "1",
                                             "-skip_frame",
                                             "all",
                                             "-vn",
                                             "-i",
                                             C1,
                                             "-threads",
                                             "1",
                                             "-skip_frame",
                                             "all",
                                             "-vn",
                                             "-i",
                                             C3,
                                             "-f",
                                             "lavfi",
                                             "-t",
                                             "1.500",
                                             "-i",
                                             "anullsrc=channel_layout=stereo:sample_rate=44100",
                                             "-stream_loop",
                                             "-1",
                                             "-i",
                                             M,
                                             "-filter_complex",
                                             graph,
                                             "-map",
                                             "[outv]",
                                             "-map",
                                             "[aout]"},
                                            kQualityCPU,
                                            {"-pix_fmt", "yuv420p", "-r", "30/1", "-c:a", "aac", "-b:a", "128k",
                                             "-movflags", "+faststart", O}}),
                                       probeCall(O)}));

  // Clips that differ in picture are each an input of their own.
  reset();
  // The reset removed the answers as well, so all of them are set again, this time with another
  // picture size for the second clip.
  probeFor("c1.mp4", probeJSON(true, true, 2, 1080, 1920, "30/1", "aac", 44100, 2, ""));
  probeFor("c2.mp4", probeJSON(true, false, 1.5, 720, 1280));
  probeFor("c3.mp4", probeJSON(true, true, 3, 1080, 1920));
  probeFor("final.mp4", probeJSON(true, true, 6.5));
  EXPECT_EQ(ConcatClips({}, "final", o).value(), 6.5);
  graph.clear();
  // Clip i is now input i for both picture and sound, except that the second clip takes its sound
  // from the silence at input 3. The music remains input 4, so the tail of the graph is the same
  // as before.
  for (int i = 0; i < 3; ++i)
    graph += sprintf(
        "[%d:v]scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2,"
        "setsar=1,fps=30/1,format=yuv420p[v%d];[%d:a]aresample=44100,"
        "aformat=sample_fmts=fltp:channel_layouts=stereo%s[a%d];",
        i, i, i == 1 ? 3 : i, cutOf[i], i);
  graph += tail;
  EXPECT_EQ(calls(), (std::vector<Call>{probeCall(C1), probeCall(C2), probeCall(C3),
                                        cat({{"ffmpeg",
                                              "-hide_banner",
                                              "-y",
                                              "-i",
                                              C1,
                                              "-i",
                                              C2,
                                              "-i",
                                              C3,
                                              "-f",
                                              "lavfi",
                                              "-t",
                                              "1.500",
                                              "-i",
                                              "anullsrc=channel_layout=stereo:sample_rate=44100",
                                              "-stream_loop",
                                              "-1",
                                              "-i",
                                              M,
                                              "-filter_complex",
                                              graph,
                                              "-map",
                                              "[outv]",
                                              "-map",
                                              "[aout]"},
                                             kQualityCPU,
                                             {"-pix_fmt", "yuv420p", "-r", "30/1", "-c:a", "aac", "-b:a", "128k",
                                              "-movflags", "+faststart", O}}),
                                        probeCall(O)}));

  // The target's rate and layout are passed on; blank music means none.
  reset();
  // A height of 0 makes the clip's size unusable, and with no size in the options either the graph
  // falls back to 1280x720.
  probeFor("c1.mp4", probeJSON(true, true, 2, 721, 0));
  o.Clips = {"c1.mp4"};
  o.Video = {0, 0, "25", 22050, "mono"};
  o.BGMPath = "   ";
  // There is no answer for the finished file here, and the join still counts as a success, so the
  // final probe is not a condition for it.
  ASSERT_TRUE(ConcatClips({}, "final", o));
  Call c = calls().at(1);
  auto fc = std::find(c.begin(), c.end(), "-filter_complex");
  ASSERT_NE(fc, c.end());
  EXPECT_EQ(*(fc + 1),
            "[0:v]scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,"
            "setsar=1,fps=25,format=yuv420p[v0];[0:a]aresample=22050,"
            "aformat=sample_fmts=fltp:channel_layouts=mono[a0];[v0][a0]concat=n=1:v=1:a=1[outv][outa]");
  // Without music there is no mixing stage, so the joined sound is mapped directly and the [aout]
  // label does not appear.
  EXPECT_EQ(Call(fc + 2, fc + 6), (Call{"-map", "[outv]", "-map", "[outa]"}));

  reset();
  EXPECT_EQ(ConcatClips({}, "final", {}).error().message(), "没有可合成的片段");
  probeFor("c1.mp4", probeJSON(true, true));
  probeFor("c2.mp4", probeJSON(false, true));
  o.Clips = {"c1.mp4", "c2.mp4"};
  EXPECT_EQ(ConcatClips({}, "final", o).error().message(), "片段不含视频流，无法合成: " + C2);
  // The label is an argument of its own only after -map, so this refuses the join and leaves the
  // probe of the clip alone.
  failOn("[outv]");
  o.Clips = {"c1.mp4"};
  EXPECT_TRUE(
      ConcatClips({}, "final", o).error().message().starts_with("合成成片失败: 重编码拼接失败: ffmpeg 执行失败"));
}

TEST_F(FFmpegStandIn, MergeTakesTheCheapestWay) {
  const std::string A = in("c1.mp4"), B = in("c2.mp4"), C = in("c3.mp4");
  const std::string base = probeJSON(true, true, 5);
  struct Case {
    std::string name;
    std::vector<std::string> probes;  // answers for c1, c2, c3
    std::string mode;
    // The list's path is generated, so its place is held by "LIST" and the recorded name is
    // replaced before the comparison.
    Call joinHead;  // the join's arguments after -hide_banner -y
  };
  // The modes go from cheapest to dearest. Inputs that are alike are copied; a differing sample
  // rate costs only an audio encode; one input without sound among others with it needs a full
  // encode. In that last case six channels with a blank layout read as 5.1, and the unknown length
  // of the third input gives 1 s of silence.
  const Case cases[] = {
      {"copy", {base, base}, "copy", {"-f", "concat", "-safe", "0", "-i", "LIST", "-c", "copy"}},
      {"audio only",
       {base, probeJSON(true, true, 5, 1280, 720, "30/1", "aac", 44100)},
       "audio_encode",
       {"-f", "concat", "-safe", "0", "-i", "LIST", "-c:v", "copy", "-c:a", "aac", "-b:a", "128k"}},
      {"no audio anywhere",
       {probeJSON(true, false), probeJSON(true, false)},
       "copy",
       {"-f", "concat", "-safe", "0", "-i", "LIST", "-c", "copy"}},
      {"third lacks audio",
       {probeJSON(true, true, 5, 1280, 720, "30/1", "aac", 48000, 6, ""),
        probeJSON(true, true, 5, 1280, 720, "30/1", "aac", 48000, 6, ""), probeJSON(true, false, 0)},
       "reencode",
       {"-i", A, "-i", B, "-i", C, "-f", "lavfi", "-t", "1.000", "-i",
        "anullsrc=channel_layout=5.1:sample_rate=48000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::vector<std::string> inputs;
    for (size_t i = 0; i < c.probes.size(); ++i) {
      probeFor(sprintf("c%d.mp4", i + 1), c.probes[i]);
      inputs.push_back(sprintf("c%d.mp4", i + 1));
    }
    probeFor("merged.mp4", probeJSON(true, true, 10));
    auto r = MergeVideos({}, inputs, "merged");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Mode, c.mode);
    EXPECT_EQ(r->Compatibility.Mode, c.mode);
    EXPECT_EQ(r->Path, out("merged.mp4"));
    EXPECT_EQ(r->Duration, 10);
    auto got = calls();
    // One probe for each input, then the join and the probe of the result. The join is therefore
    // at index inputs.size(), and its list, counted from 1, has the number inputs.size() + 1.
    ASSERT_EQ(got.size(), inputs.size() + 2);
    Call join = got[inputs.size()];
    ASSERT_GT(join.size(), c.joinHead.size() + 3);
    // The first three arguments are the tool's name, -hide_banner and -y, which are the same for
    // every mode.
    Call head(join.begin() + 3, join.begin() + 3 + static_cast<long>(c.joinHead.size()));
    if (c.mode != "reencode") {
      EXPECT_EQ(listOf(static_cast<int>(inputs.size()) + 1), "file '" + A + "'\nfile '" + B + "'\n");
      EXPECT_EQ(join.back(), out("merged.mp4"));
      EXPECT_EQ(Call(join.end() - 3, join.end() - 1), (Call{"-movflags", "+faststart"}));
      // Index 5 is the value of -i in a head that begins with -f concat -safe 0.
      head[5] = "LIST";
    } else {
      EXPECT_NE(std::find(join.begin(), join.end(), "[outv]"), join.end());
    }
    EXPECT_EQ(head, c.joinHead);
  }
  // No list file is left behind.
  for (const auto& e : fs::recursive_directory_iterator(tempDir().value()))
    EXPECT_FALSE(e.path().filename().string().starts_with("concat_")) << e.path();
}

TEST_F(FFmpegStandIn, MergeEdgeCases) {
  const std::string base = probeJSON(true, true, 5);
  probe(base);
  // A quote is written as '\'' into the list; a backslash stays a character of the name.
  ASSERT_TRUE(MergeVideos({}, {"it's.mp4", "a\\b.mp4"}, "m.mp4"));
  // Two probes come first, so the join is call 3. The expected text closes the quoted string, adds
  // an escaped quote and opens the string again, while the backslash goes in unchanged.
  EXPECT_EQ(listOf(3), "file '" + in("it's.mp4").replace(in("it's.mp4").find('\''), 1, "'\\''") + "'\nfile '" +
                           in("a\\b.mp4") + "'\n");

  // A name with a line break (or any control character) is refused before any tool runs:
  // it could never go into a list, and no name the user picks holds one.
  reset();
  probe(base);
  testing::writeText(wd_ / "line\nbreak.mp4", "x");
  auto r = MergeVideos({}, {"c1.mp4", "line\nbreak.mp4"}, "m2.mp4");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("路径包含非法控制字符: \"line\\nbreak.mp4\""), std::string::npos)
      << r.error().message();
  // Two probes and a join would have left a third record with a list, so its absence shows that no
  // join was run.
  EXPECT_FALSE(fs::exists(dir_ / "list3"));

  // A failed demuxer join removes its list too.
  reset();
  probe(base);
  // Only the join has "concat" as an argument, the value of -f, so both probes still succeed.
  failOn("concat");
  EXPECT_TRUE(
      MergeVideos({}, {"c1.mp4", "c2.mp4"}, "m3.mp4").error().message().starts_with("拼接视频失败: ffmpeg 执行失败"));
  EXPECT_TRUE(fs::exists(dir_ / "list3"));
  for (const auto& e : fs::recursive_directory_iterator(tempDir().value()))
    EXPECT_FALSE(e.path().filename().string().starts_with("concat_")) << e.path();

  reset();
  EXPECT_EQ(MergeVideos({}, {"c1.mp4"}, "m").error().message(), "至少需要 2 个视频文件才能合并");
  // A toolchain with an empty ffprobe path is refused as a whole, even though ffmpeg is named.
  EXPECT_EQ(mergeWith({}, Toolchain{"ffmpeg", ""}, {"c1.mp4", "c2.mp4"}, "m").error().message(),
            "ffmpeg/ffprobe 不可用");
  // The completed name is checked against the inputs before anything runs.
  testing::writeText(wd_ / "c4", "x");
  testing::writeText(wd_ / "c4.mp4", "x");
  // The output "c4" names an existing file that is no input; it is the completed c4.mp4 that
  // collides with the first one.
  EXPECT_EQ(MergeVideos({}, {"c4.mp4", "c1.mp4"}, "c4").error().message(), "输出路径不能与输入相同: " + out("c4.mp4"));
  EXPECT_TRUE(calls().empty());
  probeFor("c2.mp4", probeJSON(false, true));
  probeFor("c1.mp4", base);
  EXPECT_EQ(MergeVideos({}, {"c1.mp4", "c2.mp4"}, "m").error().message(),
            "文件不含视频流，无法参与合并: " + in("c2.mp4"));
}

// A file probed before and unchanged since is answered without ffprobe; any change of its
// identity, size or modification time runs ffprobe again.
TEST_F(FFmpegStandIn, ProbeRemembersUnchangedFiles) {
  const std::string S = in("src.mp4");
  // Returns -1 after a failed probe, so a check on the length fails without reading a value that
  // is not there.
  auto duration = [&](const std::string& path) {
    auto m = Probe({}, Default(), path);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->Duration : -1;
  };
  probe(probeJSON(true, true, 10));
  auto first = Probe({}, Default(), "src.mp4");
  ASSERT_TRUE(first) << first.error().message();
  // Another spelling of the same path leads to the same remembered answer, because the path is
  // resolved first.
  auto again = Probe({}, Default(), "./src.mp4");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(json::marshal(*again).value(), json::marshal(*first).value());
  // The operations share the answers: the source is known, the new output is probed.
  SegmentOptions o;
  o.SourcePath = "src.mp4", o.EndSec = 2;
  ASSERT_TRUE(RenderSegment({}, "o.mp4", o));
  auto got = calls();
  // One probe serves both calls above and the render. Only the encode and the probe of the new
  // output are added.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], probeCall(S));
  EXPECT_EQ(got[1][0], "ffmpeg");
  EXPECT_EQ(got[2], probeCall(out("o.mp4")));

  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  // Each change keeps the other properties fixed, so each one shows that a single property is
  // enough to make the answer stale.
  const Change changes[] = {
      {"rewritten to another size, same time",
       [&] {
         timespec t = modifiedAt(S);
         testing::writeText(S, "xy");
         setModified(S, t);
       }},
      {"same size, a nanosecond later",
       [&] {
         timespec t = modifiedAt(S);
         // The remainder keeps the value in the valid range: 999999999 wraps round to 0, which
         // still differs from the time before.
         t.tv_nsec = (t.tv_nsec + 1) % 1'000'000'000;
         setModified(S, t);
       }},
      {"replaced by another file of the same size and time",
       [&] {
         timespec t = modifiedAt(S);
         std::string other = wd_ / "other.tmp";
         testing::writeText(other, testing::readText(S));
         setModified(other, t);
         // A rename keeps the moved file's own inode, so size and time match the old file and only
         // the identity differs.
         fs::rename(other, S);
       }},
  };
  double want = 10;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    clearRecords();
    // answer() is used and not probe(), which would also touch every file and hide the effect of
    // the change being tested. The length rises by one each time, from 11 to 13, so an old answer
    // cannot pass for a new one.
    answer("probe.json", probeJSON(true, true, ++want));
    c.apply();
    EXPECT_EQ(duration("src.mp4"), want);
    // The first call runs ffprobe and the second is answered from memory, which the single
    // recorded call below confirms.
    EXPECT_EQ(duration("src.mp4"), want);
    EXPECT_EQ(calls(), (std::vector<Call>{probeCall(S)}));
  }

  // A failed probe is not remembered.
  clearRecords();
  answer("probe.json", probeJSON(true, true, 3));
  // The word is the file's resolved path, which is the last argument of its probe, so only this
  // file is refused.
  failOn(in("c1.mp4"));
  EXPECT_TRUE(Probe({}, Default(), "c1.mp4").error().message().starts_with("ffprobe 探测失败: "));
  fs::remove(dir_ / "fail");
  EXPECT_EQ(duration("c1.mp4"), 3);
  EXPECT_EQ(duration("c1.mp4"), 3);
  // The refused run and the first good one are recorded; the third request adds nothing.
  EXPECT_EQ(calls().size(), 2u);

  // A path that cannot be examined is probed every time and never remembered.
  clearRecords();
  answer("probe.json", probeJSON(true, true, 4));
  const std::string gone = wd_ / "gone.mp4";
  // This entry point takes a path that is already resolved, so a missing file gets as far as
  // ffprobe, where the general answer serves it. Without a file there is no identity, size or time
  // to remember the answer by.
  EXPECT_EQ(probeResolved({}, Default(), gone).value().Duration, 4);
  EXPECT_EQ(probeResolved({}, Default(), gone).value().Duration, 4);
  EXPECT_EQ(calls(), (std::vector<Call>{probeCall(gone), probeCall(gone)}));

  // An ended context is refused at once, known file or not.
  clearRecords();
  auto cc = with_cancel(Context::background());
  cc.cancel();
  // The first file has a remembered answer and the second has not been probed in this test, so
  // both routes are covered.
  for (const char* name : {"src.mp4", "voice.m4a"}) {
    auto r = Probe(cc.ctx, Default(), name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("ffprobe 探测失败: ffprobe 执行被取消: ")) << r.error().message();
  }
  EXPECT_TRUE(calls().empty());
  // The answers were deleted with the records, so the length of 13 can only come from memory: the
  // refused calls did not drop what was known.
  EXPECT_EQ(duration("src.mp4"), want);
}

TEST_F(FFmpegStandIn, ConcurrentProbesAgree) {
  const std::string S = in("src.mp4"), V = in("voice.m4a");
  probeFor("src.mp4", probeJSON(true, true, 7));
  probeFor("voice.m4a", probeJSON(false, true, 9));
  // Mismatches are counted in the threads and checked once after they have ended.
  std::atomic<int> wrong{0};
  {
    // The block ends the life of the jthreads, which join when destroyed, so the count is final
    // when it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Neighbouring threads begin with different files and every thread alternates, so each
          // file is asked for by several threads at about the same time.
          bool src = (t + i) % 2 == 0;
          auto m = Probe({}, Default(), src ? "src.mp4" : "voice.m4a");
          if (!m || m->Path != (src ? S : V) || m->Duration != (src ? 7 : 9) || m->HasVideo != src) ++wrong;
        }
      });
  }
  EXPECT_EQ(wrong.load(), 0);
  // Both answers are kept: no further runs.
  clearRecords();
  // No answer files are left at this point, so a new ffprobe run would fail and value() would
  // throw.
  EXPECT_EQ(Probe({}, Default(), "src.mp4").value().Duration, 7);
  EXPECT_EQ(Probe({}, Default(), "voice.m4a").value().Duration, 9);
  EXPECT_TRUE(calls().empty());
}

TEST_F(FFmpegStandIn, HardwareEncodeFallsBackOnceToTheProcessor) {
  probe(probeJSON(true, true));
  SegmentOptions o;
  o.SourcePath = "src.mp4", o.EndSec = 2;
  const Call nvenc{"-c:v", "h264_nvenc", "-preset", "p7", "-tune", "hq", "-rc", "vbr", "-cq", "19", "-b:v", "0"};
  // Gives the argument after -c:v. The call must contain that option, since the position found is
  // used without a check.
  auto encoderOf = [](const Call& c) { return c[std::find(c.begin(), c.end(), "-c:v") - c.begin() + 1]; };

  // The hardware encoder works: one run.
  ConfigureGPUAcceleration(true, "h264_nvenc");
  ASSERT_TRUE(RenderSegment({}, "o.mp4", o));
  auto got = calls();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(std::search(got[1].begin(), got[1].end(), nvenc.begin(), nvenc.end()), got[1].end());
  EXPECT_TRUE(logs().empty());

  // It fails: one retry on libx264 with the same list around it, and the log line.
  reset();
  probe(probeJSON(true, true));
  failOn("h264_nvenc");
  ASSERT_TRUE(RenderSegment({}, "o.mp4", o));
  got = calls();
  // The source probe, the refused hardware run, the retry on the processor and the probe of the
  // output.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(encoderOf(got[1]), "h264_nvenc");
  EXPECT_EQ(encoderOf(got[2]), "libx264");
  Call cpu = got[1];
  // The expected retry is derived from the recorded hardware command by exchanging just the
  // encoder arguments in place. Any other difference between the two runs, in inputs, graph or
  // output, makes the comparison fail.
  auto at = std::search(cpu.begin(), cpu.end(), nvenc.begin(), nvenc.end());
  at = cpu.erase(at, at + static_cast<long>(nvenc.size()));
  cpu.insert(at, kQualityCPU.begin(), kQualityCPU.end());
  EXPECT_EQ(got[2], cpu);
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_NE(logs()[0].find("[ffmpeg] 硬件编码失败，回退 CPU 重试: ffmpeg 执行失败(退出码 1): exit status 1, 输出: "
                           "stand-in refuses h264_nvenc"),
            std::string::npos)
      << logs()[0];

  // Both fail: the processor's error is the one returned. The encoder stays active.
  reset();
  probe(probeJSON(true, true));
  failOn("h264_nvenc");
  failOn("libx264");
  auto r = RenderSegment({}, "o.mp4", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "渲染片段失败: ffmpeg 执行失败(退出码 1): exit status 1, 输出: stand-in refuses libx264");
  // One failed encode does not switch the hardware encoder off, so the next encode would try it
  // again.
  EXPECT_EQ(VideoEncodeArgs(EncodeMode::Fast).args, (Call{"-c:v", "h264_nvenc", "-preset", "p3"}));

  // With acceleration off a failing encode is not retried and nothing is logged.
  ConfigureGPUAcceleration(false, "h264_nvenc");
  reset();
  probe(probeJSON(true, true));
  failOn("libx264");
  // Clearing the records does not touch the captured log, which still holds lines from the cases
  // above, so the count is compared with itself and not with zero.
  size_t before = logs().size();
  // Dropping the audio avoids the probe, so the single recorded call is the failed encode.
  ASSERT_FALSE(CompressVideo({}, "src.mp4", "c.mp4", 0, true, 0, 0));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(logs().size(), before);
}

TEST_F(FFmpegStandIn, DetectionTriesTheEncodersInOrder) {
  fs::create_directory(wd_ / "assets");
  // Detection encodes this sample from the assets folder under the current folder, so it has to
  // exist there for the attempts to run.
  testing::writeText(wd_ / "assets/test.mp4", "x");
  const std::string T = out("assets/test.mp4");
  auto attempt = [&](const HWEncoder& hw) {
    return cat({{"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-t", "2", "-i", T, "-c:v", hw.Encoder},
                hw.QualityArgs,
                {"-pix_fmt", "yuv420p", "-an", "-f", "null", "-"}});
  };
  const auto& table = hwEncoders();
  // The first two rows are refused, so the third one, Intel's, is the first to succeed. No word is
  // needed for later rows, as the search ends there.
  failOn("h264_nvenc");
  failOn("h264_amf");
  GPUInfo g = DetectGPUAcceleration({});
  EXPECT_TRUE(g.Supported);
  EXPECT_EQ(g.Vendor, "Intel");
  EXPECT_EQ(g.Encoder, "h264_qsv");
  EXPECT_EQ(g.Reason, "");
  EXPECT_EQ(calls(), (std::vector<Call>{attempt(table[0]), attempt(table[1]), attempt(table[2])}));
  EXPECT_EQ(json::marshal(g).value(), R"({"supported":true,"vendor":"Intel","encoder":"h264_qsv","reason":""})");
  // Detection leaves the active encoder alone.
  EXPECT_FALSE(VideoEncodeArgs(EncodeMode::Fast).hardware);

  // NVIDIA works: later rows are not tried.
  reset();
  g = DetectGPUAcceleration({});
  EXPECT_EQ(g.Encoder, "h264_nvenc");
  EXPECT_EQ(calls().size(), 1u);

  // A deadline that passes during the first attempt ends the others at once.
  reset();
  // The refusals went with the reset, so without the five-second wait this encoder would succeed
  // as it did just above.
  sleepOn("h264_nvenc");
  auto cc = with_timeout(Context::background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  g = DetectGPUAcceleration(cc.ctx);
  // The limit lies between the deadline of 0.3 s and the wait of 5 s, so passing it shows that the
  // running attempt was ended and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(g.Supported);
  EXPECT_EQ(g.Reason, "未检测到可用的显卡编码器（NVIDIA/AMD/Intel）");
  // With the context over, the remaining rows are not started at all; a started one would have
  // left a record.
  EXPECT_EQ(calls().size(), 1u);
}

}  // namespace
}  // namespace corvanta::ffmpeg
