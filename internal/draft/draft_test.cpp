/*
 * Tests the draft step in-process with a loader that hands out a prepared project, while the
 * exporter, the library folder and ffmpeg are real. The DraftService fixture records events and
 * the path of the last cover frame, so tests can check both what was reported and what was left on
 * disk. The kill test needs a process that really dies, so it starts this same test program again
 * with a disabled helper test selected. The last test checks the error sentences alone.
 */
#include "internal/draft/draft.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/filepath.h"
#include "base/syserr.h"
#include "base/testing/testing.h"
#include "internal/clip/service.h"
#include "internal/config/config.h"
#include "internal/jianying/export.h"
#include "internal/jianying/testing.h"
#include "platform/process/process.h"

namespace corvanta::draft {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jianying::testing::projectWith;
using jianying::testing::track;

// A two-second test video made by ffmpeg, a draft library and the events of the runs. The
// test folder is the working folder, so the runs' temporary files land in it.
class DraftService : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd.emplace(dir.path());
    config::detail::reset();
    fs::create_directories(library);
    video = (dir / "shot.mp4").string();
    auto failed = jianying::testing::makeVideo(video);
    ASSERT_FALSE(failed) << *failed;
    project = projectWith(video);
    // A reference into project, so the clip is changed in place. It runs from 500000 to 2000000,
    // that is from 0.5 to 2 seconds, which makes the cover come from a non-zero position.
    auto& c = track(project, "main").clips[0];
    c.sourceOut = 2000000;
    c.sourceIn = 500000;
  }
  void TearDown() override {
    config::detail::reset();
    cwd.reset();
  }

  // The loader reads project and loadError when a run starts, not when the service is built, so a
  // test may change either one between runs. An empty root leaves the service without a configured
  // folder, as no RootFunc is set.
  std::shared_ptr<Service> service(std::string root) {
    Config cfg;
    cfg.Root = std::move(root);
    cfg.LoadProject = [this](int64_t id) -> Result<clip::Project> {
      if (loadError) return fail(*loadError);
      // Each run works on a copy stamped with its own task id, so runs cannot alter the fixture's
      // project.
      clip::Project p = project;
      p.task.id = id;
      return p;
    };
    cfg.Notifier = [this](const Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
    auto svc = Service::NewService(cfg);
    // The default cover, remembering the frame file so the test can see it is gone.
    svc->SetCoverFunc([this](const Context& ctx, const clip::Project& p) {
      Cover c = defaultCover(ctx, p);
      // Overwritten by each run, and set to empty text when no frame was grabbed.
      coverFile = c.path;
      return c;
    });
    return svc;
  }

  // Shortens each event to its kind, with the message after a colon when there is one, such as
  // "start" or "failed:已取消导出". Paths and task ids are not compared this way.
  std::vector<std::string> kinds() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind + (e.msg.empty() ? "" : ":" + e.msg));
    return out;
  }

  testkit::TempDir dir{"corvanta-draft"};
  // Optional so that SetUp can enter the folder and TearDown can leave it. It is declared after
  // dir, so it is also destroyed before the folder it points into.
  std::optional<testkit::ScopedCwd> cwd;
  fs::path library = dir / "drafts";
  std::string video;
  clip::Project project;
  std::optional<Error> loadError;
  std::string coverFile;
  std::mutex mu;  // guards events
  std::vector<Event> events;
};

TEST_F(DraftService, InstallsTheDraftWithAJpegCoverAndReportsStartThenDone) {
  auto svc = service(library.string());
  ASSERT_TRUE(svc->Run(Context::background(), 77));
  fs::path folder = library / "测试-Title-77";
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Event{77, "start", "", ""}));
  EXPECT_EQ(events[1], (Event{77, "done", folder.string(), ""}));
  std::ifstream jpeg(folder / "draft_cover.jpg", std::ios::binary);
  // Zeroed so that a missing or short file compares as unequal instead of reading leftover bytes.
  char magic[3] = {};
  jpeg.read(magic, 3);
  EXPECT_EQ(std::string(magic, 3), "\xFF\xD8\xFF");
  EXPECT_TRUE(fs::exists(folder / "draft_content.json") && fs::exists(folder / "draft_meta_info.json"));
  // Guards the check below: an empty path does not exist either, so a run without a cover would
  // otherwise pass.
  ASSERT_FALSE(coverFile.empty());
  EXPECT_FALSE(fs::exists(coverFile));  // the frame file does not outlive the run
}

TEST_F(DraftService, TwoTasksOfOneVideoExportingAtOnceBothGetTheirCover) {
  auto svc = service(library.string());
  // Replaces the fixture's recording cover function, which writes coverFile without a lock and is
  // meant for one run at a time.
  svc->SetCoverFunc(defaultCover);
  std::thread other([&] { EXPECT_TRUE(svc->Run(Context::background(), 1)); });
  EXPECT_TRUE(svc->Run(Context::background(), 2));
  other.join();
  // Both runs read the same video at the same position, so what keeps their work folders and
  // drafts apart is the task id.
  for (const char* name : {"测试-Title-1", "测试-Title-2"})
    EXPECT_TRUE(fs::exists(library / name / "draft_cover.jpg")) << name;
}

