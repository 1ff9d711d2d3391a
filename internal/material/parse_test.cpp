// A parse of a real generated video: real ffmpeg, uploads and submission to the real
// stand-in backend through the real client.
#include "internal/material/parse.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/localasset/testing.h"
#include "internal/material/testing.h"

namespace corvanta::material {
namespace {

namespace fs = std::filesystem;
using localasset::testing::Devcloud;

// Runs the whole path once and checks it from three sides: the progress reports in exact order,
// the requests the backend received, and the folder left on disk.
TEST(MaterialParse, SixMinuteVideoIsCutUploadedAndSubmittedWithItsSpans) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  testing::ConfigDir cfg;
  auto client = testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  std::string video = (cfg.dir() / "第一集 片段.mp4").string();
  // At 360 seconds the video is exactly two pieces long, and the sine tone gives it a sound track,
  // so the audio branch runs as well.
  auto gen = testkit::run_shell(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=5 -f lavfi -i sine=frequency=440 -t 360 "
      "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '" +
      video + "'");
  ASSERT_EQ(gen.status, 0) << gen.out;
  auto created = client->CreateMaterials({{"第一集", 0, 1, "", {}, video, video, false, 1, 320, 180, 360, false, 1}});
  ASSERT_TRUE(created && created->size() == 1);
  int64_t id = (*created)[0].id;

  // Drops what creating the material recorded, so that the counts below belong to RunParse alone.
  cloud.clear_requests();
  std::vector<std::string> reports;
  auto r = RunParse(Context::background(), client, id, [&](const std::string& stage, int pct, const std::string& msg) {
    reports.push_back(stage + " " + std::to_string(pct) + " " + msg);
  });
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(reports, (std::vector<std::string>{"preparing 5 正在读取素材信息", "preparing 40 已切分 2 个片段",
                                               "uploading 80 已上传 2 个视频片段", "uploading 90 音频上传完成",
                                               "submitting 92 正在提交解析", "done 100 已提交解析"}));

  // Two pieces and the audio went to object storage.
  EXPECT_EQ(cloud.requests("/oss/upload").as_array().size(), 3u);
  auto submits = cloud.requests("/api/material/" + std::to_string(id) + "/parse").as_array();
  ASSERT_EQ(submits.size(), 1u);
  auto body = json::parse(submits[0].get_string("body"));
  ASSERT_TRUE(body);
  auto pieces = (*body)["video_files"].as_array();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0]["id"].as_int(), 1);
  EXPECT_DOUBLE_EQ(pieces[0]["start"].as_double(), 0);
  EXPECT_DOUBLE_EQ(pieces[0]["end"].as_double(), 180);
  EXPECT_DOUBLE_EQ(pieces[1]["start"].as_double(), 180);
  // The last piece ends where the encoded file ends, which need not be exactly 360, hence the
  // tolerance; the cut at 180 is compared as an exact value.
  EXPECT_NEAR(pieces[1]["end"].as_double(), 360, 0.5);
  EXPECT_TRUE(pieces[1]["url"].as_string().starts_with("oss://")) << pieces[1]["url"].as_string();
  auto audio = (*body)["audio_file"].as_array();
  ASSERT_EQ(audio.size(), 1u);
  // The stem has five Chinese characters and a space, which give six underscores; the seventh
  // belongs to the "_audio.mp3" suffix.
  EXPECT_EQ(audio[0]["name"].as_string(), "_______audio.mp3");

  // No work folder is left behind.
  fs::path work = cfg.dir() / "temp" / "material-parse";
  // Only the run's own subfolder is removed, so an empty parent may remain.
  EXPECT_TRUE(!fs::exists(work) || fs::is_empty(work));
}

