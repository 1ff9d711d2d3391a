// Real runs of Debian's ffmpeg on small generated media: what the outputs hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "base/gofmt.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "internal/ffmpeg/testing.h"

namespace corvanta::ffmpeg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WorkDir;

MediaInfo probeOf(const std::string& path) {
  auto m = Probe({}, Default(), path);
  EXPECT_TRUE(m) << m.error().message();
  return m.value_or(MediaInfo{});
}

// The loudest sample (dB) of `len` seconds from `start`; -inf for digital silence.
double maxVolume(const std::string& path, double start, double len) {
  process::Options o;
  o.program = "/usr/bin/ffmpeg";
  o.args = {"-hide_banner",
            "-nostdin",
            "-ss",
            formatSeconds(start),
            "-t",
            formatSeconds(len),
            "-i",
            path,
            "-af",
            "volumedetect",
            "-f",
            "null",
            "-"};
  auto out = process::run(o);
  EXPECT_FALSE(out.error) << out.result.err;
  std::smatch m;
  if (!std::regex_search(out.result.err, m, std::regex("max_volume: (-?inf|-?[0-9.]+) dB"))) {
    ADD_FAILURE() << out.result.err;
    return 0;
  }
  return m[1].str().find("inf") != std::string::npos ? -1e9 : std::stod(m[1].str());
}

// The hash of every decoded frame of one stream ("v" or "a") of `path`, in order.
std::vector<std::string> frameHashes(const std::string& path, const std::string& stream) {
  process::Options o;
  o.program = "/usr/bin/ffmpeg";
  o.args = {"-hide_banner", "-nostdin", "-v", "error", "-i", path, "-map", "0:" + stream, "-f", "framemd5", "-"};
  auto out = process::run(o);
  EXPECT_FALSE(out.error) << out.result.err;
  std::vector<std::string> hashes;
  std::istringstream lines(out.result.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 2));
  return hashes;
}

TEST(FFmpegMedia, SplitsA400SecondClipIntoPartsOf180) {
  WorkDir wd;
  std::string src = testing::videoOnly("long400.mp4", "64x36", 3, 400);
  auto parts = SplitVideoSegments({}, src, "parts", 0, false, 180, 0, 0);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  const double want[3] = {180, 180, 40};
  for (int i = 0; i < 3; ++i) {
    const Segment& s = (*parts)[i];
    EXPECT_TRUE(s.Path.ends_with(sprintf("/parts/long400_part%02d.mp4", i + 1))) << s.Path;
    EXPECT_EQ(s.Start, 180.0 * i);
    EXPECT_EQ(s.End, 180.0 * i + want[i]);
    MediaInfo m = probeOf(s.Path);
    EXPECT_NEAR(m.Duration, want[i], 0.7);
    EXPECT_EQ(m.FrameRateRational, "3/1");
    EXPECT_TRUE(m.HasVideo);
    EXPECT_FALSE(m.HasAudio);
  }
}

TEST(FFmpegMedia, RendersASpedUpSegmentWithHeldLastFrame) {
  WorkDir wd;
  std::string src = testing::videoWithAudio("seg_src.mp4", "320x180", 15, 10);
  SegmentOptions o;
  o.SourcePath = src, o.StartSec = 0, o.EndSec = 10, o.Speed = 2, o.TargetDurationSec = 8, o.OriginalVolume = 100;
  auto d = RenderSegment({}, "seg.mov", o);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_NEAR(*d, 8.0, 0.1);
  MediaInfo m = probeOf("seg.mp4");
  EXPECT_NEAR(m.Duration, 8.0, 0.1);
  EXPECT_EQ(m.VideoCodec, "h264");
  EXPECT_EQ(m.Width, 1280);
  EXPECT_EQ(m.Height, 720);
  EXPECT_EQ(m.PixelFormat, "yuv420p");
  EXPECT_EQ(m.FrameRateRational, "30/1");
  EXPECT_EQ(m.AudioCodec, "aac");
  EXPECT_EQ(m.AudioSampleRate, 48000);
  EXPECT_EQ(m.AudioChannelLayout, "stereo");
  // The sped-up sound fills the first 5 s; the held frame is silent.
  EXPECT_GT(maxVolume("seg.mp4", 1, 3), -30);
  EXPECT_LT(maxVolume("seg.mp4", 5.5, 2), -60);
}