TEST_F(DraftService, WithoutALibraryTheUserIsToldToChooseOne) {
  // With no fixed root and no RootFunc, the search falls to the exporter, which starts from this
  // variable. Unsetting it keeps a value on the test machine from changing the outcome.
  testkit::ScopedEnv noAppData("LOCALAPPDATA", std::nullopt);
  auto svc = service("");
  auto r = svc->Run(Context::background(), 5);
  EXPECT_TRUE(r.error().is(jianying::ErrRootNotFound()));
  // No "start" comes first, because the library is resolved before that event is sent.
  EXPECT_EQ(kinds(), std::vector<std::string>{"failed:未检测到剪映草稿目录，请在设置中指定草稿库位置"});
}

TEST_F(DraftService, TheConfiguredFolderServesWhenNoFixedRootIsSet) {
  Config cfg;
  cfg.RootFunc = [this] { return library.string(); };
  // Ignores the requested id on purpose and returns the project with the task id it already has.
  cfg.LoadProject = [this](int64_t) -> Result<clip::Project> { return project; };
  cfg.Notifier = [this](const Event& e) { events.push_back(e); };
  ASSERT_TRUE(Service::NewService(cfg)->Run(Context::background(), 5));
  EXPECT_EQ(events.back().kind, "done");
  // Named by the task the run is for, not by the task the project names (123).
  EXPECT_TRUE(fs::is_directory(library / "测试-Title-5"));
}

// These errors come from the exporter, after "start", and reach the user through the last line of
// message(). The first text lacks the "请重新处理" ending that clip::ErrNoMainTrack would have given
// it.
TEST_F(DraftService, ProjectFaultsFailAfterStartWithTheirOwnTexts) {
  struct {
    std::function<void(clip::Project&)> spoil;
    std::string msg;
  } cases[] = {
      {[](clip::Project& p) { track(p, "main").role = "overlay"; }, "工程缺少主视频轨"},
      {[](clip::Project& p) { track(p, "main").clips.clear(); }, "工程缺少可导出的视频片段"},
      {[this](clip::Project& p) { p.assets[0].path = (dir / "gone.mp4").string(); },
       "素材文件不存在: " + (dir / "gone.mp4").string()},
  };
  for (auto& tc : cases) {
    // Built afresh for each case, so that the damage done by one case does not carry over to the
    // next.
    project = projectWith(video);
    tc.spoil(project);
    events.clear();
    // A marker value: finding it empty afterwards proves that the cover function ran and returned
    // nothing, rather than not being called.
    coverFile = "x";
    EXPECT_FALSE(service(library.string())->Run(Context::background(), 9));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"start", "failed:" + tc.msg}));
    EXPECT_EQ(coverFile, "");  // no usable first clip: no cover was grabbed
  }
  // No case left a draft or a staging folder behind.
  EXPECT_TRUE(fs::is_empty(library));
}

TEST_F(DraftService, CancellingDuringTheExportKeepsTheDraftButReportsCancelled) {
  auto job = with_cancel(Context::background());
  auto svc = service(library.string());
  struct cancellingExporter : Exporter {
    std::function<void()> cancel;
    Result<std::string> Export(const clip::Project& p, const std::string& lib, const std::string& cover) override {
      auto r = jianying::Export(&p, lib, cover);
      // Cancels once the install is complete but before Run sees the result, which is the narrow
      // moment where a successful export must still be reported as cancelled.
      cancel();
      if (!r) return fail(r.error());
      return r->Path;
    }
    // Not reached here, because the service has a fixed root and asks the exporter only when no
    // folder is configured.
    Result<std::string> Root() override { return fail("unused"); }
  };
  auto ex = std::make_shared<cancellingExporter>();
  ex->cancel = job.cancel;
  svc->SetExporter(ex);
  auto r = svc->Run(job.ctx, 8);
  EXPECT_TRUE(r.error().is(ErrCanceled()));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"start", "failed:已取消导出"}));
  EXPECT_TRUE(fs::is_directory(library / "测试-Title-8"));
  EXPECT_FALSE(fs::exists(coverFile));

  events.clear();
  // The same context is still cancelled. The library lookup succeeds, and the check right after it
  // ends the run before "start" is sent.
  EXPECT_TRUE(svc->Run(job.ctx, 8).error().is(ErrCanceled()));  // already cancelled: no start
  EXPECT_EQ(kinds(), std::vector<std::string>{"failed:已取消导出"});
}

TEST_F(DraftService, AProjectThatCannotBeLoadedSendsNoEvent) {
  loadError = clip::ErrProjectMissing();
  auto r = service(library.string())->Run(Context::background(), 3);
  EXPECT_TRUE(r.error().is(clip::ErrProjectMissing()));
  EXPECT_TRUE(events.empty());
  // An empty Config has no LoadProject, so the run stops at the dependency check before anything
  // is loaded.
  EXPECT_TRUE(Service::NewService(Config{})->Run(Context::background(), 3).error().is(ErrDepsMissing()));
}

