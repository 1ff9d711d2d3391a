/*
 * Checks the probing code at three levels: the decoding of literal ffprobe replies, the cache on
 * its own with made-up stamps, and real files generated for the test. The literal replies go
 * through parseProbeOutput and start no process. The real-file tests use the default toolchain and
 * the process-wide cache, so the last one copies its files under new names to make ffprobe answer.
 * Expected error texts are compared with their wrapping prefixes, which makes the order of
 * wrapping part of what is tested.
 */
#include "internal/ffmpeg/probe.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/ffmpeg/container.h"
#include "internal/ffmpeg/testing.h"

namespace corvanta::ffmpeg {
namespace {

using testing::WorkDir;

// A reply that fails to parse is reported and replaced by an empty record, so the calling test
// goes on to its remaining checks.
MediaInfo parse(const std::string& json) {
  auto r = parseProbeOutput("/p.mp4", json);
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(MediaInfo{});
}

TEST(FFmpegProbe, ReadsTheReplyByThePartsRules) {
  // Frame rates: normalised, first usable, none.
  MediaInfo m = parse(R"({"streams":[{"codec_type":"video","codec_name":"h264","width":640,"height":360,
      "pix_fmt":"yuv420p","r_frame_rate":"60/2","avg_frame_rate":"30/1","duration":"3.5"}],
      "format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"4.25"}})");
  EXPECT_TRUE(m.HasVideo);
  // 60 and 2 share the divisor 2, hence "30/1".
  EXPECT_EQ(m.FrameRateRational, "30/1");
  EXPECT_EQ(m.FrameRate, 30);
  // The format's 4.25 is preferred to the stream's 3.5.
  EXPECT_EQ(m.Duration, 4.25);
  EXPECT_EQ(m.FormatName, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(m.Path, "/p.mp4");

  m = parse(R"({"streams":[{"codec_type":"video","r_frame_rate":"0/0","avg_frame_rate":" 30000/1001 "}]})");
  // "0/0" is skipped and the padding around the average rate is trimmed. 30000 and 1001 have no
  // common divisor, so the ratio itself stays.
  EXPECT_EQ(m.FrameRateRational, "30000/1001");
  EXPECT_NEAR(m.FrameRate, 29.97, 0.001);

  m = parse(R"({"streams":[{"codec_type":"video","r_frame_rate":"","avg_frame_rate":"0/0"}]})");
  EXPECT_EQ(m.FrameRateRational, "");
  EXPECT_EQ(m.FrameRate, 0);
  // Without a slash there is nothing to reduce, and a zero numerator is not reduced either: both
  // texts pass through unchanged.
  EXPECT_EQ(parse(R"({"streams":[{"codec_type":"video","r_frame_rate":"25"}]})").FrameRateRational, "25");
  EXPECT_EQ(parse(R"({"streams":[{"codec_type":"video","r_frame_rate":"0/1"}]})").FrameRateRational, "0/1");

  // Cover art is not video; the audio stream's duration stands in for a missing one.
  m = parse(R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1}},
      {"codec_type":"audio","codec_name":"mp3","sample_rate":"44100","channels":2,"duration":"12.5"}],
      "format":{"format_name":"mp3"}})");
  EXPECT_FALSE(m.HasVideo);
  EXPECT_TRUE(m.HasAudio);
  EXPECT_EQ(m.Duration, 12.5);
  // The reply names no layout, so it is derived from the two channels.
  EXPECT_EQ(m.AudioChannelLayout, "stereo");
  EXPECT_EQ(m.AudioSampleRate, 44100);

  // Unreadable durations count as 0; only the first audio stream counts.
  m = parse(R"({"streams":[{"codec_type":"audio","codec_name":"aac","channels":6,"sample_rate":"N/A","duration":"N/A"},
      {"codec_type":"audio","codec_name":"opus","channels":1}],"format":{"duration":"-3"}})");
  // The format's "-3" counts as unknown, and so does the "N/A" of the first audio stream that is
  // tried next.
  EXPECT_EQ(m.Duration, 0);
  EXPECT_EQ(m.AudioCodec, "aac");
  EXPECT_EQ(m.AudioChannelLayout, "5.1");
  EXPECT_EQ(m.AudioSampleRate, 0);
  // Three channels have no default name, so the layout stays empty.
  EXPECT_EQ(parse(R"({"streams":[{"codec_type":"audio","channels":3}]})").AudioChannelLayout, "");
  // A layout given in the reply is not overwritten by the "stereo" that two channels would
  // suggest.
  EXPECT_EQ(parse(R"({"streams":[{"codec_type":"audio","channels":2,"channel_layout":"downmix"}]})").AudioChannelLayout,
            "downmix");

  // A field of the wrong type is a decoding failure.
  auto bad = parseProbeOutput("/p.mp4", R"({"streams":[{"codec_type":"video","width":"640"}]})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("解析 ffprobe 输出失败: "));
  // Empty text is not a JSON document, so it is an error and not an empty record.
  EXPECT_FALSE(parseProbeOutput("/p.mp4", ""));
}