// One atempo stage refuses factors below 0.5; a slow segment still gets its sound.
TEST(FFmpegMedia, RendersASegmentSlowerThanHalfSpeed) {
  WorkDir wd;
  std::string src = testing::videoWithAudio("seg_src.mp4", "320x180", 15, 10);
  SegmentOptions o;
  o.SourcePath = src, o.StartSec = 2, o.EndSec = 3, o.Speed = 0.4, o.OriginalVolume = 100;
  o.Video = {320, 180, "15", 0, ""};
  auto d = RenderSegment({}, "slow.mp4", o);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_NEAR(*d, 1.0, 0.1);  // the target length: the interval's 1 s
  // The whole second of slowed picture has sound.
  EXPECT_GT(maxVolume("slow.mp4", 0.2, 0.6), -30);
}

TEST(FFmpegMedia, RendersSegmentsWithVoice) {
  WorkDir wd;
  std::string src = testing::videoWithAudio("seg_src.mp4", "320x180", 15, 10);
  std::string voice = testing::tone("voice3.m4a", 3, 880);
  SegmentOptions o;
  o.SourcePath = src, o.EndSec = 3, o.VoicePath = voice, o.VoiceStartSec = 1, o.VoiceEndSec = 2;
  o.OriginalVolume = 50, o.VoiceSpans = {{0, 1}};
  o.Video = {320, 180, "15", 0, ""};
  auto d = RenderSegment({}, "voiced.mp4", o);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_NEAR(*d, 3.0, 0.1);
  MediaInfo m = probeOf("voiced.mp4");
  EXPECT_TRUE(m.HasAudio);
  EXPECT_EQ(m.Width, 320);
}

// A segment started ahead, held while another renders, comes out byte for byte as one
// rendered in its turn; its pipe is gone afterwards. Not finishing it leaves no file.
TEST(FFmpegMedia, ASegmentStartedAheadRendersTheSameFile) {
  WorkDir wd;
  std::string src = testing::videoWithAudio("seg_src.mp4", "320x180", 15, 10);
  std::string voice = testing::tone("voice3.m4a", 3, 880);
  SegmentOptions o;
  o.SourcePath = src, o.StartSec = 1, o.EndSec = 3, o.VoicePath = voice, o.VoiceEndSec = 2;
  o.Video = {320, 180, "15", 0, ""};
  auto ahead = StartSegment({}, "ahead.mp4", o, SegmentStart::Ahead);
  ASSERT_TRUE(ahead) << ahead.error().message();
  EXPECT_TRUE(fs::is_fifo("ahead.mp4.hold"));
  auto unused = StartSegment({}, "unused.mp4", o, SegmentStart::Ahead);
  ASSERT_TRUE(unused);
  auto inTurn = RenderSegment({}, "in_turn.mp4", o);
  ASSERT_TRUE(inTurn) << inTurn.error().message();
  auto d = (*ahead)->Finish({});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(*d, *inTurn);
  EXPECT_EQ(testing::readText("ahead.mp4"), testing::readText("in_turn.mp4"));
  EXPECT_FALSE(fs::exists("ahead.mp4.hold"));
  unused->reset();
  EXPECT_FALSE(fs::exists("unused.mp4"));
  EXPECT_FALSE(fs::exists("unused.mp4.hold"));
}

// A segment started before its voice file is made reads the voice once it is there, to the
// same bytes; a voice that never comes, or a link put in its place, fails the segment.
TEST(FFmpegMedia, ASegmentStartedBeforeItsVoiceReadsItOnceMade) {
  WorkDir wd;
  std::string src = testing::videoWithAudio("seg_src.mp4", "320x180", 15, 10);
  SegmentOptions o;
  o.SourcePath = src, o.EndSec = 2, o.VoiceEndSec = 2, o.OriginalVolume = 50, o.VoiceSpans = {{0, 1}};
  o.Video = {320, 180, "15", 0, ""};
  o.VoicePath = "later.m4a";
  auto early = StartSegment({}, "early.mp4", o, SegmentStart::AheadOfVoice);
  ASSERT_TRUE(early) << early.error().message();
  auto never = StartSegment({}, "never.mp4", o, SegmentStart::AheadOfVoice);
  ASSERT_TRUE(never);
  std::string made = testing::tone("made.m4a", 3, 880);
  fs::copy_file(made, "later.m4a");
  auto d = (*early)->Finish({});
  ASSERT_TRUE(d) << d.error().message();
  o.VoicePath = made;
  ASSERT_TRUE(RenderSegment({}, "in_turn.mp4", o));
  EXPECT_EQ(testing::readText("early.mp4"), testing::readText("in_turn.mp4"));

  fs::remove("later.m4a");
  fs::create_symlink(made, "later.m4a");
  auto linked = (*never)->Finish({});
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("配音"), std::string::npos) << linked.error().message();
  fs::remove("later.m4a");
  o.VoicePath = "later.m4a";
  auto gone = StartSegment({}, "gone.mp4", o, SegmentStart::AheadOfVoice);
  ASSERT_TRUE(gone);
  auto missing = (*gone)->Finish({});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos) << missing.error().message();
  never->reset(), gone->reset();
  for (const char* f : {"never.mp4", "never.mp4.hold", "gone.mp4", "gone.mp4.hold", "early.mp4.hold"})
    EXPECT_FALSE(fs::exists(f)) << f;
  // In its turn a missing voice is refused at once.
  EXPECT_FALSE(StartSegment({}, "x.mp4", o, SegmentStart::Ahead));
}