// A library on a full disk is named in the sentence, not the folder the draft is staged in.
TEST_F(DraftService, AFullDraftLibrarySaysSoNamingTheLibraryAndLeavesNothingThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  auto mounted = testkit::run_shell("mount -t tmpfs -o size=64k tmpfs '" + library.string() + "'");
  if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.out;
  // Unmounts in a destructor, so the file system also goes when an ASSERT leaves the test early,
  // and before the fixture removes the folder it is mounted on.
  struct Unmount {
    std::string dir;
    ~Unmount() { testkit::run_shell("umount '" + dir + "'"); }
  } unmount{library.string()};
  // Whatever room the library has left is taken before the draft comes.
  (void)testkit::run_shell("dd if=/dev/zero of='" + (library / "filler").string() + "' bs=4k 2>/dev/null");
  auto r = service(library.string())->Run(Context::background(), 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(kinds(), (std::vector<std::string>{
                         "start", "failed:磁盘空间不足，无法写入 " + library.string() + "，请清理磁盘后重试"}))
      << r.error().what();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(library)) left.push_back(e.path().filename().string());
  // Only the filler remains, so the half-written draft was cleared as well as reported.
  EXPECT_EQ(left, std::vector<std::string>{"filler"});
}

constexpr const char* kKillWorkEnv = "CORVANTA_DRAFT_KILL_WORK";

// Run by the test below in a process of its own: grabs the cover frame, notes its path and
// waits in the install, where the kill finds it.
TEST(DraftServiceKillHelper, DISABLED_WaitsInTheInstall) {
  // The parent test passes its folder through the environment. The DISABLED_ prefix keeps ordinary
  // runs from starting this test, which would never end.
  const char* work = std::getenv(kKillWorkEnv);
  ASSERT_TRUE(work);
  // The run's temporary files go below the working folder, so the child must stand where the
  // parent will look for them.
  ASSERT_EQ(::chdir(work), 0);
  config::detail::reset();
  const fs::path w(work);
  clip::Project p = projectWith((w / "shot.mp4").string());
  (void)draft::Run(
      Context::background(), 4, [&](int64_t) { return Result<clip::Project>(p); },
      [&] { return Result<std::string>((w / "drafts").string()); },
      [&](const clip::Project&, const std::string&, const std::string& cover) -> Result<std::string> {
        (void)filepath::write_file_atomic((w / "installing").string(), cover, 0644);
        // pause returns after a handled signal, hence the loop. The exporter never returns, so Run
        // never gets to its own cleanup.
        for (;;) ::pause();
      },
      [](const Event&) {}, defaultCover);
}

// The cover frame of a draft job killed before it could delete it goes at the next start.
TEST(DraftServiceKill, AJobKilledDuringTheInstallLeavesNoCoverFrameAfterTheNextStart) {
  testkit::TempDir work("draft-kill");
  auto failed = jianying::testing::makeVideo((work / "shot.mp4").string());
  ASSERT_FALSE(failed) << *failed;
  fs::create_directories(work / "drafts");
  testkit::ScopedCwd cwd(work.path());
  config::detail::reset();
  process::Options o;
  // The link is resolved here to the path of this test program, so the child is a second run of
  // the same binary.
  o.program = fs::read_symlink("/proc/self/exe").string();
  o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DraftServiceKillHelper.DISABLED_WaitsInTheInstall"};
  o.env[kKillWorkEnv] = work.str();
  o.stdout_mode = o.stderr_mode = process::Output::Discard;
  auto child = process::Child::start(o);
  ASSERT_TRUE(child) << child.error().what();
  const fs::path marker = work / "installing";
  // The result is kept and checked only after the child has been killed and waited for, so a
  // timeout does not leave the helper running.
  bool waiting = testkit::eventually([&] { return fs::exists(marker); }, 60s);
  ::kill((*child)->pid(), SIGKILL);
  (void)(*child)->wait();
  ASSERT_TRUE(waiting);
  // The marker holds the cover's path. It is written atomically, so once it exists its content is
  // complete.
  const std::string cover = testkit::read_file(marker);
  ASSERT_FALSE(cover.empty());
  // Establishes the starting point: the kill did leave the frame behind, so its absence later is
  // the work of the clean-up.
  EXPECT_TRUE(fs::exists(cover));
  fs::remove(marker);

  // The clean-up done at start-up, called directly. The child that owned the work folder is dead
  // by now, which is what makes the folder removable.
  clip::removeDeadWorkDirs();
  EXPECT_FALSE(fs::exists(cover));
  EXPECT_EQ(testkit::files_below(work / "temp"), std::vector<std::string>{});
  config::detail::reset();
}

TEST(DraftMessage, KnownFailuresBecomeSentences) {
  // The path error is recognised by its ENOENT and put after the prefix in full. The plain error
  // at the end matches no case and keeps its own text.
  EXPECT_EQ(message(syserr::path_error("open", "/x", ENOENT)), "素材或目录不存在：open /x: no such file or directory");
  EXPECT_EQ(message(clip::ErrNoMainTrack()), "工程缺少主视频轨，请重新处理");
  EXPECT_EQ(message(Error("其他")), "其他");
}

}  // namespace
}  // namespace corvanta::draft
