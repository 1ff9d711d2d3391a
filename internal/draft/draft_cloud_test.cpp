// The draft step end to end: a clip job's draft step against devcloud, with the project
// stored there, a real video, ffmpeg's cover frame and the "clip:draft" events as the UI
// receives them.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/clip/testing.h"
#include "internal/draft/draft.h"
#include "internal/eventsub/eventsub.h"
#include "internal/jianying/testing.h"

namespace corvanta::draft {
namespace {

namespace fs = std::filesystem;

// Puts a real draft Service into the clip service of ClipTest and routes its events through
// eventsub, so a test submits a job and then compares the text the UI would get. Each test has its
// own library folder and video.
class DraftCloud : public clip::testing::ClipTest {
 protected:
  void SetUp() override {
    ClipTest::SetUp();
    fs::create_directories(library);
    video = (work / "shot.mp4").string();
    auto failed = jianying::testing::makeVideo(video);
    ASSERT_FALSE(failed) << *failed;
    // Each event is kept as its name, a space and the payload's JSON. The lock is needed because
    // the draft step runs on the job's thread while the test reads the list.
    eventsub::SetDraftEmitter([this](const std::string& name, const json::Value& payload) {
      std::lock_guard lk(mu);
      events.push_back(name + " " + payload.dump());
    });
    Config cfg;
    // The folder comes through RootFunc with Root left empty, so these tests take the
    // configured-folder branch of Service::root.
    cfg.RootFunc = [this] { return library.string(); };
    cfg.LoadProject = ProjectLoader(client);
    cfg.Notifier = [](const Event& e) { eventsub::NotifyDraft(e.task_id, e.kind, e.path, e.msg); };
    svc->SetDraftRunner(Service::NewService(cfg));
  }
  void TearDown() override {
    // The emitter captures this fixture, so it is dropped before the fixture is taken down; a
    // later event then finds no emitter and is ignored.
    eventsub::detail::reset();
    ClipTest::TearDown();
  }

  // A finished task whose project (naming the task, as the prepare step writes it) is stored
  // on devcloud.
  int64_t exportedTask(const std::string& title) {
    int64_t id = seedOne("SUCCESS");
    EXPECT_TRUE(client->SaveClipProject(id, 0, json::Raw{clip::MarshalProject(projectOf(id, title)).value()}, false));
    return id;
  }
  clip::Project projectOf(int64_t id, const std::string& title) {
    clip::Project p = jianying::testing::projectWith(video);
    p.schema = clip::kProjectSchema;
    p.version = clip::kProjectVersion;
    p.timebase = clip::kTimebase;
    p.task.id = id;
    p.task.title = title;
    // Ends the clip at 2000000 microseconds, which is two seconds.
    p.tracks[0].clips[0].sourceOut = 2000000;
    return p;
  }

  // Takes the events and leaves the list empty, so each call sees just what arrived since the one
  // before.
  std::vector<std::string> drained() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }

  fs::path library = work / "drafts";
  std::string video;
  std::mutex mu;  // guards events
  std::vector<std::string> events;
};

TEST_F(DraftCloud, TheDraftStepInstallsTheTasksDraftAndReplacesItOnTheNextExport) {
  int64_t id = exportedTask("城市 夜景");
  // The space in the title becomes a hyphen and the task id is appended, so "城市 夜景" for task 12
  // gives "城市-夜景-12".
  const std::string name = "城市-夜景-" + std::to_string(id);
  const fs::path folder = library / name;
  const std::string task = std::to_string(id);

  svc->Submit(clip::Job{id, {clip::StepDraft}, false});
  ASSERT_TRUE(idle(id));
  // The keys are expected in alphabetical order, although NotifyDraft adds task_id first. "start"
  // has no path and neither event has a msg, because empty fields are left out.
  EXPECT_EQ(drained(), (std::vector<std::string>{R"(clip:draft {"kind":"start","task_id":)" + task + "}",
                                                 R"(clip:draft {"kind":"done","path":")" + folder.string() +
                                                     R"(","task_id":)" + task + "}"}));
  for (const char* f : {"draft_content.json", "draft_meta_info.json", "draft_cover.jpg"})
    EXPECT_TRUE(fs::is_regular_file(folder / f)) << f;
  // A JPEG file begins with the bytes FF D8 FF, so this tells a real image from an empty or
  // wrongly encoded one.
  EXPECT_TRUE(testkit::read_file((folder / "draft_cover.jpg")).starts_with("\xFF\xD8\xFF"));
  // Kept to prove the replacement: the folder name is the same for both exports, so only changed
  // content shows that the second draft took the first one's place.
  std::string firstMeta = testkit::read_file((folder / "draft_meta_info.json"));

  // Exporting again backs the first draft up, installs the new one and drops the backup.
  svc->Submit(clip::Job{id, {clip::StepDraft}, false});
  ASSERT_TRUE(idle(id));
  EXPECT_EQ(drained().back().find(R"("kind":"done")") != std::string::npos, true);
  EXPECT_NE(testkit::read_file((folder / "draft_meta_info.json")), firstMeta);
  EXPECT_FALSE(fs::exists(library / ".corvanta-trash"));  // nor the emptied backup folder
  EXPECT_FALSE(fs::exists(library / ".corvanta-staging"));
}

// Covers the line in Run that sets the project's task id. Without it both projects would carry the
// same id and the second draft would land in the first one's folder.
TEST_F(DraftCloud, ProjectsStoredWithoutTheirTaskGetADraftEachNamedByTheTask) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    int64_t id = seedOne("SUCCESS");
    auto doc = json::parse(clip::MarshalProject(projectOf(id, "")).value());
    // Also checks that the key was there to erase; otherwise the test would pass without covering
    // its case.
    ASSERT_TRUE(doc && doc->erase("task"));
    ASSERT_TRUE(client->SaveClipProject(id, 0, json::Raw{doc->dump()}, false));
    ids.push_back(id);
  }
  for (int64_t id : ids) {
    svc->Submit(clip::Job{id, {clip::StepDraft}, false});
    ASSERT_TRUE(idle(id));
    EXPECT_NE(drained().back().find(R"("kind":"done")"), std::string::npos);
  }
  // Looked at only after both exports, so a first draft overwritten by the second would be
  // noticed. An untitled project takes "剪辑" in place of the title.
  for (int64_t id : ids) {
    const fs::path folder = library / ("剪辑-" + std::to_string(id));
    EXPECT_TRUE(fs::is_regular_file(folder / "draft_content.json")) << folder;
    EXPECT_TRUE(fs::is_regular_file(folder / "draft_cover.jpg")) << folder;
  }
}

// The load fails before the library is looked up, so Run returns its error without a "start" or a
// "failed".
TEST_F(DraftCloud, ATaskWithoutAProjectSendsNoEvent) {
  int64_t id = seedOne("SUCCESS");
  svc->Submit(clip::Job{id, {clip::StepDraft}, false});
  ASSERT_TRUE(idle(id));
  EXPECT_TRUE(drained().empty());
  EXPECT_TRUE(fs::is_empty(library));
}

}  // namespace
}  // namespace corvanta::draft
