/*
 * Exercises the settings service on real files in an isolated home folder, checking both what the
 * service returns and what ends up in the configuration and on disk. The fixture gives every test
 * a new configuration and a service whose job and parse checkers are fakes, so the test decides
 * when work counts as running. The configuration and ffmpeg's encoder choice are process-wide,
 * which is why the fixture resets them between tests. The configuration has to be initialised
 * before the service is built, because building it re-applies the saved GPU choice.
 */
#include "core/services/settings/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/testing/testing.h"

namespace corvanta::services::settings {
namespace {

namespace fs = std::filesystem;

// A runner whose answer the test sets.
struct FakeJobs : jobChecker {
  // Atomic, so the test can flip it even if the service asks from another thread.
  std::atomic<bool> busy{false};
  bool BusyAny() override { return busy; }
};
struct FakeParses : parseChecker {
  // One id is enough to make a cache clearing refuse; the empty default means no parse is running.
  std::vector<int64_t> ids;
  std::vector<int64_t> ListRunningParseIDs() override { return ids; }
};

// A fresh working folder with its own config.json and home folder.
struct Fixture : ::testing::Test {
  // Members are built in this order and destroyed in reverse: `work` is derived from `home`, and
  // `cwd` is gone before `home` is.
  testkit::IsolatedHome home{"settings"};
  fs::path work = home.data_home() / "corvanta";
  // Optional because the folder must exist before it can be entered; SetUp creates it first.
  std::optional<testkit::ScopedCwd> cwd;
  std::shared_ptr<FakeJobs> clip = std::make_shared<FakeJobs>();
  std::shared_ptr<FakeJobs> post = std::make_shared<FakeJobs>();
  std::shared_ptr<FakeParses> parses = std::make_shared<FakeParses>();
  std::shared_ptr<Service> svc;

  void SetUp() override {
    fs::create_directories(work);
    cwd.emplace(work);
    // Drops what an earlier test loaded, so that Init starts afresh in the working folder just
    // entered and config.json lands there.
    config::detail::reset();
    ASSERT_TRUE(config::Init());
    svc = NewService(clip, post, parses);
  }
  void TearDown() override {
    config::detail::reset();
    // The encoder choice lives in ffmpeg, outside the configuration, so the reset above would
    // leave hardware encoding on for the next test.
    ffmpeg::ConfigureGPUAcceleration(false, "");
  }
  std::shared_ptr<const config::Config> cfg() { return config::Get(); }
  // A failed assertion here returns from this helper only; the calling test carries on, marked as
  // failed.
  void edit(const std::function<void(config::Config&)>& f) { ASSERT_TRUE(config::Update(f)); }
};

using SettingsRecord = Fixture;

TEST_F(SettingsRecord, SaveClampsNormalisesAndKeepsTheGPUChoice) {
  auto s = svc->GetSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->StorageMode, "reference");
  EXPECT_EQ(s->ClipConcurrency, 2);
  EXPECT_EQ(s->DefaultMaterialsDir, (work / "data/materials").string());
  EXPECT_EQ(s->DetectedDraftRootDir, "");

  // Each value needs a correction on saving: the mode is trimmed and lowercased, 9 is cut to the
  // maximum of 5, and a blank folder or language falls back to its default.
  s->StorageMode = " MANAGED ";
  s->ClipConcurrency = 9;
  s->MaterialsDir = "   ";
  s->OutputDir = " /srv/videos/ ";
  s->DraftRootDir = "  /drafts ";
  // Saving does not take this over: it reads back false below, since only SetGPUAcceleration
  // changes the choice, after testing the hardware.
  s->GPUAcceleration = true;
  s->General.Language = "  ";
  s->General.AutoLaunch = true;
  s->General.NotifyFail = false;
  // Must exist before the save to catch its log line. The tray value in that line was not set
  // here, so its true comes from what GetSettings returned.
  testkit::LogCapture log;
  ASSERT_TRUE(svc->SaveSettings(*s));
  EXPECT_TRUE(log.contains("[设置] 通用设置已保存，系统行为待接入: 开机自启=true 托盘=true 防休眠=false 去水印=false"));

  auto back = svc->GetSettings();
  EXPECT_EQ(back->StorageMode, "managed");
  EXPECT_EQ(back->ClipConcurrency, 5);
  EXPECT_EQ(back->ClipConcurrencyMin, 1);
  EXPECT_EQ(back->ClipConcurrencyMax, 5);
  EXPECT_EQ(back->MaterialsDir, back->DefaultMaterialsDir);
  EXPECT_EQ(back->OutputDir, "/srv/videos");
  EXPECT_EQ(back->DraftRootDir, "/drafts");
  EXPECT_FALSE(back->GPUAcceleration);
  EXPECT_EQ(back->General.Language, "zh-CN");
  EXPECT_TRUE(back->General.AutoLaunch);
  EXPECT_FALSE(back->General.NotifyFail);

