/*
 * Exercises the parse queue, folder picking, input checks and merging with services that have no
 * backend client, so what is tested has to be settled locally. In the queue tests a run blocks
 * until the test releases its id, which makes it certain which parses are running and which are
 * waiting. The queue calls the function a run returns after the run is over, and the event
 * recorded there tells the test that the id has left the queue's list. Tests therefore wait for
 * starts and events before they check ids, and declare the gate and the event list ahead of the
 * service that refers to them.
 */
#include "core/services/material/material.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing/testing.h"
#include "core/services/settings/settings.h"
#include "internal/material/testing.h"

namespace corvanta::services::material {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses that run until the test releases them, one id at a time.
struct Gate {
  // Guards open, started and events, which the parse threads and the test both touch.
  std::mutex mu;
  std::condition_variable cv;
  // A count and not a flag: a release may come before its parse has started, and two runs of one
  // id need two releases.
  std::map<int64_t, int> open;  // releases per id
  // One entry for each run, in the order the runs began, so an id parsed twice would appear twice.
  std::vector<int64_t> started;
  std::vector<std::string> events;

  // The returned function keeps a pointer to this Gate, which must outlive the queue using it. It
  // ignores the context, so a cancelled parse stays blocked until it is released.
  ParseQueue::Run run() {
    return [this](int64_t id, const Context&) -> std::function<void()> {
      std::unique_lock lock(mu);
      started.push_back(id);
      cv.notify_all();
      // Waiting gives up the mutex, so a second run can enter while the first is blocked. An id
      // not yet released is inserted with 0 and keeps waiting.
      cv.wait(lock, [&] { return open[id] > 0; });
      --open[id];
      // The lock taken above is gone by the time the queue calls this, so it can take the mutex
      // again without blocking itself.
      return [this, id] {
        std::lock_guard l(mu);
        events.push_back("last " + std::to_string(id));
        cv.notify_all();
      };
    };
  }
  void release(int64_t id) {
    std::lock_guard lock(mu);
    ++open[id];
    cv.notify_all();
  }
  // Gives false after 5 seconds, so a parse that never starts fails the test and does not hang it.
  bool waitStarted(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return started.size() >= n; });
  }
  bool waitEvents(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return events.size() >= n; });
  }
};

// Replaces the parse before anything can be queued. emitted and emu are kept as pointers and have
// to stay alive as long as the service may emit.
std::shared_ptr<Service> serviceWith(Gate& gate, std::vector<json::Value>* emitted, std::mutex* emu) {
  auto svc = std::make_shared<Service>(nullptr, nullptr);
  svc->setRunForTest(gate.run());
  Service::App app;
  app.emit = [emitted, emu](const std::string& name, const json::Value& v) {
    std::lock_guard lock(*emu);
    // Events under other names are passed over, so counts of emitted cover parse events alone.
    if (name == "material:parse") emitted->push_back(v);
  };
  svc->setApp(app);
  return svc;
}

// Sorts its own copy; the tests compare which ids are listed without relying on their order.
std::vector<int64_t> sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Parses 1 and 2 take both slots and hold them, so 3 must wait. The repeated starts still succeed,
// but they add no run and no event.
TEST(MaterialParseQueue, TwoRunAtOnceTheThirdWaitsAndDuplicatesChangeNothing) {
  Gate gate;
  std::vector<json::Value> emitted;
  std::mutex emu;
  auto svc = serviceWith(gate, &emitted, &emu);
  ASSERT_TRUE(svc->StartMaterialParse(1));
  ASSERT_TRUE(svc->StartMaterialParse(2));
  ASSERT_TRUE(svc->StartMaterialParse(3));
  ASSERT_TRUE(svc->StartMaterialParse(3));  // already waiting: nothing
  ASSERT_TRUE(svc->StartMaterialParse(1));  // already running: nothing
  ASSERT_TRUE(gate.waitStarted(2));
  {
    std::lock_guard lock(emu);
    // Five starts give one event: 1 and 2 started at once, 3 was queued, and the repeats of 3 and
    // 1 stayed silent.
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].dump(), R"({"material_id":3,"message":"排队中，稍后开始处理","progress":0,"stage":"queued"})");
  }
  // The list holds waiting ids as well as running ones.
  EXPECT_EQ(sorted(svc->ListRunningParseIDs()), (std::vector<int64_t>{1, 2, 3}));
  gate.release(1);
  ASSERT_TRUE(gate.waitStarted(3));
  // Read without the lock, as the three parses have started and no further run can add to the
  // list.
  EXPECT_EQ(gate.started[2], 3);
  // An id has to be off the list before its closing event is recorded, or the check that follows
  // could still find 1.
  ASSERT_TRUE(gate.waitEvents(1));
  EXPECT_EQ(sorted(svc->ListRunningParseIDs()), (std::vector<int64_t>{2, 3}));
  EXPECT_FALSE(svc->StartMaterialParse(0));
  EXPECT_EQ(svc->StartMaterialParse(-4).error().what(), "无效的素材ID");
  gate.release(2);
  gate.release(3);
  ASSERT_TRUE(gate.waitEvents(3));
  EXPECT_TRUE(svc->ListRunningParseIDs().empty());
}

