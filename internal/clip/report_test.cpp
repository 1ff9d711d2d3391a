/*
 * Tests throttling, retries and error sentences without a backend: FakeReporter notes the calls it
 * gets and fails or stalls on demand. The timing tests rest on real sleeps, with wide upper
 * bounds. The sentence tests feed userMessage with errors built by hand, by markDiskFull, or by
 * checkMaterialFile on paths in a temporary directory.
 */
#include "internal/clip/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/syserr.h"
#include "base/testing/testing.h"
#include "internal/apiclient/client.h"
#include "internal/clip/errors.h"

namespace corvanta::clip {
namespace {

struct Sent {
  std::string status;
  int progress;
  std::string msg;
};

// A call sets entered first, then waits, then notes itself before it may fail, so sent counts
// failed attempts too. The wait is outside mu, so progresses can be read meanwhile.
class FakeReporter : public reporter {
 public:
  std::mutex mu;
  std::vector<Sent> sent;
  int failures = 0;                   // the next calls that fail
  std::chrono::milliseconds hold{0};  // how long a report takes
  std::atomic<bool> entered{false};   // a report has begun
  Result<void> Report(int64_t, const std::string& status, int progress, const std::string& msg) override {
    entered = true;
    if (hold.count()) std::this_thread::sleep_for(hold);
    std::lock_guard lk(mu);
    sent.push_back({status, progress, msg});
    if (failures > 0) {
      --failures;
      return fail("网络错误");
    }
    return {};
  }
  Result<void> ReportSuccess(int64_t, const std::string&, int64_t) override { return {}; }
  std::vector<int> progresses() {
    std::lock_guard lk(mu);
    std::vector<int> out;
    for (const auto& s : sent) out.push_back(s.progress);
    return out;
  }
};

TEST(ClipReport, ThrottlesProgressToFivePointSteps) {
  auto rep = std::make_shared<FakeReporter>();
  progressReporter p(rep, 1);
  p.force("VOICEOK", 10, "正在合成语音");
  // The mark is 10 after the forced report: 10, 12 and 14 fall short of 15, and 15 passes exactly
  // on the edge.
  for (int v : {10, 12, 14, 15}) p.report("VOICEOK", v, "正在合成语音");
  p.force("COMPOUND", 98, "x");
  // 98 + 5 is 103, so this one passes by the exception for 100.
  p.report("COMPOUND", 100, "x");
  EXPECT_EQ(rep->progresses(), (std::vector<int>{10, 15, 98, 100}));

  progressReporter first(rep, 1);
  first.report("CLIP", 0, "");  // starts at -5, so 0 passes
  EXPECT_EQ(rep->progresses().back(), 0);
}

TEST(ClipReport, DropsAReportThatMeetsOneInFlightEvenAt100) {
  auto rep = std::make_shared<FakeReporter>();
  rep->hold = std::chrono::milliseconds(300);
  progressReporter p(rep, 1);
  std::thread slow([&] { p.report("EDITING", 60, "a"); });
  // Waits until the slow report is inside its call, and so holds the lock of p; otherwise the 100
  // might go first.
  EXPECT_TRUE(testkit::eventually([&] { return rep->entered.load(); }, std::chrono::seconds(5)));
  p.report("EDITING", 100, "b");
  slow.join();
  EXPECT_EQ(rep->progresses(), std::vector<int>{60});
}

TEST(ClipReport, FailReportsRetryTwiceWithGrowingWaits) {
  testkit::LogCapture logs;
  auto rep = std::make_shared<FakeReporter>();
  // All three attempts fail, so both waits run: 200 + 400 = 600 ms, the lower bound below.
  rep->failures = 3;
  auto t0 = std::chrono::steady_clock::now();
  reportFail(rep.get(), 5, "剪辑执行异常");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(rep->sent.size(), 3u);
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_TRUE(logs.contains("[剪辑] 失败回执失败"));
  EXPECT_EQ(rep->sent[0].status, "FAIL");
  EXPECT_EQ(rep->sent[0].progress, 0);

  rep->sent.clear();
  // One failure, then a success: two calls and no third.
  rep->failures = 1;
  reportFail(rep.get(), 5, "x");
  EXPECT_EQ(rep->sent.size(), 2u);
}

TEST(ClipReport, AStepFailingWhileCancelledReportsNothing) {
  auto rep = std::make_shared<FakeReporter>();
  auto cc = with_cancel(Context::background());
  cc.cancel();
  fail(cc.ctx, 1, StepExport, rep.get(), ErrNoSegments());
  EXPECT_TRUE(rep->sent.empty());
  // A live context lets the report through, and the sentinel is found beneath the wrapping text.
  fail(Context::background(), 1, StepExport, rep.get(), errorf("导出失败: %w", ErrNoSegments()));
  ASSERT_EQ(rep->sent.size(), 1u);
  EXPECT_EQ(rep->sent[0].msg, "脚本没有可执行的片段，请重新生成文案");
}

TEST(ClipReport, UserMessages) {
  struct Case {
    Error err;
    const char* msg;
  } cases[] = {
      {errorf("保存失败: %w", apiclient::NewAPIError(5001, "余额不足", "")), "余额不足"},
      {errorf("%w: %w", apiclient::NewAPIError(5001, "", ""), ErrProjectMissing()), "工程文件不存在，请先完成处理"},
      {errorf("x: %w", errMaterialMissing()), "素材文件不存在，请重新选择素材"},
      {errConfigInvalid(), "剪辑配置无效，请检查画面与配音设置"},
      {errTTSTimeout(), "语音合成超时，请稍后重试"},
      {errTTSFailed(), "语音合成失败，请稍后重试"},
      {ErrProjectInvalid(), "工程文件版本不支持，请重新处理"},
      {ErrNoMainTrack(), "工程缺少主视频轨，请重新处理"},
      {errorf("a: %w", ErrCanceled()), "剪辑已取消"},
      {ErrDeadlineExceeded(), "剪辑超时，请稍后重试"},
      {errTTSAborted(), "剪辑失败，请稍后重试"},
      {Error("boom"), "剪辑失败，请稍后重试"},
  };
  // The first two cases differ in the backend's message: a filled one is shown as it stands, an
  // empty one lets the search go on to the wrapped sentinel. The last two match no rule and get
  // the general sentence.
  for (const auto& c : cases) EXPECT_EQ(userMessage(c.err), c.msg) << c.err.message();
}

TEST(ClipReport, AFullDiskSaysSoAndWhere) {
  const std::string dir = "/data/out/2026/12/18";
  const std::string said = "磁盘空间不足，无法写入 " + dir + "，请清理磁盘后重试";
  struct Case {
    Error err;
    std::string msg;
  } cases[] = {
      {errorf("合成成片失败: %w", Error("ffmpeg 执行失败(退出码 1): exit status 1, 输出: av_interleaved_write_frame(): "
                                        "No space left on device")),
       said},
      {errorf("片段 1: %w", syserr::path_error("write", dir + "/seg_0001.mp4", ENOSPC)), said},
      {errorf("合成成片失败: %w", Error("exit status 1")), "剪辑失败，请稍后重试"},
  };
  // markDiskFull knows a full disk by the tool's output in the first case and by ENOSPC in the
  // second; the third carries no such sign and gets the general sentence.
  for (const auto& c : cases) EXPECT_EQ(userMessage(markDiskFull(c.err, dir)), c.msg) << c.err.message();
}

// A material the media tools cannot take is said to be so, with what to do; only a file that
// is not there is said to be missing.
TEST(ClipReport, AMaterialTheToolsRefuseIsNotSaidToBeMissing) {
  testkit::TempDir dir("clip-names");
  const std::string renamed = "素材文件名以短横线开头或含有控制字符、换行符，无法处理，请重命名文件后重新导入素材";
  struct Case {
    std::string name;  // "" for a file that is not there
    std::string msg;
  } cases[] = {
      {"-i.mp4", renamed},
      {"c1\xC2\x85x.mp4", renamed},
      {"ls\xE2\x80\xA8x.mp4", renamed},
      {"", "素材文件不存在，请重新选择素材"},
  };
  for (const auto& c : cases) {
    // An empty name skips the write, so the path points at nothing.
    const std::string path = c.name.empty() ? dir.str() + "/gone.mp4" : dir.write(c.name, "v");
    auto r = checkMaterialFile(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(userMessage(r.error()), c.msg) << path;
  }
  // An ordinary name with the same content passes, so the refusals above come from the names.
  EXPECT_TRUE(checkMaterialFile(dir.write("ok.mp4", "v")));
}

TEST(ClipReport, BackgroundMusicNeedsANonBlankText) {
  using M = std::map<std::string, json::Value>;
  EXPECT_TRUE(bgmConfigured(M{{"bgm", "/music/a.mp3"}}));
  EXPECT_FALSE(bgmConfigured(M{{"bgm", "   "}}));
  // A number is turned down by its type, before any text would be read from it.
  EXPECT_FALSE(bgmConfigured(M{{"bgm", 3}}));
  EXPECT_FALSE(bgmConfigured(M{}));
}

}  // namespace
}  // namespace corvanta::clip