  // Reads the raw file, because GetSettings alone could not tell a saved value from one held in
  // memory.
  std::string file = testkit::read_file(work / "config.json");
  EXPECT_NE(file.find("\"storage_mode\": \"managed\""), std::string::npos);
  EXPECT_NE(file.find("\"task_concurrency\": 5"), std::string::npos);
  EXPECT_NE(file.find("\"language\": \"zh-CN\""), std::string::npos);

  // The record as the page sends it: snake-case keys in the Part's order.
  auto text = json::marshal(*back);
  EXPECT_TRUE(text->starts_with("{\"storage_mode\":\"managed\",\"materials_dir\":")) << *text;
  EXPECT_NE(text->find("\"gpu_acceleration\":false,\"general\":{\"language\":\"zh-CN\""), std::string::npos);

  // Trimming cannot remove a newline in the middle of a path, so the save has to refuse it.
  s->OutputDir = "/tmp/a\nb";
  EXPECT_EQ(svc->SaveSettings(*s).error().what(), "目录路径包含非法字符");
}

TEST_F(SettingsRecord, GPUSwitchSavesOnlyWhatTheTestSupports) {
  ffmpeg::GPUInfo answer{false, "", "", "未找到可用硬件编码器"};
  // Captures `answer` by reference, so assigning to it later changes the next detection without
  // installing a new detector. The deadline check requires that the hardware test is bounded in
  // time.
  svc->setGPUDetector([&](const Context& ctx) {
    EXPECT_TRUE(ctx.deadline().has_value());
    return answer;
  });
  auto r = svc->SetGPUAcceleration(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "当前电脑不支持 GPU 加速: 未找到可用硬件编码器");
  // The error carries the whole GPUInfo as well as the message, so a caller can still read the
  // details of the failed test.
  ASSERT_NE(r.error().as<ffmpeg::GPUInfo>(), nullptr);
  EXPECT_FALSE(cfg()->Media.GPUAcceleration);

  answer = {true, "NVIDIA", "h264_nvenc", ""};
  auto on = svc->SetGPUAcceleration(true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->Encoder, "h264_nvenc");
  EXPECT_TRUE(cfg()->Media.GPUAcceleration);
  EXPECT_EQ(cfg()->Media.GPUEncoder, "h264_nvenc");
  EXPECT_TRUE(ffmpeg::VideoEncodeArgs(ffmpeg::EncodeMode::Fast).hardware);

  // A later start re-applies the saved choice while the service is built.
  ffmpeg::ConfigureGPUAcceleration(false, "");
  // The returned service is dropped; only the effect of building it matters, and absent checkers
  // do not prevent that.
  NewService(nullptr, nullptr, nullptr);
  EXPECT_TRUE(ffmpeg::VideoEncodeArgs(ffmpeg::EncodeMode::Fast).hardware);

  auto off = svc->SetGPUAcceleration(false);
  ASSERT_TRUE(off);
  // The detector would still answer "supported" here, so false shows that switching off returns an
  // empty result and not a detection.
  EXPECT_FALSE(off->Supported);
  EXPECT_EQ(off->Encoder, "");
  EXPECT_FALSE(cfg()->Media.GPUAcceleration);
  EXPECT_EQ(cfg()->Media.GPUEncoder, "");
  EXPECT_FALSE(ffmpeg::VideoEncodeArgs(ffmpeg::EncodeMode::Fast).hardware);
}

TEST_F(SettingsRecord, FolderChoosersAndDraftDetection) {
  // No dialogs have been set yet, so there is nothing to open and the call fails.
  EXPECT_EQ(svc->PickOutputDir().error().what(), "应用未初始化");
  shell::DialogOptions seen;
  // Covers the three outcomes of a dialog: a chosen path, no path when cancelled, and an error.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  svc->setDialogs({[&](const shell::DialogOptions& o) {
    seen = o;
    return answer;
  }});
  EXPECT_EQ(*svc->PickOutputDir(), "");  // cancelled
  EXPECT_EQ(seen.title, "选择成片输出目录");
  EXPECT_EQ(seen.default_path, cfg()->Storage.OutputDir);
  // A dialog that fails looks like a cancelled one to the caller: an empty path and no error.
  answer = fail(Error("no display"));
  EXPECT_EQ(*svc->PickMaterialsDir(), "");
  EXPECT_EQ(seen.title, "选择托管目录");
  // The chosen path is trimmed and cleaned: "/a/b/../c/" loses "b/.." and the last slash.
  answer = std::optional<std::string>(" /a/b/../c/ ");
  EXPECT_EQ(*svc->PickDraftRootDir(), "/a/c");
  EXPECT_EQ(seen.title, "选择剪映草稿目录");

  // Points the lookup into the isolated home, so drafts installed on the machine running the test
  // cannot be found.
  testkit::ScopedEnv local("LOCALAPPDATA", (home.root() / "local").string());
  EXPECT_EQ(detail::detectDraftRoot(), "");
  fs::create_directories(home.home() / "JianyingPro Drafts");
  EXPECT_EQ(detail::detectDraftRoot(), (home.home() / "JianyingPro Drafts").string());
  // With both folders present the one under LOCALAPPDATA wins over the one in the home folder.
  fs::path lv = home.root() / "local/JianyingPro/User Data/Projects/com.lveditor.draft";
  fs::create_directories(lv);
  EXPECT_EQ(svc->GetSettings()->DetectedDraftRootDir, lv.string());
}

