// Backend events delivered through a real application's in-process "ws:event" listeners.
#include "internal/eventsub/eventsub.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/testing/testing.h"
#include "internal/config/config.h"

namespace corvanta::eventsub {
namespace {

using namespace std::chrono_literals;

// Each wait for work done on another thread gives up after 3 s, so a lost event ends in a false
// result instead of a hang.
bool eventually(auto done) { return testkit::eventually(done, 3s); }

// Submit may run on several event threads at once, so the mutex guards the vector, and got() hands
// out a copy that the test can read while later jobs still arrive.
struct Runner : clipRunner {
  std::mutex mu;
  std::vector<clip::Job> jobs;
  void Submit(const clip::Job& job) override {
    std::lock_guard lk(mu);
    jobs.push_back(job);
  }
  std::vector<clip::Job> got() {
    std::lock_guard lk(mu);
    return jobs;
  }
};

struct Notices : noticeSender {
  std::mutex mu;
  std::vector<shell::NotificationOptions> sent;
  Result<void> SendNotification(const shell::NotificationOptions& n) override {
    std::lock_guard lk(mu);
    sent.push_back(n);
    return {};
  }
  std::vector<shell::NotificationOptions> got() {
    std::lock_guard lk(mu);
    return sent;
  }
};

// The application is shared by the whole suite, while each test gets a new fixture object and so
// an empty runner and an empty notice sender. Resetting before and after each test keeps
// collaborators from leaking between them.
class EventSub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The notification preferences live in the configuration of this folder.
    static testkit::TempDir dir("eventsub-test");
    // Function statics are destroyed in reverse order, so the working directory guard goes before
    // the folder it points into.
    static testkit::ScopedCwd cwd(dir.path());
    app_ = new shell::Application(shell::AppOptions{});
  }
  void SetUp() override {
    detail::reset();
    // Tried right after the reset because Attach answers true once something is attached.
    ASSERT_FALSE(Attach(nullptr));
    ASSERT_TRUE(Attach(app_));
    ASSERT_TRUE(Attach(app_));  // a second attach adds no second listener
    SetClipRunner(runner);
    SetNotifier(notices);
    // The preferences outlast a test, so they are all switched on again here; otherwise a test
    // that turned one off would silence the next.
    ASSERT_TRUE(config::Update(
        [](config::Config& c) { c.General.Notify = c.General.NotifySuccess = c.General.NotifyFail = true; }));
  }
  // Also drops the draft emitter, which captures a local of the test body by reference and must
  // not outlive it.
  void TearDown() override { detail::reset(); }

  // Every event carries the same id and ts, so the tests rely on repeated ids still being handled.
  void push(const std::string& topic, json::Value data) {
    app_->emit("ws:event", json::Value::object({{"id", "e"}, {"topic", topic}, {"data", std::move(data)}, {"ts", 1}}));
  }
  // Waits for `n` notices, then a little longer to see that no more come.
  std::vector<shell::NotificationOptions> notices_after(size_t n) {
    // The wait's result is ignored: after a timeout the caller's own size check fails and shows
    // the count.
    eventually([&] { return notices->got().size() >= n; });
    std::this_thread::sleep_for(100ms);
    return notices->got();
  }

  static inline shell::Application* app_ = nullptr;
  std::shared_ptr<Runner> runner = std::make_shared<Runner>();
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
};

json::Value obj(std::initializer_list<std::pair<std::string, json::Value>> m) { return json::Value::object(m); }

TEST_F(EventSub, ClipInstructionsBecomeJobsAndOtherTopicsAreIgnored) {
  testkit::LogCapture logs;
  push("clip.run", obj({{"task_id", 42}, {"title", "A"}}));
  ASSERT_TRUE(eventually([&] { return runner->got().size() == 1; }));
  push("clip.export", obj({{"task_id", 42}, {"title", "A"}}));
  ASSERT_TRUE(eventually([&] { return runner->got().size() == 2; }));
  push("clip.run", json::Value("not an object"));
  push("clip.export", json::Value::array({1}));
  // This payload is well formed, so only its topic can keep it from becoming a job.
  push("balance.changed", obj({{"task_id", 7}}));
  ASSERT_TRUE(eventually([&] { return logs.contains("[剪辑] 导出指令解析失败 err="); }));
  ASSERT_TRUE(eventually([&] { return logs.contains("[剪辑] 第一步指令解析失败 err="); }));
  std::this_thread::sleep_for(100ms);
  auto jobs = runner->got();
  // A second listener from the repeated Attach would have doubled this to 4.
  ASSERT_EQ(jobs.size(), 2u);
  // Jobs may arrive in either order; sorting by steps puts the prepare job first.
  std::sort(jobs.begin(), jobs.end(), [](auto& a, auto& b) { return a.Steps < b.Steps; });
  EXPECT_EQ(jobs[0], (clip::Job{42, {clip::StepPrepare}, true}));
  EXPECT_EQ(jobs[1], (clip::Job{42, {clip::StepExport}, false}));
  EXPECT_TRUE(logs.contains("[剪辑] 收到第一步执行指令 task_id=42 title=A"));
  EXPECT_TRUE(notices->got().empty());
}