TEST(MaterialParseQueue, BatchesCountOnlyNewIdsAndSendNoQueuedEvents) {
  Gate gate;
  std::vector<json::Value> emitted;
  std::mutex emu;
  auto svc = serviceWith(gate, &emitted, &emu);
  // Of the five ids three are new: the second 5 is a repeat and -1 is not a valid id, neither of
  // which makes the batch fail. The next batch counts 0 because 7 and 8 are already known, one of
  // them still waiting.
  ASSERT_EQ(*svc->StartMaterialParseBatch({5, 5, -1, 7, 8}), 3);
  EXPECT_EQ(*svc->StartMaterialParseBatch({7, 8}), 0);
  EXPECT_EQ(svc->StartMaterialParseBatch({}).error().what(), "请至少选择一条素材");
  ASSERT_TRUE(gate.waitStarted(2));
  // The third parse may not have started yet; its release is counted and lets it through later.
  for (int64_t id : {5, 7, 8}) gate.release(id);
  ASSERT_TRUE(gate.waitEvents(3));
  std::lock_guard lock(emu);
  // One of the three had to wait, yet no queued event was sent, unlike for a single start.
  EXPECT_TRUE(emitted.empty());
}

// Has two runs of id 9 alive together: the first dropped but still blocked, the second added after
// the drop. The queue must not take the end of the dropped run for the end of the new one.
TEST(MaterialParseQueue, DropThenReAddKeepsTheSecondParseCounted) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, int> open;
  int started = 0, ended = 0;
  ParseQueue q(2, [&](int64_t id, const Context&) -> std::function<void()> {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return open[id] > 0; });
    // Uses up one release, so a single release(9) ends one of the two runs and not both.
    --open[id];
    return [&] {
      std::lock_guard l(mu);
      ++ended;
      cv.notify_all();
    };
  });
  auto release = [&](int64_t id) {
    std::lock_guard lock(mu);
    ++open[id];
    cv.notify_all();
  };
  auto waitFor = [&](int& n, int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return n >= want; });
  };
  ASSERT_TRUE(q.add(9).added);
  ASSERT_TRUE(waitFor(started, 1));
  // A drop takes a running id off the list at once, although its run has not returned.
  q.drop({9});
  EXPECT_TRUE(q.ids().empty());
  auto again = q.add(9);
  EXPECT_TRUE(again.added);
  // The queue has two slots, so the new parse starts right away even while the old run is still
  // blocked.
  EXPECT_FALSE(again.waiting);
  ASSERT_TRUE(waitFor(started, 2));
  release(9);  // the first parse ends; the second still runs
  ASSERT_TRUE(waitFor(ended, 1));
  // If a finished run removed its id without checking which run it belonged to, the list would be
  // empty here and a third parse of 9 could start beside the second.
  EXPECT_EQ(q.ids(), (std::vector<int64_t>{9}));
  EXPECT_FALSE(q.add(9).added);
  release(9);
  ASSERT_TRUE(waitFor(ended, 2));
  EXPECT_TRUE(q.ids().empty());
}

TEST(MaterialParseQueue, WaitingAndRunningParsesHoldOffClearingTheProcessingCaches) {
  corvanta::material::testing::ConfigDir cfg;
  Gate gate;
  std::vector<json::Value> emitted;
  std::mutex emu;
  auto svc = serviceWith(gate, &emitted, &emu);
  // The settings service learns about parses through this checker, so both services must share the
  // same svc.
  auto settings = services::settings::NewService(nullptr, nullptr, services::settings::ParseCheckerOf(svc));
  for (int64_t id : {1, 2, 3}) ASSERT_TRUE(svc->StartMaterialParse(id));
  ASSERT_TRUE(gate.waitStarted(2));
  gate.release(1);
  gate.release(2);
  // With 1 and 2 released, 3 moves from waiting to running and is the one parse left, which is
  // enough to refuse the clearing.
  ASSERT_TRUE(gate.waitStarted(3));
  ASSERT_TRUE(gate.waitEvents(2));
  EXPECT_EQ(settings->ClearProcessingCache().error().what(), "有素材正在解析，请等待解析结束后再清理");
  gate.release(3);
  // The event comes after the id has left the list, so the clearing below cannot meet a parse that
  // is just ending.
  ASSERT_TRUE(gate.waitEvents(3));
  EXPECT_TRUE(settings->ClearProcessingCache());
}

