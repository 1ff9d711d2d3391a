/*
 * Checks the sample length rule, the cutting of spans and the calls to the voice backend. The
 * preparation tests make their media with the ffmpeg helpers and pass a null client, since cutting
 * a sample must work without a backend. The cloud tests use a logged-in client, prepare a real
 * sample first and then clone, list and delete with it, so each step relies on the one before.
 */
#include "core/services/voice/voice.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/apiclient/testing.h"
#include "internal/ffmpeg/testing.h"

namespace corvanta::services::voice {
namespace {

namespace fs = std::filesystem;
namespace fft = ffmpeg::testing;

// The length in tenths of a second goes into the file name, so 12 s gives "voice-tone-120.m4a" and
// 35 s gives "voice-tone-350.m4a", and tones of different lengths do not share a file.
std::string speechLike(double secs) {
  return fft::tone("voice-tone-" + std::to_string(static_cast<int>(secs * 10)) + ".m4a", secs, 330);
}

TEST(VoiceSampleRule, EightToThirtyOneSecondsPassWithTheRangeShownAsEightToThirty) {
  EXPECT_TRUE(checkSampleDuration(8.0));
  // Passes although the message names 30 as the upper end: the accepted limit is 31.0.
  EXPECT_TRUE(checkSampleDuration(30.6));
  EXPECT_TRUE(checkSampleDuration(31.0));
  EXPECT_EQ(checkSampleDuration(7.9).error().what(), "参考音频需为 8~30 秒，当前 7.9 秒");
  EXPECT_EQ(checkSampleDuration(31.2).error().what(), "参考音频需为 8~30 秒，当前 31.2 秒");
}

TEST(VoicePrepare, SpansAreCheckedBeforeAndAfterTheCut) {
  fft::WorkDir wd;
  Service svc(nullptr);
  const std::string twelve = speechLike(12), long35 = speechLike(35);

  auto eight = svc.PrepareVoiceSample(twelve, 2.0, 10.0);
  ASSERT_TRUE(eight) << eight.error().what();
  EXPECT_GE(eight->Duration, 8.0);
  // MP3 holds sound in whole frames, so a cut of 8.0 s may come out slightly longer; the bound
  // leaves room for that.
  EXPECT_LT(eight->Duration, 8.2);
  EXPECT_TRUE(fs::path(eight->Path).filename().string().starts_with("voice-sample-"));
  EXPECT_EQ(fs::path(eight->Path).extension(), ".mp3");

  EXPECT_EQ(svc.PrepareVoiceSample(twelve, 0, 7.9).error().what(), "参考音频需为 8~30 秒，当前 7.9 秒");

  // Without an end the rest of the file from the start is what must fit.
  auto tail = svc.PrepareVoiceSample(long35, 10, 0);
  ASSERT_TRUE(tail) << tail.error().what();
  EXPECT_NEAR(tail->Duration, 25.0, 0.2);
  EXPECT_EQ(svc.PrepareVoiceSample(long35, 0, 0).error().what(), "参考音频需为 8~30 秒，当前 35.0 秒");
  EXPECT_EQ(svc.ProbeVoiceSample(twelve)->Duration > 11.9, true);

  // Each row fails for one reason. In the 12 s tone, a start of 12 with end 0 leaves nothing to
  // cut. The path with an embedded NUL is built with an explicit length of 12, or the string would
  // stop at "/tmp/a".
  struct Bad {
    std::string path;
    double start, end;
    std::string want;
  } bad[] = {
      {" ", 0, 0, "请选择音频文件"},
      {wd / "missing.mp3", 0, 0, "音频文件不存在"},
      {std::string("/tmp/a\0b.mp3", 12), 0, 0, "音频文件路径包含非法字符"},
      {twelve, 10, 10, "截取区间无效"},
      {twelve, -1, 9, "截取区间无效"},
      {twelve, 12, 0, "截取区间无效"},
      {twelve, 40, 0, "截取区间无效"},
      {fft::videoOnly("voice-silent.mp4", "160x120", 10, 9.0), 0, 0, "该文件没有音频流"},
  };
  for (const auto &b : bad) {
    auto r = svc.PrepareVoiceSample(b.path, b.start, b.end);
    ASSERT_FALSE(r) << b.path << " " << b.start;
    EXPECT_EQ(r.error().what(), b.want) << b.path << " " << b.start;
  }
  // A video with a sound track is a sample too.
  EXPECT_TRUE(svc.ProbeVoiceSample(fft::videoWithAudio("voice-video.mp4", "160x120", 10, 9.0)));
}

class VoiceCloud : public apiclient::testing::CloudTest {};

TEST_F(VoiceCloud, OnlySamplesThisServicePreparedAreSent) {
  fft::WorkDir wd;
  Service svc(logged_in());
  auto sample = svc.PrepareVoiceSample(speechLike(12), 0, 9);
  ASSERT_TRUE(sample) << sample.error().what();

  // The sample is valid here, so the refusal can only come from the name or, on the next line,
  // from the gender, which must be a code such as "male" and not its label.
  EXPECT_EQ(svc.CloneVoice(" ", "male", sample->Path).error().what(), "请输入音色名称");
  EXPECT_EQ(svc.CloneVoice("旁白", "男声", sample->Path).error().what(), "请选择声音类型");

  // Files elsewhere, other names in the sample folder, and links out of it are
  // refused.
  fft::writeText(wd / "secret.mp3", "private");
  std::string dir = fs::path(sample->Path).parent_path().string();
  fft::writeText(dir + "/notes.mp3", "private");
  // The link's own name fits the accepted pattern, so only a check of where it leads can refuse
  // it.
  fs::create_symlink(wd / "secret.mp3", dir + "/voice-sample-1.mp3");
  for (const std::string &p : {wd / "secret.mp3", dir + "/notes.mp3", dir + "/voice-sample-1.mp3",
                               dir + "/../" + fs::path(dir).filename().string() + "/notes.mp3", std::string(" ")}) {
    auto r = svc.CloneVoice("旁白", "male", p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().what(), "请先准备参考音频") << p;
  }
  // The refusals above must come before anything is sent.
  EXPECT_TRUE(cloud().requests("/api/voice/clone").empty());

  auto voice = svc.CloneVoice(" 旁白 ", "Male ", sample->Path);
  ASSERT_TRUE(voice) << voice.error().what();
  EXPECT_EQ(voice->name, "旁白");
  EXPECT_EQ(voice->status, 0);  // under review at first
  auto sent = cloud().requests("/api/voice/clone");
  ASSERT_EQ(sent.size(), 1u);
  // The recorded body is a string inside the dumped record, so its quotes appear escaped; the
  // patterns below therefore contain backslashes.
  const std::string body = sent[0].dump();
  EXPECT_NE(body.find(R"(\"gender\":\"male\")"), std::string::npos) << body.substr(0, 200);
  EXPECT_NE(body.find(R"(\"format\":\"mp3\")"), std::string::npos) << body.substr(0, 200);

  auto mine = svc.ListMyVoices({0, 1, 12});
  ASSERT_TRUE(mine) << mine.error().what();
  ASSERT_EQ(mine->total, 1);
  EXPECT_EQ(svc.GetMyVoice(0).error().what(), "音色 ID 无效");
  EXPECT_EQ(svc.DeleteMyVoice(-2).error().what(), "音色 ID 无效");
  EXPECT_EQ(svc.GetCloneMaterialSegments(0).error().what(), "素材 ID 无效");
  ASSERT_TRUE(svc.DeleteMyVoice(voice->id));
  EXPECT_EQ(svc.ListMyVoices({})->total, 0);

  auto voices = svc.ListVoices({0, 0, "female", "", 1, 12});
  ASSERT_TRUE(voices) << voices.error().what();
  ASSERT_FALSE(voices->list.empty());
  for (const auto &v : voices->list) EXPECT_EQ(v.gender, "female");
  EXPECT_FALSE(svc.ListCategories()->empty());
}

}  // namespace
}  // namespace corvanta::services::voice