TEST(FFmpegMedia, VoiceBedPlacesPiecesInSilence) {
  WorkDir wd;
  std::string piece = testing::tone("piece1.m4a", 1);
  VoiceBedOptions o;
  o.TotalSec = 4;
  o.Segments = {{piece, 0, 1, 0, 0, 1, 0}, {piece, 1.5, 1, 0, 0, 1, 0}};
  auto out = RenderVoiceBed({}, wd / "voice_bed.m4a", o);
  ASSERT_TRUE(out) << out.error().message();
  MediaInfo m = probeOf(*out);
  EXPECT_NEAR(m.Duration, 4.0, 0.05);
  EXPECT_EQ(m.AudioCodec, "aac");
  EXPECT_GT(maxVolume(*out, 0.2, 0.6), -30);
  EXPECT_LT(maxVolume(*out, 1.15, 0.2), -60);
  EXPECT_GT(maxVolume(*out, 1.7, 0.6), -30);
  EXPECT_LT(maxVolume(*out, 2.8, 1.0), -60);
}

// The bed mixed from lanes of pieces holds the very samples of the mix with one input per
// piece: pieces back to back, two voices at once (one of them retimed and quieter), and
// pieces late in a long bed, where the delay filter's single-precision start counts.
TEST(FFmpegMedia, VoiceBedInLanesMatchesOneInputPerPiece) {
  WorkDir wd;
  std::string piece = testing::tone("lane_piece.m4a", 2, 520);
  for (int64_t rate : {44100, 48000}) {
    VoiceBedOptions o;
    o.TotalSec = 126;
    o.Video = {0, 0, "", rate, "stereo"};
    o.Segments = {{piece, 0.0004, 1, 0, 0, 1, 0},       {piece, 1, 0.5, 0.2, 0.9, 1, 0},
                  {piece, 1.5, 0.8, 0, 0, 1, 0},        {piece, 3, 1.5, 0, 2, 1.5, 60},
                  {piece, 3.5, 0.5, 0, 0, 1, 0},        {piece, 123.457, 0.643, 0, 0, 1, 0},
                  {piece, 124.1111, 0.7, 0, 0, 0.8, 0}, {piece, 125.3337, 1.2, 0, 0, 1, 0}};
    auto laned = RenderVoiceBed({}, "laned.m4a", o);
    ASSERT_TRUE(laned) << laned.error().message();
    auto each = renderVoiceBed({}, "each.m4a", o, false);
    ASSERT_TRUE(each) << each.error().message();
    auto a = frameHashes("laned.m4a", "a"), b = frameHashes("each.m4a", "a");
    EXPECT_GT(a.size(), 5000u);
    EXPECT_EQ(a, b) << "sample rate " << rate;
  }
}

TEST(FFmpegMedia, ConcatClipsWithSilentClipAndLoopingMusic) {
  WorkDir wd;
  std::string a = testing::videoWithAudio("cat_a.mp4", "320x180", 25, 2);
  std::string b = testing::videoOnly("cat_b.mp4", "320x180", 25, 1.5);
  std::string music = testing::tone("music1.m4a", 1, 330);
  ConcatOptions o;
  o.Clips = {a, b};
  o.Video = {320, 180, "25", 48000, "stereo"};
  o.BGMPath = music;
  auto d = ConcatClips({}, "final", o);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_NEAR(*d, 3.5, 0.1);
  MediaInfo m = probeOf("final.mp4");
  EXPECT_EQ(m.Width, 320);
  EXPECT_EQ(m.FrameRateRational, "25/1");
  EXPECT_TRUE(m.HasAudio);
  // The music loops on under the clip that has no sound of its own.
  EXPECT_GT(maxVolume("final.mp4", 2.3, 1.0), -40);
}

