/*
 * Drives the clip task service against the test cloud backend and two fake runners that write to
 * one shared log. Refused input is checked by its error text, and in places also by the lack of
 * any recorded request. Accepted saves are checked on the body the backend received, and some by
 * reading the task back. Cancel and delete cases compare the log with an exact list, so the order
 * of calls counts as well as the calls themselves.
 */
#include "core/services/cliptask/cliptask.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/apiclient/testing.h"

namespace corvanta::services::cliptask {
namespace {

// Records the calls the service makes of the local runners; busy flags and cancel answers
// are set by each test.
struct calls {
  std::mutex mu;  // guards log
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
  }
};

// Busy ignores the id, so one flag answers for whatever task a test uses. Cancel logs before it
// looks at cancelError, so a refused cancel still shows up in the log.
struct fakeRunner : clipRunner {
  std::shared_ptr<calls> c;
  bool busy = false;
  std::optional<std::string> cancelError;
  bool Busy(int64_t) override { return busy; }
  Result<void> Cancel(int64_t id) override {
    c->add("clip.Cancel " + std::to_string(id));
    if (cancelError) return fail(Error(*cancelError));
    return {};
  }
  void CancelMany(const std::vector<int64_t>& ids) override {
    std::string s = "clip.CancelMany";
    // One batch makes one entry: ids 4 and 7 give "clip.CancelMany 4 7", which tells a batch from
    // two single cancels.
    for (auto id : ids) s += " " + std::to_string(id);
    c->add(s);
  }
  Result<void> RunGoal(int64_t id, const std::string& goal) override {
    c->add("clip.RunGoal " + std::to_string(id) + " " + goal);
    return {};
  }
};

// Shares its log with fakeRunner; the "post." and "clip." prefixes tell the entries apart and keep
// their relative order visible.
struct fakePost : postCanceler {
  std::shared_ptr<calls> c;
  bool busy = false;
  std::optional<std::string> cancelError;
  bool Busy(int64_t) override { return busy; }
  Result<void> CancelByTask(int64_t id) override {
    c->add("post.CancelByTask " + std::to_string(id));
    if (cancelError) return fail(Error(*cancelError));
    return {};
  }
};

class ClipTaskService : public apiclient::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // Both fakes need the log before any test runs, because their methods use the pointer without
    // checking it.
    runner->c = log;
    post->c = log;
    svc = std::make_shared<Service>(logged_in(), runner, post);
  }
  // A finished task; `clip_type` sets a test's tasks apart from the ones earlier tests left
  // in the shared backend.
  int64_t make_task(const std::string& clip_type = "") {
    json::Value body = json::Value::object({{"status", "SUCCESS"}, {"clip_type", clip_type}});
    auto made = cloud().admin("POST", "/admin/clip/tasks", &body);
    // Takes the first created id; an element that is not an integer gives 0.
    return made["ids"].as_array().at(0).as_int().value_or(0);
  }
  // gtest builds a new fixture for each test, so every test starts with an empty log, idle runners
  // and no cancel errors.
  std::shared_ptr<calls> log = std::make_shared<calls>();
  std::shared_ptr<fakeRunner> runner = std::make_shared<fakeRunner>();
  std::shared_ptr<fakePost> post = std::make_shared<fakePost>();
  std::shared_ptr<Service> svc;
};

TEST_F(ClipTaskService, ProjectSavesCheckTheirTextsAndNormaliseTheVersion) {
  int64_t id = make_task();
  // Refused texts send nothing.
  EXPECT_EQ(svc->SaveClipProject(id, 1, "   ", "").error().what(), "工程内容无效，无法保存");
  EXPECT_EQ(svc->SaveClipProject(id, 1, "{oops", "").error().what(), "工程内容无效，无法保存");
  EXPECT_EQ(svc->SaveClipProject(id, 1, "{}", "[]").error().what(), "后期配置格式无效，无法保存");
  EXPECT_EQ(svc->SaveClipProject(id, 1, "{}", "{bad").error().what(), "后期配置格式无效，无法保存");
  // Shows that the four refusals above happened before anything went to the backend.
  EXPECT_TRUE(cloud().requests("/api/clip/task/" + std::to_string(id) + "/project").empty());

  // Versions below 1 are sent as 1 (0 and -3 both do), while 7 and 2 go out unchanged. An empty
  // text, an empty object and "null" leave config_post out of the body; the object with content is
  // sent.
  struct Case {
    int64_t version;
    std::string post;
    int64_t sent;
    bool hasPost;
  } cases[] = {
      {0, "", 1, false}, {-3, " {} ", 1, false}, {7, "null", 7, false}, {2, R"({"subtitle":{"on":true}})", 2, true}};
  for (const auto& c : cases) {
    // Drops the requests recorded in the round before, so the size check below counts this round's
    // save alone.
    cloud().admin("DELETE", "/admin/requests");
    ASSERT_TRUE(svc->SaveClipProject(id, c.version, R"( {"tracks":[],"x":1} )", c.post));
    auto sent = cloud().requests("/api/clip/task/" + std::to_string(id) + "/project");
    ASSERT_EQ(sent.size(), 1u);
    // The recorded body is text inside the request record, so it has to be parsed before its
    // fields can be read.
    auto body = json::parse(sent[0].get_string("body"));
    ASSERT_TRUE(body) << sent[0].dump();
    EXPECT_EQ(body->find("version")->as_int(), c.sent);
    EXPECT_FALSE(body->find("continue_export")->as_bool());
    EXPECT_TRUE(body->find("project")->is_object()) << "the project goes as raw JSON";
    EXPECT_EQ(body->find("config_post") != nullptr, c.hasPost) << c.post;
  }
  EXPECT_TRUE(svc->GetClipTask(id)->project_ready) << "a saved project marks the task";
  auto back = svc->GetClipProject(id);
  ASSERT_TRUE(back) << back.error().what();
  // The project was saved with a space on either side and comes back without them.
  EXPECT_EQ(*back, R"({"tracks":[],"x":1})");
}