TEST(MaterialParseQueue, AWaitingIdDroppedNeverStarts) {
  Gate gate;
  ParseQueue q(2, gate.run());
  q.add(1);
  q.add(2);
  q.add(3);
  ASSERT_TRUE(gate.waitStarted(2));
  // Dropped while both slots are still held, so 3 is certain to be waiting and not running.
  q.drop({3});
  gate.release(1);
  gate.release(2);
  ASSERT_TRUE(gate.waitEvents(2));
  // A start that must not happen cannot be waited for; the short pause gives a wrongly started run
  // time to show up in started.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate.started.size(), 2u);
  EXPECT_TRUE(q.ids().empty());
}

TEST(MaterialService, FolderPickYieldsTheFirst500VideosInWalkOrder) {
  testkit::TempDir tmp("pick");
  for (int i = 0; i < 600; ++i) {
    char n[32];
    // Spreads 600 files over three folders of 200: i = 399 gives d1/v199.mp4. The zero padding
    // makes the order by name the same as the order by number.
    std::snprintf(n, sizeof n, "d%d/v%03d.mp4", i / 200, i % 200);
    tmp.write(n, "xy");
  }
  Service svc(nullptr, nullptr);
  // Without an App there is no dialog to open, and the call reports that instead of failing on an
  // empty callback.
  EXPECT_EQ(svc.PickVideoDirectory().error().what(), "应用未初始化");
  shell::DialogOptions asked;
  Service::App app;
  app.choose_folders = [&](const shell::DialogOptions& o) -> Result<std::vector<std::string>> {
    asked = o;
    return std::vector<std::string>{tmp.str()};
  };
  svc.setApp(app);
  auto got = svc.PickVideoDirectory();
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(asked.title, "选择素材文件夹");
  EXPECT_TRUE(asked.multiple);
  ASSERT_EQ(got->size(), 500u);
  EXPECT_EQ((*got)[0].Path, tmp.str() + "/d0/v000.mp4");
  EXPECT_EQ((*got)[0].Name, "v000.mp4");
  EXPECT_EQ((*got)[0].Size, 2);
  // d0 and d1 supply 200 files each, so the last 100 come from d2 and end at v099.
  EXPECT_EQ((*got)[499].Path, tmp.str() + "/d2/v099.mp4");

  // A folder answer with a control character reaches no system call.
  app.choose_folders = [&](const shell::DialogOptions&) -> Result<std::vector<std::string>> {
    // The first folder is valid, yet the whole pick is refused: one bad path is not dropped
    // quietly from the answer.
    return std::vector<std::string>{tmp.str() + "/d0", tmp.str() + "\n/etc"};
  };
  svc.setApp(app);
  EXPECT_EQ(svc.PickVideoDirectory().error().what(), "路径包含非法字符");
}

TEST(MaterialService, SeveralChosenFoldersShareTheLimitOf500) {
  testkit::TempDir tmp("pick-many");
  // Three folders of 300 files make 900, so two of them are already more than the limit.
  for (int i = 0; i < 300; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "v%03d.mp4", i);
    tmp.write(std::string("one/") + n, "x");
    tmp.write(std::string("two/") + n, "x");
    tmp.write(std::string("three/") + n, "x");
  }
  Service svc(nullptr, nullptr);
  Service::App app;
  app.choose_folders = [&](const shell::DialogOptions&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{tmp.str() + "/two", tmp.str() + "/one", tmp.str() + "/three"};
  };
  svc.setApp(app);
  auto got = svc.PickVideoDirectory();
  ASSERT_TRUE(got) << got.error().what();
  // The folders are walked in the order chosen; the third is never reached.
  ASSERT_EQ(got->size(), 500u);
  EXPECT_EQ(got->front().Path, tmp.str() + "/two/v000.mp4");
  EXPECT_EQ((*got)[299].Path, tmp.str() + "/two/v299.mp4");
  // The first folder fills places 0 to 299. The second gets the 200 that remain, so place 300 is
  // its v000 and place 499 its v199.
  EXPECT_EQ((*got)[300].Path, tmp.str() + "/one/v000.mp4");
  EXPECT_EQ(got->back().Path, tmp.str() + "/one/v199.mp4");
}

