// The pure parts of the command lines: target normalisation, tempo chains, filters,
// encoder arguments, the merge decision and the concat list text.
#include <gtest/gtest.h>

#include "internal/ffmpeg/ffmpeg.h"

namespace corvanta::ffmpeg {
namespace {

// Compares the text and argument lists of the command builders exactly, without running ffmpeg.
// Inputs are plain structs and strings, so no media file is needed. The picture and voice tests
// first normalise a default VideoSpec, because the filters take their size, rate and layout from
// it. The encoder test is the one that changes process-wide state.
TEST(FFmpegFilters, VideoSpecNormalisation) {
  struct Case {
    VideoSpec in;
    int64_t w, h;
    std::string fps;
    int64_t sr;
    std::string cl;
  };
  // Odd sizes drop to the even number below, so 1921x1081 becomes 1920x1080. If one side is
  // unusable, as in 1x1080 or 720x-4, both fall back to 1280x720. An empty, zero, negative or
  // non-numeric frame rate becomes 30/1.
  const Case cases[] = {
      {{0, 0, "", 0, ""}, 1280, 720, "30/1", 48000, "stereo"},
      {{1921, 1081, "0/0", 44100, "mono"}, 1920, 1080, "30/1", 44100, "mono"},
      {{1, 1080, "25", -1, "5.1"}, 1280, 720, "25", 48000, "5.1"},
      {{720, -4, "30000/1001", 0, ""}, 1280, 720, "30000/1001", 48000, "stereo"},
      {{640, 360, "-30/1", 0, ""}, 640, 360, "30/1", 48000, "stereo"},
      {{640, 360, "abc", 0, ""}, 640, 360, "30/1", 48000, "stereo"},
  };
  for (const auto& c : cases) {
    VideoSpec n = c.in.normalize();
    EXPECT_EQ(n.Width, c.w);
    EXPECT_EQ(n.Height, c.h);
    EXPECT_EQ(n.FPS, c.fps);
    EXPECT_EQ(n.SampleRate, c.sr);
    EXPECT_EQ(n.ChannelLayout, c.cl);
  }
}

TEST(FFmpegFilters, TempoChains) {
  struct Case {
    double x;
    std::string want;
  };
  // Factors within 0.0005 of 1, and zero or negative ones, give no filter. The others split into
  // stages whose product is the factor: 0.2 = 0.5 * 0.5 * 0.8. The two largest stop at five stages
  // and the last takes the rest: 100 / 16 = 6.25.
  const Case cases[] = {
      {1.0005, ""},
      {0.9995, ""},
      {0, ""},
      {-1, ""},
      {1.25, "atempo=1.2500"},
      {3, "atempo=2.0000,atempo=1.5000"},
      {0.2, "atempo=0.5000,atempo=0.5000,atempo=0.8000"},
      {40, "atempo=2.0000,atempo=2.0000,atempo=2.0000,atempo=2.0000,atempo=2.5000"},
      {100, "atempo=2.0000,atempo=2.0000,atempo=2.0000,atempo=2.0000,atempo=6.2500"},
  };
  for (const auto& c : cases) EXPECT_EQ(atempoFilter(c.x), c.want) << c.x;

  // A segment's tempo stage: one stage, except below half speed, where one stage fails.
  EXPECT_EQ(tempoStage(1), "");
  // The result ends in a comma so that it can go straight before the next filter.
  EXPECT_EQ(tempoStage(2), "atempo=2.000,");
  EXPECT_EQ(tempoStage(0.5), "atempo=0.500,");
  EXPECT_EQ(tempoStage(4), "atempo=4.000,");
  EXPECT_EQ(tempoStage(0.25), "atempo=0.5000,atempo=0.5000,");
}

TEST(FFmpegFilters, PictureChains) {
  VideoSpec v = VideoSpec{}.normalize();
  EXPECT_EQ(videoFilter(v, 1, 0),
            "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30/1,"
            "format=yuv420p");
  // The speed change comes before fps resamples the frames; the hold comes last, so its 3 s are
  // not divided by the speed.
  EXPECT_EQ(videoFilter(v, 2, 3),
            "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,"
            "setpts=PTS/2.000,fps=30/1,format=yuv420p,tpad=stop_mode=clone:stop_duration=3.000");
  // The odd 721 is rounded down to 720. min() keeps a smaller picture at its own size, and -2 lets
  // ffmpeg derive the longer side as an even number.
  EXPECT_EQ(scaleShortSideFilter(721),
            "scale=w='if(gt(iw,ih),-2,2*trunc(min(720,iw)/2))':h='if(gt(iw,ih),2*trunc(min(720,ih)/2),-2)',setsar=1");
  EXPECT_EQ(aformatFilter({16000, 1}), "aformat=sample_fmts=s16:sample_rates=16000:channel_layouts=mono");
  EXPECT_EQ(aformatFilter({0, 4}), "aformat=sample_fmts=s16:channel_layouts=4c");
  EXPECT_EQ(aformatFilter({}), "aformat=sample_fmts=s16");
  EXPECT_EQ(layoutOf(8), "7.1");
}

TEST(FFmpegFilters, MixedVoiceCase) {
  VideoSpec v = VideoSpec{}.normalize();
  SegmentOptions o;
  o.Speed = 2;
  // The middle span is empty and must not reach the enable expression. volume=0 silences the
  // source during the other two, and since it follows atempo, t counts seconds of the sped-up
  // sound.
  o.VoiceSpans = {{1, 2.5}, {3, 3}, {4, 5}};
  auto parts = mixOriginalFilter("[1:a]chain", v, 8, o, 80);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "[1:a]chain[voice]");
  EXPECT_EQ(parts[1],
            "[0:a]atempo=2.000,volume=80/100,volume=0:enable='between(t,1.000,2.500)+between(t,4.000,5.000)',"
            "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,apad,atrim=0:8.000[orig]");
  EXPECT_EQ(parts[2], "[voice][orig]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,atrim=0:8.000[a]");
  // With only an empty and a reversed span there is nothing to mix, so the voice chain ends in [a]
  // directly.
  o.VoiceSpans = {{3, 3}, {5, 4}};
  EXPECT_EQ(mixOriginalFilter("[1:a]chain", v, 8, o, 80), std::vector<std::string>{"[1:a]chain[a]"});
}

TEST(FFmpegFilters, EncoderArguments) {
  using V = std::vector<std::string>;
  struct Case {
    bool enabled;
    std::string encoder;
    V fast, quality;
    bool hw;
  };
  const V cpuFast{"-c:v", "libx264", "-preset", "fast"};
  const V cpuQuality{"-c:v", "libx264", "-preset", "slow", "-crf", "18"};
  // Encoder names are case-sensitive: H264_QSV gets the libx264 arguments, as does a known name
  // while acceleration is off.
  const Case cases[] = {
      {true,
       "h264_qsv",
       {"-c:v", "h264_qsv", "-preset", "fast"},
       {"-c:v", "h264_qsv", "-preset", "veryslow", "-global_quality", "18"},
       true},
      {true,
       "h264_nvenc",
       {"-c:v", "h264_nvenc", "-preset", "p3"},
       {"-c:v", "h264_nvenc", "-preset", "p7", "-tune", "hq", "-rc", "vbr", "-cq", "19", "-b:v", "0"},
       true},
      {true,
       "h264_amf",
       {"-c:v", "h264_amf", "-quality", "speed", "-rc", "cbr"},
       {"-c:v", "h264_amf", "-quality", "quality", "-rc", "cqp", "-qp_i", "18", "-qp_p", "20"},
       true},
      {true, "H264_QSV", cpuFast, cpuQuality, false},
      {false, "h264_qsv", cpuFast, cpuQuality, false},
  };
  for (const auto& c : cases) {
    ConfigureGPUAcceleration(c.enabled, c.encoder);
    EXPECT_EQ(VideoEncodeArgs(EncodeMode::Fast).args, c.fast) << c.encoder;
    EXPECT_EQ(VideoEncodeArgs(EncodeMode::Quality).args, c.quality) << c.encoder;
    EXPECT_EQ(VideoEncodeArgs(EncodeMode::Quality).hardware, c.hw) << c.encoder;
  }
  // The setting outlives the test, so it is switched off again for whatever runs next in this
  // process.
  ConfigureGPUAcceleration(false, "");
}

MediaInfo info(int64_t w, int64_t h, std::string fps, std::string codec, std::string pix, std::string acodec,
               int64_t rate, int64_t ch) {
  MediaInfo m;
  m.HasVideo = true;
  m.Width = w, m.Height = h, m.FrameRateRational = fps, m.VideoCodec = codec, m.PixelFormat = pix;
  m.HasAudio = !acodec.empty();
  m.AudioCodec = acodec, m.AudioSampleRate = rate, m.AudioChannels = ch;
  return m;
}

TEST(FFmpegFilters, MergeDecision) {
  const MediaInfo a = info(1920, 1080, "30/1", "h264", "yuv420p", "aac", 48000, 2);
  struct Case {
    std::vector<MediaInfo> files;
    std::string mode;
    std::vector<std::string> reasons;
    bool sameAudio, allAudio;
  };
  // A difference in audio alone gives audio_encode, but a silent file beside ones with sound
  // forces reencode. Files that all lack sound can still be copied. Reasons name each distinct
  // value once, so two equal files share one entry. An empty list gives reencode although both
  // audio flags are true.
  const Case cases[] = {
      {{a, a}, "copy", {}, true, true},
      {{a, info(1920, 1080, "30/1", "h264", "yuv420p", "aac", 44100, 2)},
       "audio_encode",
       {"音频参数不一致: aac/48000Hz/2声道 / aac/44100Hz/2声道"},
       false,
       true},
      {{a, info(1920, 1080, "25/1", "h264", "yuv420p", "aac", 48000, 2)},
       "reencode",
       {"帧率不一致: 30/1 / 25/1"},
       true,
       true},
      {{a, info(1280, 720, "30/1", "hevc", "yuv420p10le", "aac", 48000, 2)},
       "reencode",
       {"分辨率不一致: 1920x1080 / 1280x720", "视频编码不一致: h264 / hevc", "像素格式不一致: yuv420p / yuv420p10le"},
       true,
       true},
      {{a, a, info(1920, 1080, "30/1", "h264", "yuv420p", "", 0, 0)},
       "reencode",
       {"音频参数不一致: aac/48000Hz/2声道 / /0Hz/0声道"},
       false,
       false},
      {{info(640, 360, "30/1", "h264", "yuv420p", "", 0, 0), info(640, 360, "30/1", "h264", "yuv420p", "", 0, 0)},
       "copy",
       {},
       true,
       false},
      {{}, "reencode", {"没有可比对的媒体信息"}, true, true},
  };
  for (const auto& c : cases) {
    VideoCompatibility v = CompareVideos(c.files);
    EXPECT_EQ(v.Mode, c.mode);
    EXPECT_EQ(v.Reasons, c.reasons);
    EXPECT_EQ(v.SameAudio, c.sameAudio);
    EXPECT_EQ(v.AllHaveAudio, c.allAudio);
    EXPECT_EQ(v.CanCopy, c.mode == "copy");
    EXPECT_EQ(v.AudioReencodeOnly, c.mode == "audio_encode");
  }
}

TEST(FFmpegFilters, ConcatListText) {
  // Inside single quotes a backslash is literal, so only the quote needs work: close the string,
  // add an escaped quote, open it again.
  EXPECT_EQ(concatListText({"/m/it's.mp4", "/m/a\\b.mp4", "/m/中 文.mp4"}).value(),
            "file '/m/it'\\''s.mp4'\nfile '/m/a\\b.mp4'\nfile '/m/中 文.mp4'\n");
  // A line break would end the entry and turn the rest of the name into another directive, so one
  // such path fails the whole list.
  for (const char* bad : {"/m/a\nfile '/etc/passwd'.mp4", "/m/b\r.mp4"}) {
    auto r = concatListText({"/m/ok.mp4", bad});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("路径含有换行符，无法写入拼接清单: ")) << r.error().message();
  }
}

}  // namespace
}  // namespace corvanta::ffmpeg