// Rendered segments read as one picture stream give the join the very pictures, timing and
// sound that one input per clip gives; with music, the mix may end a few audio frames later,
// where the music alone no longer cut the joined sound short. Beyond a few clips, the clips'
// sound is decoded ahead into one file and cut back per clip: the same samples again.
TEST(FFmpegMedia, SegmentsJoinedThroughOneDecoderMatchOneInputPerClip) {
  WorkDir wd;
  std::string src = testing::videoWithAudio("join_src.mp4", "320x180", 30, 6);
  std::string music = testing::tone("join_music.m4a", 1, 330);
  const VideoSpec spec{320, 180, "30/1", 48000, "stereo"};
  struct Cut {
    double start, end, speed, target;
  };
  // Lengths that are no whole number of frames, a slowed clip and a held last frame.
  std::vector<Cut> cuts = {{0, 1.37, 1, 0}, {2, 2.5, 1, 0.8}, {2.5, 3.5, 0.7, 0}, {3.5, 5.5, 2, 0}};
  std::vector<std::string> clips;
  auto render = [&](const Cut& c) {
    SegmentOptions o;
    o.SourcePath = src, o.StartSec = c.start, o.EndSec = c.end, o.Speed = c.speed, o.TargetDurationSec = c.target;
    o.OriginalVolume = 100, o.Video = spec;
    clips.push_back(sprintf("seg%d.mp4", clips.size()));
    auto d = RenderSegment({}, clips.back(), o);
    ASSERT_TRUE(d) << d.error().message();
  };
  for (const auto& c : cuts) render(c);
  auto compare = [&](const std::string& bgm) {
    auto infos = ProbeAll({}, Default(), clips);
    ASSERT_TRUE(infos) << infos.error().message();
    JoinSettings each{"30/1", 48000, "stereo", bgm, 30, false, ""};
    JoinSettings one = each;
    one.RenderedSegments = true;
    ASSERT_TRUE(concatByFilter({}, Default(), *infos, "each.mp4", each));
    ASSERT_TRUE(concatByFilter({}, Default(), *infos, "one.mp4", one));
    const std::string what = sprintf("%d clips, music: %s", clips.size(), bgm);
    EXPECT_EQ(frameHashes("one.mp4", "v"), frameHashes("each.mp4", "v")) << what;
    // The music lasts exactly as long as the joined sound, whichever way the clips are read.
    EXPECT_EQ(frameHashes("one.mp4", "a"), frameHashes("each.mp4", "a")) << what;
    EXPECT_NEAR(probeOf("one.mp4").Duration, probeOf("each.mp4").Duration, 1 / 30.0) << what;
  };
  for (const std::string& bgm : {std::string(), music}) compare(bgm);
  // Enough clips for the sound to be decoded ahead, with short clips whose padded sound
  // outlasts their pictures.
  for (int i = 0; clips.size() < 19; ++i) render({0.2 * i, 0.2 * i + 0.31 + 0.07 * (i % 4), 1, i % 3 ? 0 : 0.5});
  for (const std::string& bgm : {std::string(), music}) compare(bgm);
  EXPECT_TRUE(fs::is_empty(fs::path(*tempFilePath("x", ".txt")).parent_path()));  // no list or sound left
}