TEST_F(EventSub, WithoutARunnerTheInstructionIsDroppedWithAWarning) {
  testkit::LogCapture logs;
  SetClipRunner(nullptr);
  push("clip.run", obj({{"task_id", 5}}));
  EXPECT_TRUE(eventually([&] { return logs.contains("[剪辑] 剪辑执行服务未装配，指令已丢弃 task_id=5 steps=[1]"); }));
}

TEST_F(EventSub, TaskAndPostOutcomesBecomeNoticesExceptCancellations) {
  SetTaskTitleResolver([](int64_t id) { return id == 7 ? std::string("春日短片") : std::string(); });
  // A cancellation has the same FAIL status as a real failure; here only the message tells them
  // apart.
  push("clip.task", obj({{"task_id", 42}, {"status", "FAIL"}, {"msg", "已取消剪辑"}}));
  push("clip.post", obj({{"task_id", 42}, {"job_id", 3}, {"status", "FAIL"}, {"msg", "已取消后期包装"}}));
  push("clip.task", obj({{"task_id", 42}, {"status", "EDITING"}}));
  // A message of spaces counts as none, so the notice falls back to its default failure text. This
  // is the only one of the four events that notifies.
  push("clip.task", obj({{"task_id", 42}, {"status", "FAIL"}, {"msg", "   "}}));
  auto got = notices_after(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "剪辑失败");
  EXPECT_EQ(got[0].body, "任务 #42 · 剪辑执行失败");
  EXPECT_TRUE(got[0].id.starts_with("clip-42-")) << got[0].id;

  push("clip.task", obj({{"task_id", 7}, {"status", "SUCCESS"}}));
  push("clip.post", obj({{"task_id", 7}, {"status", "SUCCESS"}, {"msg", " 已生成封面 "}}));
  push("clip.post", obj({{"task_id", 7}, {"status", "FAIL"}}));
  // The list keeps growing: one notice from before plus these three.
  got = notices_after(4);
  ASSERT_EQ(got.size(), 4u);
  // Notices are delivered on their own threads, so the texts are compared as a set, without order.
  std::set<std::string> texts, ids;
  for (auto& n : got) {
    texts.insert(n.title + "|" + n.body);
    ids.insert(n.id);
  }
  EXPECT_EQ(ids.size(), 4u);  // nanosecond stamps keep notices of one task apart
  EXPECT_TRUE(texts.count("剪辑完成|春日短片 · 成片导出完成"));
  EXPECT_TRUE(texts.count("后期包装完成|春日短片 · 已生成封面"));
  EXPECT_TRUE(texts.count("后期包装失败|春日短片 · 后期包装失败"));
}

TEST_F(EventSub, NotificationPreferencesGateNotices) {
  ASSERT_TRUE(config::Update([](config::Config& c) { c.General.Notify = false; }));
  push("clip.task", obj({{"task_id", 1}, {"status", "SUCCESS"}}));
  push("clip.task", obj({{"task_id", 1}, {"status", "FAIL"}}));
  // There is nothing to wait for, so a fixed pause is used. It must pass before the preferences
  // change, or a late event would be judged by the new ones.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(notices->got().empty());

  ASSERT_TRUE(config::Update([](config::Config& c) {
    c.General.Notify = true;
    c.General.NotifySuccess = false;
  }));
  push("clip.task", obj({{"task_id", 1}, {"status", "SUCCESS"}}));
  push("clip.post", obj({{"task_id", 1}, {"status", "FAIL"}, {"msg", "合成失败"}}));
  // NotifyFail is still on from SetUp, so of the two events only the failure gets through.
  auto got = notices_after(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "任务 #1 · 合成失败");
}

TEST_F(EventSub, BadPayloadsAndAMissingSenderAreLogged) {
  testkit::LogCapture logs;
  push("clip.task", json::Value("x"));
  push("clip.post", json::Value(3));
  SetNotifier(nullptr);
  push("clip.task", obj({{"task_id", 9}, {"status", "SUCCESS"}}));
  EXPECT_TRUE(eventually([&] {
    return logs.contains("[通知] 剪辑状态事件解析失败 err=") && logs.contains("[通知] 后期状态事件解析失败 err=") &&
           logs.contains("[通知] 通知服务未装配，跳过 task_id=9");
  }));
}

TEST_F(EventSub, NotifyDraftEmitsClipDraftWithOptionalMembers) {
  std::vector<std::pair<std::string, std::string>> emitted;
  NotifyDraft(1, "start", "", "");  // no emitter: nothing
  SetDraftEmitter([&](const std::string& name, const json::Value& p) { emitted.emplace_back(name, p.dump()); });
  NotifyDraft(3, "start", "", "");
  NotifyDraft(3, "done", "/home/u/草稿/3", "");
  NotifyDraft(3, "failed", "", "已取消导出");
  // The list is compared without waiting, so NotifyDraft has to call the emitter before it
  // returns. The call made before the emitter was set leaves no entry.
  EXPECT_EQ(emitted, (std::vector<std::pair<std::string, std::string>>{
                         {"clip:draft", R"({"kind":"start","task_id":3})"},
                         {"clip:draft", R"({"kind":"done","path":"/home/u/草稿/3","task_id":3})"},
                         {"clip:draft", R"({"kind":"failed","msg":"已取消导出","task_id":3})"}}));
}

}  // namespace
}  // namespace corvanta::eventsub