TEST(FFmpegProbe, SmallRules) {
  EXPECT_EQ(parseSeconds(" 1.5 "), 1.5);
  EXPECT_EQ(parseSeconds("+2"), 2);
  EXPECT_EQ(parseSeconds("inf"), 0);
  EXPECT_EQ(parseSeconds("NaN"), 0);
  // The comma makes the whole text unreadable; the leading 1 is not salvaged.
  EXPECT_EQ(parseSeconds("1,5"), 0);
  // 48 and 36 are both divided by 12.
  EXPECT_EQ(normalizeRational("48/36"), "4/3");
  EXPECT_EQ(normalizeRational("-30/1"), "-30/1");
  EXPECT_EQ(normalizeRational("a/b"), "a/b");
  EXPECT_EQ(rationalValue("1/0"), 0);
  EXPECT_EQ(rationalValue("x/2"), 0);
  EXPECT_EQ(rationalValue("12.5"), 12.5);
  // A file's header may say anything: a negative or unbounded rate is unknown, so the facts
  // stay fit to be sent to the page.
  for (const char* rate : {"-30/1", "30/-1", "inf", "-inf/1", "NaN/1", "1e308/1e-10", "-12.5"}) {
    // "30/-1" divides to a negative rate and "1e308/1e-10" overflows to infinity; both must end as
    // 0.
    EXPECT_EQ(rationalValue(rate), 0) << rate;
    auto info = parseProbeOutput(
        "/p.mp4", std::string(R"({"streams":[{"codec_type":"video","r_frame_rate":")") + rate + R"("}]})");
    // A bad rate does not fail the reply; it only makes the numeric rate unknown.
    ASSERT_TRUE(info) << rate;
    EXPECT_EQ(info->FrameRate, 0) << rate;
    // JSON has no form for infinity or NaN, so a record that encodes shows that neither got
    // through.
    EXPECT_TRUE(json::marshal(*info)) << rate;
  }
}

// The store keeps the most recently used answers and drops one whose file changed in any
// part of its stamp.
TEST(FFmpegProbe, RememberedAnswersAreBoundedAndMatchTheFile) {
  auto info = [](const std::string& p) {
    MediaInfo m;
    m.Path = p;
    return m;
  };
  // Device, inode, size and modification time, in that order; the loop at the end changes one of
  // them at a time.
  const FileStamp s{1, 10, 100, 5};
  ProbeCache cache(2);
  cache.store("a", s, info("a"));
  cache.store("b", s, info("b"));
  ASSERT_TRUE(cache.find("a", s));  // a is now used more recently than b
  cache.store("c", s, info("c"));
  // The lookup put a ahead of b, so adding c made the order c, a, b, and b fell off the end of a
  // store for two.
  EXPECT_FALSE(cache.find("b", s));
  EXPECT_EQ(cache.find("a", s).value().Path, "a");
  EXPECT_EQ(cache.find("c", s).value().Path, "c");
  EXPECT_EQ(cache.size(), 2u);
  // Storing a known key replaces its answer and adds no entry, so the size remains 2.
  cache.store("c", s, info("c again"));
  EXPECT_EQ(cache.find("c", s).value().Path, "c again");
  EXPECT_EQ(cache.size(), 2u);

  for (const FileStamp& other :
       {FileStamp{2, 10, 100, 5}, FileStamp{1, 11, 100, 5}, FileStamp{1, 10, 101, 5}, FileStamp{1, 10, 100, 6}}) {
    // Stored again on each pass, because the mismatching lookup of the previous pass removed it.
    cache.store("a", s, info("a"));
    EXPECT_FALSE(cache.find("a", other));
    EXPECT_FALSE(cache.find("a", s));  // the out-of-date answer is gone
  }
}

TEST(FFmpegProbe, ProbesRealFiles) {
  WorkDir wd;
  std::string clip = testing::videoWithAudio("probe_av.mp4", "320x180", 25, 2, 44100);
  auto m = Probe({}, Default(), clip);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->HasVideo);
  EXPECT_EQ(m->VideoCodec, "h264");
  EXPECT_EQ(m->Width, 320);
  EXPECT_EQ(m->Height, 180);
  EXPECT_EQ(m->PixelFormat, "yuv420p");
  EXPECT_EQ(m->FrameRateRational, "25/1");
  EXPECT_TRUE(m->HasAudio);
  EXPECT_EQ(m->AudioCodec, "aac");
  EXPECT_EQ(m->AudioSampleRate, 44100);
  EXPECT_EQ(m->AudioChannels, 2);
  EXPECT_EQ(m->AudioChannelLayout, "stereo");
  // AAC is coded in fixed-size frames, so the length need not be exactly two seconds.
  EXPECT_NEAR(m->Duration, 2, 0.1);
  EXPECT_NEAR(GetVideoDuration(clip).value(), 2, 0.1);
  auto json = json::marshal(*m).value();
  // The path comes first because the encoder follows the order in which json_fields lists the
  // members.
  EXPECT_TRUE(json.starts_with("{\"path\":\"" + clip + "\",\"duration\":")) << json;

  // A still picture has no duration.
  std::string still = testing::media("still.png", {"-f", "lavfi", "-i", "color=c=red:size=16x16", "-frames:v", "1"});
  auto d = GetVideoDuration(still);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "无法读取视频时长: " + still);

  auto none = ProbeAll({}, Default(), {});
  EXPECT_EQ(none.error().message(), "文件列表为空");
  // The clip can be probed, yet the missing second file makes the whole call fail. The message
  // names that path as it was passed in.
  auto some = ProbeAll({}, Default(), {clip, "gone.mp4"});
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().message(),
            "探测 gone.mp4 失败: 无法解析路径 gone.mp4: lstat gone.mp4: no such file or directory");

  // The file exists and so passes the path check; the failure comes from ffprobe's exit code.
  testing::writeText(wd / "junk.mp4", "not media");
  auto junk = Probe({}, Default(), "junk.mp4");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("ffprobe 探测失败: ffprobe 执行失败(退出码 1): exit status 1, 输出: "))
      << junk.error().message();
  EXPECT_TRUE(GetVideoDuration("junk.mp4").error().message().starts_with("获取视频时长失败: ffprobe 探测失败: "));
}

}  // namespace
}  // namespace corvanta::ffmpeg