using SettingsClear = Fixture;

// Turns on one blocker at a time, so each message can only come from the checker it names.
TEST_F(SettingsClear, RefusedWhileJobsOrParsesRun) {
  clip->busy = true;
  EXPECT_EQ(svc->ClearOutputs().error().what(), "有剪辑任务正在执行，请等待任务结束后再清理");
  EXPECT_EQ(svc->ClearProcessingCache().error().what(), "有剪辑任务正在执行，请等待任务结束后再清理");
  clip->busy = false;
  post->busy = true;
  EXPECT_EQ(svc->ClearProcessingCache().error().what(), "有后期任务正在执行，请等待任务结束后再清理");
  post->busy = false;
  parses->ids = {42};
  // Written before the refused call to show that a refusal deletes nothing.
  testkit::write_file(cfg()->Storage.MediaTempDir + "/seg.mp4", "x");
  EXPECT_EQ(svc->ClearProcessingCache().error().what(), "有素材正在解析，请等待解析结束后再清理");
  EXPECT_TRUE(fs::exists(cfg()->Storage.MediaTempDir + "/seg.mp4"));
  EXPECT_TRUE(svc->ClearOutputs());  // outputs do not wait for parses

  // Absent checkers count as idle.
  Service bare(nullptr, nullptr, nullptr, cliphistory::NewService());
  auto r = bare.ClearProcessingCache();
  ASSERT_TRUE(r) << r.error().what();
  // The one file is seg.mp4, which the refused call above left in place.
  EXPECT_EQ(r->Files, 1);
}

// Services that offer the operations without knowing the checker interfaces.
struct ClipLike {
  bool busy = false;
  bool BusyAny() const { return busy; }
};
struct MaterialLike {
  // Answers with a Result where the checker interface wants a plain list, so the adapter has to
  // unwrap it. Parse 7 is always running.
  Result<std::vector<int64_t>> ListRunningParseIDs() { return std::vector<int64_t>{7}; }
};

TEST_F(SettingsClear, CheckersAdaptTheServicesThatBackThem) {
  auto clipSvc = std::make_shared<ClipLike>();
  // The second checker is made from a null service and counts as idle; otherwise the first
  // ClearOutputs could not succeed.
  Service s(JobCheckerOf(clipSvc), JobCheckerOf(std::shared_ptr<ClipLike>()),
            ParseCheckerOf(std::make_shared<MaterialLike>()), cliphistory::NewService());
  EXPECT_TRUE(s.ClearOutputs());
  clipSvc->busy = true;
  EXPECT_EQ(s.ClearOutputs().error().what(), "有剪辑任务正在执行，请等待任务结束后再清理");
  clipSvc->busy = false;
  EXPECT_EQ(s.ClearProcessingCache().error().what(), "有素材正在解析，请等待解析结束后再清理");
  EXPECT_EQ(JobCheckerOf(std::shared_ptr<FakeJobs>()), nullptr);
  EXPECT_EQ(JobCheckerOf(clip), clip);  // already a checker: used as it is
}

