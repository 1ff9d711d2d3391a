/*
 * Runs the subtitle and mask preparation on short generated clips with the real ffmpeg, and judges
 * the result by decoding one grey frame before and after and counting changed pixels per range of
 * rows. Other tests cover the cache, the key that names a cached file, and cancellation. The
 * fixture gives each test its own temporary folder with a base clip and a work folder, so tests
 * share no output. The cache test swaps in a script for ffmpeg to tell whether it was started.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "base/testing/testing.h"
#include "internal/ffmpeg/probe.h"
#include "internal/ffmpeg/runner.h"
#include "internal/post/prepared.h"

namespace corvanta::post {
namespace {

namespace fs = std::filesystem;

// Frame size used for buffer lengths, pixel indexes and row limits. The ffmpeg source strings
// spell out 1080x1920 again, so both must change together.
constexpr int kW = 1080, kH = 1920;

// The -y flag matters: grabGray writes to the same file name repeatedly, and ffmpeg would
// otherwise refuse to overwrite it. A failed ASSERT leaves only this helper; the calling test
// carries on with the failure recorded.
void ffmpegRun(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-hide_banner", "-v", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = ffmpeg::Exec(Context::background(), ffmpeg::Default(), "ffmpeg", all);
  ASSERT_TRUE(out.ok()) << out.error->message();
}

// One grey frame of the video at `t` seconds, a byte per pixel.
std::string grabGray(const std::string& video, double t, const std::string& dir) {
  // Each grab in a folder overwrites this file, which is why the frame is returned as a string in
  // memory and not as a path.
  const std::string raw = dir + "/frame.gray";
  ffmpegRun({"-ss", std::to_string(t), "-i", video, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", raw});
  std::string data = testkit::read_file(raw);
  // One byte per pixel makes 1080 * 1920 = 2073600 bytes. EXPECT is used because ASSERT cannot
  // return from a function that has a result.
  EXPECT_EQ(data.size(), size_t(kW) * kH);
  return data;
}

// Pixels of rows [y0, y1) that differ by more than 40 grey levels.
int changedPixels(const std::string& a, const std::string& b, int y0, int y1) {
  // Both frames must be full size, since the indexes are not checked against the strings. The end
  // row is excluded: rows 1344 to 1613 cover 269 rows, or 290520 pixels.
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < kW; ++x) {
      // Rows follow each other without padding, so pixel 540 of row 1480 is at 1480 * 1080 + 540 =
      // 1598940.
      size_t i = size_t(y) * kW + x;
      // Where char is signed, a grey level of 200 would read as -56, so the bytes go through
      // unsigned char before the subtraction. The threshold of 40 keeps small encoding differences
      // out of the count.
      if (std::abs(int((unsigned char)a[i]) - int((unsigned char)b[i])) > 40) ++n;
    }
  return n;
}

// Member order counts here: work_ is initialised from dir_, so dir_ has to be declared before it.
class PostRender : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.str() + "/base.mp4";
    // A detailed, moving test pattern makes a blur show up as changed pixels, which a flat colour
    // would not. The sine source gives the clip an audio track as well. At 10 frames per second
    // the clip holds ten pictures, so a grab at 0.5 s falls well inside it.
    ffmpegRun({"-f", "lavfi", "-i", "testsrc2=size=1080x1920:rate=10:duration=1", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-shortest", base_});
    manifest_.canvas.width = kW;
    manifest_.canvas.height = kH;
    fs::create_directories(work_);
  }
  // Requires the output to keep the frame size, which grabGray relies on, and to last beyond 0.5
  // s, the moment the tests grab.
  void probeSize(const std::string& path) {
    auto info = ffmpeg::Probe(Context::background(), ffmpeg::Default(), path);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Width, kW);
    EXPECT_EQ(info->Height, kH);
    EXPECT_GT(info->Duration, 0.5);
  }
  testkit::TempDir dir_;
  std::string base_;
  std::string work_ = dir_.str() + "/work";
  clipmanifest::Manifest manifest_;
};

// Each effect goes through a complete encode, so a filter graph that ffmpeg rejects fails here
// with the effect's name in the message.
TEST_F(PostRender, EachMaskEffectRunsThroughFFmpeg) {
  const std::string before = grabGray(base_, 0.5, dir_.str());
  for (const char* effect : {"gaussian", "ink-block", "ink-strand"}) {
    PrepareSpec spec;
    // 70 and 14 are percentages of the height: the band starts at 0.70 * 1920 = 1344 and is 0.14 *
    // 1920 = 268.8 rows tall, ending at 1612.8. The row limits below follow from these two values.
    spec.Regions = {processors::NormalizeRegion({70, 14, 90, effect})};
    auto out = prepareBase(Context::background(), ffmpeg::Default(), base_, manifest_, work_, spec);
    ASSERT_TRUE(out) << effect << ": " << out.error().message();
    EXPECT_FALSE(out->FromCache);
    // With no CacheDir in the spec, the result is written straight into the work folder.
    EXPECT_EQ(fs::path(out->Path).parent_path(), fs::path(work_));
    probeSize(out->Path);
    const std::string after = grabGray(out->Path, 0.5, dir_.str());
    // The band (rows 1344..1613) changes; the top of the frame does not.
    EXPECT_GT(changedPixels(before, after, 1344, 1613), 20000) << effect;
    // The check stops 44 rows above the band, clear of its edge. Up to 199 of the 1404000 pixels
    // may still differ, because the whole picture is encoded again.
    EXPECT_LT(changedPixels(before, after, 0, 1300), 200) << effect;
    // The blur keeps the brightness of its surroundings, so the black check applies to the two ink
    // effects alone.
    if (std::string(effect) != "gaussian") {
      // The middle of an ink band is black.
      EXPECT_LT((unsigned char)after[size_t(1480) * kW + kW / 2], 30) << effect;
    }
    // Removing the output keeps one effect's file from being mistaken for the result of the next.
    fs::remove(out->Path);
  }
}

// A quote and a colon both have a meaning in ffmpeg's filter syntax, so a fonts folder with such a
// name works only if its path is escaped on the way into the filter.
TEST_F(PostRender, BurnedSubtitlesShowThroughAFontsFolderWithAQuoteAndAColon) {
  const fs::path fonts = dir_.path() / "o'b: c";
  fs::create_directories(fonts);
  fs::copy_file(fs::path(CORVANTA_PROGRAM_FONTS_DIR) / "LXGWWenKai-Regular.ttf", fonts / "LXGWWenKai-Regular.ttf");
  // The variable has to stay set until prepareBase returns, so this object lives to the end of the
  // test.
  testkit::ScopedEnv env("CORVANTA_FONTS_DIR", fonts.string());
  // A flat grey base, so every changed pixel is subtitle.
  const std::string flat = dir_.str() + "/flat.mp4";
  ffmpegRun({"-f", "lavfi", "-i", "color=c=0x606060:size=1080x1920:rate=10:duration=1", "-c:v", "libx264", "-preset",
             "ultrafast", "-pix_fmt", "yuv420p", flat});
  PrepareSpec spec;
  spec.NeedSubtitle = true;
  spec.Style.Size = 80;
  spec.Cues = {{0, 1, "字幕清晰可见"}};
  auto out = prepareBase(Context::background(), ffmpeg::Default(), flat, manifest_, work_, spec);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(fs::exists(work_ + "/subtitle.ass"));
  probeSize(out->Path);
  const std::string plain = grabGray(flat, 0.5, dir_.str());
  const std::string burned = grabGray(out->Path, 0.5, dir_.str());
  // Bottom placement: the line sits just above a margin of 192 px.
  EXPECT_GT(changedPixels(plain, burned, kH - 192 - 120, kH - 192), 3000);
  // The upper half must match exactly within the threshold: on flat grey, encoding leaves no
  // detail that could shift by more than 40 levels.
  EXPECT_EQ(changedPixels(plain, burned, 0, kH / 2), 0);
}

// Three calls with one spec: the first fills the cache, the second must be answered from it, and
// the third misses because the base file has changed.
TEST_F(PostRender, ASecondIdenticalPrepareReusesTheCacheWithoutFFmpeg) {
  PrepareSpec spec;
  spec.Regions = {processors::NormalizeRegion({10, 10, 50, "gaussian"})};
  spec.CacheDir = dir_.str() + "/cache";
  auto first = prepareBase(Context::background(), ffmpeg::Default(), base_, manifest_, work_, spec);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->FromCache);
  const std::string key = preparedKey(base_, spec);
  // ASSERT, because the expected path below is built from this key.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(first->Path, spec.CacheDir + "/prepared/" + key + ".mp4");
  probeSize(first->Path);

  // A stand-in ffmpeg that leaves a mark: the cached prepare must not start it.
  const std::string mark = dir_.str() + "/ffmpeg-ran";
  const std::string fake = dir_.str() + "/fake-ffmpeg";
  // The script creates the mark before it fails, so the mark proves a start even though no output
  // is made. Mode 0755 is needed for it to be executable.
  testkit::write_file(fake, "#!/bin/sh\ntouch '" + mark + "'\nexit 1\n", 0755);
  // Only ffmpeg is replaced; ffprobe stays real, so probing the base file still works.
  ffmpeg::Toolchain standIn{fake, ffmpeg::Default().FFprobe};
  auto second = prepareBase(Context::background(), standIn, base_, manifest_, work_, spec);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->FromCache);
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_FALSE(fs::exists(mark));

  // Touching the base makes a new key; the stand-in then runs, fails, and leaves no file behind.
  struct utimbuf later {
    time(nullptr) + 100, time(nullptr) + 100
  };
  // The contents stay the same and only the file times move, 100 seconds ahead, enough to differ
  // even where times are stored in whole seconds.
  ASSERT_EQ(::utime(base_.c_str(), &later), 0);
  EXPECT_NE(preparedKey(base_, spec), key);
  auto third = prepareBase(Context::background(), standIn, base_, manifest_, work_, spec);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().message().starts_with("字幕与遮挡前置处理失败: ")) << third.error().message();
  EXPECT_TRUE(fs::exists(mark));
  // The one file is the first call's result. An unfinished output of the failed third call would
  // raise the count to 2.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(spec.CacheDir + "/prepared")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The key decides whether a cached file is reused, so each setting that alters the picture has to
// alter the key; otherwise a changed spec would get an old video.
TEST_F(PostRender, KeysFollowEveryInput) {
  PrepareSpec spec;
  // A spec with neither subtitles nor regions leaves nothing to prepare, and gets no key. A base
  // file that does not exist is answered the same way below.
  EXPECT_EQ(preparedKey(base_, spec), "");
  spec.NeedSubtitle = true;
  spec.Cues = {{0, 1, "a"}};
  const std::string k = preparedKey(base_, spec);
  EXPECT_EQ(k, preparedKey(base_, spec));
  EXPECT_EQ(preparedKey(dir_.str() + "/missing.mp4", spec), "");
  // Each check changes one thing in a fresh copy of the spec, so changes do not add up and a
  // failure points to a single field.
  auto differs = [&](auto change) {
    PrepareSpec s = spec;
    change(s);
    return preparedKey(base_, s) != k;
  };
  EXPECT_TRUE(differs([](PrepareSpec& s) { s.Cues[0].Text = "b"; }));
  EXPECT_TRUE(differs([](PrepareSpec& s) { s.Style.Color = "#000001"; }));
  EXPECT_TRUE(differs([](PrepareSpec& s) { s.Regions = {processors::Region{}}; }));
  // Subtitles placed inside the part a template shows are another picture.
  EXPECT_TRUE(differs([](PrepareSpec& s) { s.Visible = subtitle::Area{0, 88, 1280, 544}; }));
  // The cache folder says where the file is kept, not what it shows, so it must stay out of the
  // key.
  EXPECT_FALSE(differs([](PrepareSpec& s) { s.CacheDir = "/elsewhere"; }));
}

// The context is cancelled before the call, so the outcome does not depend on timing. The caller
// must be able to recognise the cancellation itself, not a general processing failure.
TEST_F(PostRender, CancelledPrepareAnswersTheContextError) {
  PrepareSpec spec;
  // One region gives prepareBase real work to do, so the cancelled context has something to stop.
  spec.Regions = {processors::Region{}};
  auto cancel = with_cancel(Context::background());
  cancel.cancel();
  auto out = prepareBase(cancel.ctx, ffmpeg::Default(), base_, manifest_, work_, spec);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrCanceled())) << out.error().message();
  // A cancelled run must not leave temporary files in the work folder.
  for (auto& e : fs::directory_iterator(work_)) EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::post