// A join started while its last clip is still being made, held until it is there, comes out
// byte for byte as one joined in its turn, from the process started ahead; a last clip
// unlike the one before it is joined by a run of its own, as correctly. Not finishing it
// leaves no process, pipe, list or video.
TEST(FFmpegMedia, AJoinStartedAheadOfItsLastClipJoinsTheSameFile) {
  WorkDir wd;
  std::string src = testing::videoWithAudio("join_src.mp4", "320x180", 30, 4);
  std::string music = testing::tone("join_music.m4a", 1, 330);
  auto render = [&](const std::string& out, double start, double end, const std::string& fps) {
    SegmentOptions o;
    o.SourcePath = src, o.StartSec = start, o.EndSec = end, o.OriginalVolume = 100;
    o.Video = {320, 180, fps, 48000, "stereo"};
    auto d = RenderSegment({}, out, o);
    ASSERT_TRUE(d) << d.error().message();
  };
  render("a.mp4", 0, 1.2, "30/1");
  render("b.mp4", 1.2, 2, "30/1");
  ConcatOptions o;
  o.Clips = {"a.mp4", "b.mp4", "c.mp4"};
  o.Video = {320, 180, "30/1", 48000, "stereo"};
  o.BGMPath = music, o.BGMVolume = 30;
  // The processes that run while `finish` does.
  auto pidsDuring = [](const std::function<void()>& finish) {
    std::set<int> seen;
    auto done = std::async(std::launch::async, finish);
    while (done.wait_for(5ms) != std::future_status::ready)
      for (int pid : testing::childPids()) seen.insert(pid);
    return seen;
  };
  // A single clip is assumed to come out as the join's `Video` settings ask; the join takes
  // their frame rate, so one made at another rate is joined by the same command.
  struct Case {
    std::vector<std::string> clips;
    std::string lastFPS;
    bool heldRunUsed;
  };
  const std::vector<std::string> three = {"a.mp4", "b.mp4", "c.mp4"}, single = {"c.mp4"};
  for (const Case& c : {Case{three, "30/1", true}, Case{three, "25/1", false}, Case{single, "30/1", true},
                        Case{single, "25/1", true}}) {
    SCOPED_TRACE(sprintf("%d clips, last at %s", c.clips.size(), c.lastFPS));
    o.Clips = c.clips;
    fs::remove("c.mp4");
    auto pending = StartConcat({}, "ahead.mp4", o, "join.hold");
    EXPECT_TRUE(fs::is_fifo("join.hold"));
    const std::vector<int> held = testing::childPids();
    ASSERT_EQ(held.size(), 1u);
    render("c.mp4", 2, 3, c.lastFPS);
    Result<double> d = fail("not finished");
    std::set<int> ran = pidsDuring([&] { d = pending->Finish({}); });
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(ran.count(held[0]) == ran.size(), c.heldRunUsed);
    auto inTurn = ConcatClips({}, "in_turn.mp4", o);
    ASSERT_TRUE(inTurn) << inTurn.error().message();
    EXPECT_EQ(*d, *inTurn);
    EXPECT_EQ(testing::readText("ahead.mp4"), testing::readText("in_turn.mp4"));
    pending.reset();
    EXPECT_FALSE(fs::exists("join.hold"));
    EXPECT_TRUE(testing::childPids().empty());
  }

  fs::remove("c.mp4");
  o.Clips = three;
  {
    auto unused = StartConcat({}, "unused.mp4", o, "join.hold");
    EXPECT_EQ(testing::childPids().size(), 1u);
  }
  EXPECT_FALSE(fs::exists("join.hold"));
  EXPECT_TRUE(testing::childPids().empty());
  EXPECT_FALSE(fs::exists("unused.mp4"));
  EXPECT_TRUE(fs::is_empty(fs::path(*tempFilePath("x", ".txt")).parent_path()));  // no list left
}

TEST(FFmpegMedia, MergeChoosesItsWayAndJoinsOddNames) {
  WorkDir wd;
  std::string a = testing::videoWithAudio("m_a.mp4", "320x180", 25, 1);
  std::string a44 = testing::videoWithAudio("m_a44.mp4", "320x180", 25, 1, 44100);
  std::string b30 = testing::videoWithAudio("m_b30.mp4", "320x180", 30, 1);
  fs::copy_file(a, wd / "it's.mp4");
  struct Case {
    std::vector<std::string> inputs;
    std::string mode;
    double duration;
  };
  const Case cases[] = {
      {{a, wd / "it's.mp4"}, "copy", 2},
      {{a, a44}, "audio_encode", 2},
      {{a, b30, a}, "reencode", 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = MergeVideos({}, c.inputs, sprintf("merged%d", ++n));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Mode, c.mode);
    EXPECT_EQ(r->Path, wd / sprintf("merged%d.mp4", n));
    EXPECT_NEAR(r->Duration, c.duration, 0.15);
    EXPECT_TRUE(probeOf(r->Path).HasAudio);
  }
}