namespace corvanta::ffmpeg {
namespace {

// The in-process reading of an output gives the record ffprobe gives, and is remembered.
TEST(FFmpegProbe, ContainerReadingMatchesFFprobe) {
  WorkDir wd;
  // Sound with picture, picture alone and sound alone, so fields left at their defaults are
  // compared too.
  std::vector<std::string> files{testing::videoWithAudio("container-av.mp4", "320x240", 25, 2, 44100),
                                 testing::videoOnly("container-v.mp4", "160x120", 30, 1),
                                 testing::tone("container-a.m4a", 1.5)};
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    auto mine = readContainer(f);
    ASSERT_TRUE(mine) << mine.error().message();
    // A copy under a new name is not remembered yet, so ffprobe itself answers.
    std::string copy =
        (std::filesystem::current_path() / ("copy-" + std::filesystem::path(f).filename().string())).string();
    std::filesystem::copy_file(f, copy);
    auto theirs = probeResolved({}, Default(), copy);
    ASSERT_TRUE(theirs) << theirs.error().message();
    // The copy's name is the one expected difference; with it levelled, comparing the JSON covers
    // every listed field at once.
    theirs->Path = mine->Path;
    EXPECT_EQ(json::marshal(*mine).value_or(""), json::marshal(*theirs).value_or(""));
  }
  EXPECT_FALSE(readContainer("/nonexistent.mp4"));
}

}  // namespace
}  // namespace corvanta::ffmpeg