// The client is null, so these refusals have to come before a backend call. They also fix the
// exact sentences, which callers receive as the error text.
TEST(MaterialService, ValidationSentences) {
  Service svc(nullptr, nullptr);
  EXPECT_EQ(svc.CreateMaterialClass("   ").error().what(), "分类名称不能为空");
  EXPECT_EQ(svc.RenameMaterialClass(0, "a").error().what(), "无效的分类ID");
  // The id is valid here, so the check of the name is the one that answers; with id 0 above, the
  // id is refused first.
  EXPECT_EQ(svc.RenameMaterialClass(3, " ").error().what(), "分类名称不能为空");
  EXPECT_EQ(svc.DeleteMaterialClass(-1).error().what(), "无效的分类ID");
  EXPECT_EQ(svc.RenameMaterial(0, "t").error().what(), "无效的素材ID");
  EXPECT_EQ(svc.DeleteMaterial(0).error().what(), "无效的素材ID");
  EXPECT_EQ(svc.GetMaterialAudio(0).error().what(), "无效的素材ID");
  EXPECT_EQ(svc.AddMaterials({}).error().what(), "请至少选择一个素材");
  EXPECT_EQ(svc.MergeMaterials({{"/a.mp4"}, "m.mp4"}).error().what(), "至少需要选择两个素材才能合并");
  EXPECT_EQ(svc.MergeMaterials({{"/a.mp4", "/b.mp4"}, "  "}).error().what(), "输出文件名不能为空");
  // A separator would let the output land in a folder other than the one chosen for it.
  EXPECT_EQ(svc.MergeMaterials({{"/a.mp4", "/b.mp4"}, "x/m.mp4"}).error().what(), "输出文件名不能包含路径分隔符");
  EXPECT_EQ(svc.ProbeVideo(" ").error().what(), "文件路径为空");
  // The hex escape stops at the dot, which is not a hex digit, so the name contains the single
  // byte 0x01.
  EXPECT_EQ(svc.ProbeVideo("/tmp/a\x01.mp4").error().what(), "路径包含非法字符");
}

TEST(MaterialService, MergeJoinsVideosIntoTodaysManagedFolderUnderAFreeName) {
  corvanta::material::testing::ConfigDir cfg;
  const auto& tmp = cfg.dir();
  std::string a = (tmp / "a.mp4").string(), b = (tmp / "b.mp4").string();
  for (const auto& p : {a, b})
    ASSERT_EQ(testkit::run_shell("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine "
                                 "-t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
                                 p)
                  .status,
              0);
  Service svc(nullptr, nullptr);
  // Read before the merges and again after them: if midnight falls between, the outputs may lie in
  // another day's folder and the comparisons below would mean nothing.
  const std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  auto first = svc.MergeMaterials({{a, b}, "merged.mp4"});
  ASSERT_TRUE(first) << first.error().what();
  auto second = svc.MergeMaterials({{a, b}, "merged.mp4"});
  ASSERT_TRUE(second) << second.error().what();
  if (config::Get()->ManagedDayDir(std::chrono::system_clock::now()) != day)
    GTEST_SKIP() << "the date changed during the merges";
  EXPECT_EQ(first->Path, day + "/merged.mp4");
  // The second merge asks for the same name and must take another one, since reusing it would
  // overwrite the first output. How the free name looks is left open.
  EXPECT_NE(second->Path, first->Path);
  EXPECT_EQ(fs::path(second->Path).parent_path().string(), day);
  EXPECT_EQ(first->Name, "merged.mp4");
  EXPECT_GT(first->Size, 0);
  // Clips with matching streams are joined without encoding them again.
  EXPECT_EQ(first->Mode, "copy");
}

TEST(MaterialService, AMergedFileNoImportTookIsRemovedWhenDiscardedOrAtShutDown) {
  corvanta::material::testing::ConfigDir cfg;
  const auto& tmp = cfg.dir();
  std::string a = (tmp / "a.mp4").string(), b = (tmp / "b.mp4").string();
  for (const auto& p : {a, b})
    ASSERT_EQ(testkit::run_shell("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v libx264 "
                                 "-pix_fmt yuv420p " +
                                 p)
                  .status,
              0);
  Service svc(nullptr, nullptr);
  // Two outputs are made under the same wish for a name: one is discarded by hand, the other is
  // left for the shutdown to remove.
  auto discarded = svc.MergeMaterials({{a, b}, "merged.mp4"});
  auto left = svc.MergeMaterials({{a, b}, "merged.mp4"});
  ASSERT_TRUE(discarded && left);
  ASSERT_TRUE(fs::exists(discarded->Path) && fs::exists(left->Path));

  EXPECT_TRUE(svc.DiscardMergedMaterial(discarded->Path));
  EXPECT_FALSE(fs::exists(discarded->Path));
  // Only this run's own merge outputs, once: a source, or anything else, stays.
  for (const auto& other : {discarded->Path, a, (tmp / "nothing.mp4").string()}) {
    auto r = svc.DiscardMergedMaterial(other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().what(), "只能删除本次合并生成且尚未导入的文件");
  }
  EXPECT_TRUE(fs::exists(a) && fs::exists(b));

  // The shutdown removes the output nobody imported or discarded, and the sources must survive
  // that as well.
  svc.shutdown();
  EXPECT_FALSE(fs::exists(left->Path));
  EXPECT_TRUE(fs::exists(a) && fs::exists(b));
}

}  // namespace
}  // namespace corvanta::services::material