TEST_F(ClipTaskService, MissingProjectsScriptsAndTitlesAnswerTheirOwnTexts) {
  int64_t id = make_task();
  // The task is finished, but no project was saved for it, which has an error text of its own.
  EXPECT_EQ(svc->GetClipProject(id).error().what(), "工程文件不存在，请先完成处理");
  EXPECT_EQ(svc->SaveClipScript(id, "  ").error().what(), "脚本内容无效，无法保存");
  EXPECT_EQ(svc->SaveClipScript(id, "not json").error().what(), "脚本内容无效，无法保存");
  ASSERT_TRUE(svc->SaveClipScript(id, R"( {"segments":[]} )"));
  auto sent = cloud().requests("/api/clip/task/" + std::to_string(id) + "/script");
  ASSERT_EQ(sent.size(), 1u);
  // The script arrives as an object rather than a quoted string, without the blanks around it.
  EXPECT_EQ(json::parse(sent[0].get_string("body"))->find("script")->dump(), R"({"segments":[]})");

  EXPECT_EQ(svc->RenameClipTask(id, " \t").error().what(), "任务名称不能为空");
  // Blanks at both ends are cut from the title before it is stored; a title of blanks only is
  // refused above.
  ASSERT_TRUE(svc->RenameClipTask(id, "  新标题  "));
  EXPECT_EQ(svc->GetClipTask(id)->title, "新标题");

  // An empty submission succeeds with an empty task list and makes no request.
  auto none = svc->SubmitClipTasks({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->tasks.empty());
  EXPECT_TRUE(cloud().requests("/api/clip/tasks").empty());
}

TEST_F(ClipTaskService, CancellingAGoalAsksTheRunnersThatHoldWork) {
  // With neither runner given, cancel and run both answer with an error instead of reaching for a
  // null pointer.
  Service bare(logged_in(), nullptr, nullptr);
  EXPECT_EQ(bare.CancelGoal(5).error().what(), "剪辑执行服务未就绪");
  EXPECT_EQ(bare.RunGoal(5, "export").error().what(), "剪辑执行服务未就绪");

  // A single busy runner is the only one asked. When both or neither are busy, both are asked,
  // clip first. A failed clip cancel does not stop the post cancel, and the clip error wins when
  // both fail, as the first two rows show.
  struct Case {
    bool clipBusy, postBusy;
    std::optional<std::string> clipErr, postErr;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {true, true, "剪辑失败", "后期失败", {"clip.Cancel 9", "post.CancelByTask 9"}, "剪辑失败"},
      {true, true, std::nullopt, "后期失败", {"clip.Cancel 9", "post.CancelByTask 9"}, "后期失败"},
      {true, false, std::nullopt, std::nullopt, {"clip.Cancel 9"}, ""},
      {false, true, std::nullopt, std::nullopt, {"post.CancelByTask 9"}, ""},
      {false, false, std::nullopt, std::nullopt, {"clip.Cancel 9", "post.CancelByTask 9"}, ""},
  };
  for (const auto& c : cases) {
    // The rounds share one log and one pair of fakes, so the log is emptied and all four settings
    // are overwritten each time.
    log->log.clear();
    runner->busy = c.clipBusy;
    post->busy = c.postBusy;
    runner->cancelError = c.clipErr;
    post->cancelError = c.postErr;
    auto r = svc->CancelGoal(9);
    EXPECT_EQ(log->log, c.calls);
    // Success is written as an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().what(), c.error);
  }
}

TEST_F(ClipTaskService, LocalJobsStopOnlyAfterTheBackendDeleted) {
  // A type of its own keeps the clear request below from counting finished tasks of other tests.
  const std::string type = "local-jobs-stop";
  int64_t kept = make_task(type), gone = make_task(type);
  // The refusal comes with HTTP status 200 and is told only by the code in the body; its msg
  // becomes the error text.
  cloud().force("/api/clip/task/" + std::to_string(kept) + "/delete", 200, R"({"code":1003,"msg":"任务执行中"})");
  EXPECT_EQ(svc->DeleteClipTask(kept).error().what(), "任务执行中");
  // A task the backend kept must keep its local job, so no cancel may be logged here.
  EXPECT_TRUE(log->log.empty());
  cloud().unforce();
  ASSERT_TRUE(svc->DeleteClipTask(gone));
  EXPECT_EQ(log->log, std::vector<std::string>{"clip.CancelMany " + std::to_string(gone)});

  log->log.clear();
  apiclient::ClipTaskClearRequest req;
  req.clip_type = type;
  req.statuses = {"SUCCESS"};
  auto cleared = svc->ClearClipTasks(req);
  ASSERT_TRUE(cleared) << cleared.error().what();
  // Of the two tasks of this type one is already deleted, so clearing finds just the kept one. The
  // runner is then asked to cancel the same id that the answer lists.
  EXPECT_EQ(cleared->deleted, 1);
  EXPECT_EQ(cleared->task_ids, std::vector<int64_t>{kept});
  EXPECT_EQ(log->log, std::vector<std::string>{"clip.CancelMany " + std::to_string(kept)});
}

}  // namespace
}  // namespace corvanta::services::cliptask