// Each case stops at a different check of RunParse or PrepareParse, and the expected text shows
// which one. The null progress function also exercises runs without reports.
TEST(MaterialParse, FailuresBeforeAnythingIsCreated) {
  Devcloud cloud;
  ASSERT_TRUE(cloud.ok());
  testing::ConfigDir cfg;
  auto client = testing::demoClient(cloud.base());
  ASSERT_TRUE(client);
  std::string audioOnly = (cfg.dir() / "a.m4a").string();
  ASSERT_EQ(testkit::run_shell("ffmpeg -v error -y -f lavfi -i sine -t 2 '" + audioOnly + "'").status, 0);
  std::string gone = (cfg.dir() / "gone.mp4").string();
  std::string broken = (cfg.dir() / "损坏文件.mp4").string();
  ASSERT_EQ(testkit::run_shell("echo x > '" + broken + "'").status, 0);
  auto created = client->CreateMaterials({{"音频", 0, 1, "", {}, audioOnly, audioOnly, false, 1, 0, 0, 2, false, 1},
                                          {"不见了", 0, 1, "", {}, gone, gone, false, 1, 0, 0, 2, false, 1},
                                          {"损坏", 0, 1, "", {}, broken, broken, false, 1, 0, 0, 2, false, 1}});
  ASSERT_TRUE(created && created->size() == 3);
  // A file that is no video: one sentence for the user, ffprobe's words behind it.
  auto bad = RunParse(Context::background(), client, (*created)[2].id, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "读取素材信息失败：文件已损坏或不是可识别的视频");
  ASSERT_EQ(bad.error().causes().size(), 1u);
  // The tool's output must survive as the cause, although the user's sentence leaves it out.
  EXPECT_NE(bad.error().causes()[0].what().find("Invalid data found"), std::string::npos)
      << bad.error().causes()[0].what();
  EXPECT_EQ(RunParse(Context::background(), client, (*created)[0].id, nullptr).error().what(),
            "该素材不含视频流，无法解析");
  // Only the prefix is compared, because the rest carries the path and the system's error text.
  EXPECT_TRUE(RunParse(Context::background(), client, (*created)[1].id, nullptr)
                  .error()
                  .what()
                  .starts_with("素材文件不可用: "));
  // Materials the library already holds under names the media tools refuse say why.
  struct Named {
    std::string name, why;
  } named[] = {
      {"-i.mp4", "素材文件不可用: 无效的文件名 \"-i.mp4\": 不能以短横线开头"},
      {"ls\xE2\x80\xA8x.mp4", "素材文件不可用: 路径包含非法字符"},
  };
  for (const auto& n : named) {
    // The file exists but its content is no video. If the name check let it through, the probe's
    // message would appear instead of the expected one.
    std::string path = cfg.dir().write(n.name, "v");
    auto m = client->CreateMaterials({{"名字", 0, 1, "", {}, path, path, false, 1, 0, 0, 2, false, 1}});
    ASSERT_TRUE(m && m->size() == 1);
    EXPECT_EQ(RunParse(Context::background(), client, (*m)[0].id, nullptr).error().what(), n.why);
  }
  // Zero is the largest id that is refused.
  EXPECT_EQ(RunParse(Context::background(), client, 0, nullptr).error().what(), "无效的素材ID");
  // The id is valid here, so only the missing client can cause the error.
  EXPECT_EQ(RunParse(Context::background(), nullptr, 1, nullptr).error().what(), "云端客户端未就绪");
}

// Uses plain functions in place of real uploads, so the retry count, the limit on parallel uploads
// and the cancellation are tested without a network.
TEST(MaterialParse, UploadsRetryFiveTimesAndTheFirstFailureStopsTheRest) {
  int calls = 0;
  auto flaky = [&]() -> Result<std::string> {
    // Calls one to four fail and the fifth succeeds, which is the last attempt allowed.
    if (++calls < 5) return fail(Error("连接被重置"));
    return std::string("oss://ok");
  };
  auto ok = detail::retryUpload(Context::background(), "/w/p1.mp4", flaky, std::chrono::milliseconds(1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(calls, 5);
  // Five attempts only bring the counter from -10 to -5, still below 5, so every one fails.
  calls = -10;
  auto bad = detail::retryUpload(Context::background(), "/w/p1.mp4", flaky, std::chrono::milliseconds(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "上传 p1.mp4 失败（已重试 5 次）: 连接被重置");

  std::atomic<int> now{0}, peak{0};
  std::vector<std::string> paths;
  for (int i = 0; i < 9; ++i) paths.push_back("/w/" + std::to_string(i));
  auto urls = uploadAll(
      Context::background(),
      [&](const Context&, const std::string& p) -> Result<std::string> {
        int n = ++now;
        // Raises `peak` to `n` without a lock: a failed exchange reloads `q`, and the loop ends
        // once another thread has stored a value at least as high.
        for (int q = peak; n > q && !peak.compare_exchange_weak(q, n);) {
        }
        // Holds the slot long enough for the uploads to overlap; without it each might finish
        // before the next starts and the peak could stay below 3.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --now;
        return "url:" + p;
      },
      paths, 3);
  ASSERT_TRUE(urls);
  // Equality checks both directions: never more than three at once, and three really did run
  // together.
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ((*urls)[8], "url:/w/8");

  // Despite its name, this counts the uploads that got past their sleep, whether or not they began
  // before the failure.
  std::atomic<int> startedAfterFailure{0};
  auto failed = uploadAll(
      Context::background(),
      [&](const Context& ctx, const std::string& p) -> Result<std::string> {
        if (p == "/w/0") return fail(Error("坏片段"));
        // The cancel caused by the first path cuts this sleep short, so the test need not last
        // five seconds.
        ctx.sleep_for(std::chrono::seconds(5));
        ++startedAfterFailure;
        if (auto e = ctx.err()) return fail(*e);
        return "url";
      },
      paths, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "坏片段");
  // With three slots, at most two other uploads can have begun before "/w/0" failed, and none of
  // the remaining paths may start after it.
  EXPECT_LE(startedAfterFailure.load(), 2);
}

}  // namespace
}  // namespace corvanta::material