TEST_F(SettingsClear, ProcessingCachesAreEmptiedOnceEach) {
  const auto& s = cfg()->Storage;
  // The sizes differ so that the total tells which folders were emptied: 10 + 5 = 15 below means
  // the 3 bytes of p.png were not touched.
  testkit::write_file(s.MediaTempDir + "/a/seg.mp4", std::string(10, 'a'));
  testkit::write_file(s.TTSCacheDir + "/v.mp3", std::string(5, 'b'));
  testkit::write_file(s.PostCacheDir + "/p.png", std::string(3, 'c'));
  testkit::write_file(s.OutputDir + "/2025/01/02/keep.mp4", "k");
  // Copied, because `s` refers into the current configuration, which the edit below may replace.
  std::string tts = s.TTSCacheDir;
  // Names the speech cache a second time, with a trailing slash. The paths must be compared in
  // cleaned form for the folder to be listed and emptied once.
  edit([&](config::Config& c) { c.Storage.PostCacheDir = tts + "/"; });

  auto r = svc->ClearProcessingCache();
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Dirs, (std::vector<std::string>{cfg()->Storage.MediaTempDir, tts}));
  EXPECT_EQ(r->Files, 2);  // the former post-production cache is no cache any more
  EXPECT_EQ(r->Bytes, 15);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_TRUE(fs::exists(cfg()->Storage.OutputDir + "/2025/01/02/keep.mp4"));

  auto u = svc->GetMaterialsUsage();
  EXPECT_TRUE(u->Exists);
  EXPECT_EQ(u->Files, 0);
  testkit::write_file(cfg()->Storage.MaterialsDir + "/2025/01/02/m.mp4", std::string(7, 'm'));
  u = svc->GetMaterialsUsage();
  EXPECT_EQ(u->Dir, cfg()->Storage.MaterialsDir);
  EXPECT_EQ(u->Bytes, 7);
  EXPECT_EQ(u->Files, 1);
}

TEST_F(SettingsClear, OutputsLeaveUnrelatedFilesInPlace) {
  std::string out = cfg()->Storage.OutputDir;
  // Two files of one output, 9 + 2 = 11 bytes. Both go, along with the dated folders they leave
  // empty, while the unrelated PDF beside them stays.
  testkit::write_file(out + "/2025/03/07/a-1.mp4", std::string(9, 'v'));
  testkit::write_file(out + "/2025/03/07/a-1.timeline.json", "{}");
  testkit::write_file(out + "/tax-return.pdf", "mine");
  auto r = svc->ClearOutputs();
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->Dirs, std::vector<std::string>{out});
  EXPECT_EQ(r->Files, 2);
  EXPECT_EQ(r->Bytes, 11);
  EXPECT_EQ(testkit::read_file(out + "/tax-return.pdf"), "mine");
  EXPECT_FALSE(fs::exists(out + "/2025"));
}

TEST_F(SettingsClear, ProtectedPathsRefuseTheWholeRequest) {
  std::string db = cfg()->Storage.Database;
  std::string data = fs::path(db).parent_path().string();
  std::string first = cfg()->Storage.MediaTempDir;
  testkit::write_file(first + "/seg.mp4", "x");
  // The folder holding the database becomes a cache folder, so emptying it would delete the
  // database. It is not the first target, which shows that every target is checked before the
  // first deletion.
  edit([&](config::Config& c) { c.Storage.TTSCacheDir = data; });
  EXPECT_EQ(svc->ClearProcessingCache().error().what(), "目录 " + data + " 包含受保护路径 " + db + "，已拒绝清理");
  EXPECT_TRUE(fs::exists(first + "/seg.mp4"));  // nothing deleted, not even in the first target

  std::string home_dir = home.home().string();
  // A folder that is itself protected counts as containing it. The message shows the path without
  // the added slash, so the check works on the cleaned path.
  edit([&](config::Config& c) { c.Storage.OutputDir = home_dir + "/"; });
  EXPECT_EQ(svc->ClearOutputs().error().what(), "目录 " + home_dir + " 包含受保护路径 " + home_dir + "，已拒绝清理");
}

TEST_F(SettingsRecord, PresetsArePassedToTheStore) {
  auto saved = svc->SaveClipHistory("commentary", "默认", json::Value::object({{"a", 1}}));
  ASSERT_TRUE(saved) << saved.error().what();
  EXPECT_EQ(svc->ListClipHistories("commentary")->size(), 1u);
  EXPECT_TRUE(fs::exists(cfg()->Storage.HistoryDir + "/commentary.json"));
  // Deleting an unknown id succeeds, so a repeated delete is no error.
  EXPECT_TRUE(svc->DeleteClipHistory("commentary", "no-such-id"));
  EXPECT_TRUE(svc->DeleteClipHistory("commentary", saved->id));
  EXPECT_TRUE(svc->ListClipHistories("commentary")->empty());
  EXPECT_EQ(svc->ListClipHistories("Bad").error().what(), "非法配置类型: \"Bad\"");
}

}  // namespace
}  // namespace corvanta::services::settings