TEST(FFmpegMedia, ExtractsAudioAndFrames) {
  WorkDir wd;
  std::string src = testing::videoWithAudio("x_src.mp4", "320x180", 25, 2);
  std::string silent = testing::videoOnly("x_silent.mp4", "320x180", 25, 1);

  MediaInfo mp3 = probeOf(ExtractAudioMP3({}, src, "speech").value());
  EXPECT_EQ(mp3.AudioCodec, "mp3");
  EXPECT_EQ(mp3.AudioSampleRate, 16000);
  EXPECT_EQ(mp3.AudioChannels, 1);
  EXPECT_NEAR(probeOf(ExtractAudioSegmentMP3({}, src, "span", 0.5, 1).value()).Duration, 1.0, 0.1);

  std::string wav = ExtractAudioFromVideo(src).value();
  EXPECT_TRUE(wav.starts_with(tempDir().value() + "/x_src_audio_")) << wav;
  MediaInfo w = probeOf(wav);
  EXPECT_EQ(w.AudioCodec, "pcm_s16le");
  EXPECT_EQ(w.AudioSampleRate, 16000);
  EXPECT_EQ(w.AudioChannelLayout, "mono");

  auto noAudio = ExtractAudioMP3({}, silent, "none");
  ASSERT_FALSE(noAudio);
  EXPECT_TRUE(noAudio.error().message().starts_with("提取音频失败: ffmpeg 执行失败(退出码 "))
      << noAudio.error().message();

  std::string f1 = ExtractFrameFromVideo(src, 1.5).value();
  EXPECT_TRUE(std::regex_search(f1, std::regex("/x_src_frame_1\\.50s_\\d{6}\\.jpg$"))) << f1;
  MediaInfo jpg = probeOf(f1);
  EXPECT_EQ(jpg.Width, 320);
  std::string f2 = ExtractFrameFromVideo(src, 1.5).value();
  if (f2.starts_with(f1.substr(0, f1.size() - 4))) {  // unless the clock ticked over
    EXPECT_EQ(f2, f1.substr(0, f1.size() - 4) + "_1.jpg");
  }
  auto beyond = ExtractFrameFromVideo(src, 100);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().message().starts_with("输出文件")) << beyond.error().message();
}

// ffmpeg's image writer reads "%20b" as a number pattern; the grab must still land where
// its path says.
TEST(FFmpegMedia, FrameGrabInAWorkingFolderWithPercentSigns) {
  WorkDir wd;
  std::string src = testing::videoOnly("clip.mp4", "320x180", 25, 1);
  for (const std::string folder : {"a%20b", "b%d%%c", "c%"}) {
    SCOPED_TRACE(folder);
    fs::create_directory(wd.path() / folder);
    fs::current_path(wd.path() / folder);
    auto frame = ExtractFrameFromVideo(src, 0.5);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_TRUE(frame->starts_with((wd.path() / folder / "temp").string())) << *frame;
    EXPECT_TRUE(testing::readText(*frame).starts_with("\xFF\xD8\xFF")) << *frame;  // a JPEG, where it was named
  }
  fs::current_path(wd.path());
}

TEST(FFmpegMedia, CompressesWithoutEnlarging) {
  WorkDir wd;
  std::string src = testing::videoWithAudio("x_src.mp4", "320x180", 25, 2);
  MediaInfo same = probeOf(CompressVideo({}, src, "same", 721, false, 0, 0).value());
  EXPECT_EQ(same.Width, 320);
  EXPECT_EQ(same.Height, 180);
  EXPECT_EQ(same.FrameRateRational, "3/1");
  EXPECT_TRUE(same.HasAudio);
  MediaInfo small = probeOf(CompressVideo({}, src, "small.mp4", 101, true, 0.5, 1).value());
  EXPECT_EQ(small.Width, 178);
  EXPECT_EQ(small.Height, 100);
  EXPECT_FALSE(small.HasAudio);
  EXPECT_NEAR(small.Duration, 1.0, 0.4);
}

// No GPU here: every hardware encoder fails quickly and detection says so.
TEST(FFmpegMedia, DetectionWithoutHardwareEncoder) {
  WorkDir wd;
  GPUInfo none = DetectGPUAcceleration({});
  EXPECT_FALSE(none.Supported);
  EXPECT_EQ(none.Reason, "未找到 GPU 检测测试视频 assets/test.mp4");

  fs::create_directory(wd / "assets");
  fs::copy_file(CORVANTA_TEST_VIDEO, wd / "assets/test.mp4");
  GPUInfo g = DetectGPUAcceleration({});
  EXPECT_FALSE(g.Supported);
  EXPECT_EQ(g.Vendor, "");
  EXPECT_EQ(g.Encoder, "");
  EXPECT_EQ(g.Reason, "未检测到可用的显卡编码器（NVIDIA/AMD/Intel）");
  // The build's own test video is one ffmpeg decodes.
  EXPECT_TRUE(probeOf(CORVANTA_TEST_VIDEO).HasVideo);
}

}  // namespace
}  // namespace corvanta::ffmpeg
