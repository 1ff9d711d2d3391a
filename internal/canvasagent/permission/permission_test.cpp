/*
 * Drives the approval Manager and its checkers through real blocking calls. Require holds its
 * thread while a question is open, so a test that wants an answer or a cancellation starts a
 * helper thread first. That helper polls the Recorder until the request is announced, then calls
 * Submit or cancels. The Outcome's Status, its error and the recorded announcements are then
 * compared. The last test calls the checkers directly, without a Manager.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/gofmt.h"
#include "internal/canvasagent/permission/checker.h"
#include "internal/canvasagent/permission/manager.h"

namespace corvanta::permission {
namespace {

using namespace std::chrono_literals;

// Announcements as the UI would receive them, in order.
struct Recorder : Emitter {
  mutable std::mutex mu;  // guards log and reasons
  // The Emitter overrides are const, so the lists they append to have to be mutable.
  mutable std::vector<std::string> log;
  mutable std::vector<std::string> reasons;
  void PermissionRequest(const std::string& call_id, const std::string&, const std::string& display_name,
                         const json::Value&, const std::string& reason) const override {
    std::lock_guard lock(mu);
    log.push_back("request " + call_id + " " + display_name);
    // Pushed under the same lock as the log line, so once requests() reports 1, both lists hold
    // the request.
    reasons.push_back(reason);
  }
  void PermissionResponse(const std::string& call_id, bool allowed) const override {
    std::lock_guard lock(mu);
    log.push_back(sprintf("response %s %t", call_id, allowed));
  }
  // Takes the lock because helper threads poll this while Require is still announcing.
  size_t requests() const {
    std::lock_guard lock(mu);
    return reasons.size();
  }
};

// Tool name to display name. The tools in this map are the ones the tests expect to be asked
// about.
std::map<std::string, std::string> approval_list() {
  return {{"canvas_remove_node", "删除节点"},
          {"canvas_remove_nodes", "批量删除节点"},
          {"run_skill_script", "执行技能脚本"}};
}

// The same map goes to the checkers, which decide whether to ask, and to the Manager, which takes
// the display names from it.
std::unique_ptr<Manager> manager() {
  auto names = approval_list();
  return std::make_unique<Manager>(DefaultCheckers(names, {}, nullptr), names);
}

Request req(std::string session, std::string call, std::string tool, json::Value args = json::Value::object()) {
  Request r;
  r.SessionKey = std::move(session);
  r.CallID = std::move(call);
  r.ToolName = std::move(tool);
  r.Arguments = std::move(args);
  return r;
}

// Answers the call as soon as its question is open.
std::jthread answer(Manager& m, const Recorder& rec, std::string call, bool allowed, std::string scope) {
  // The Manager and Recorder are captured by reference, so the thread has to end before they do;
  // callers declare it after both, and jthread joins on destruction. If no request is announced,
  // the loop never ends and that join hangs the test.
  return std::jthread([&m, &rec, call, allowed, scope] {
    while (rec.requests() == 0) std::this_thread::sleep_for(1ms);
    // Requires the question to accept an answer as soon as it is announced: Require has to
    // register it before it emits the request, or this Submit could come too early.
    EXPECT_TRUE(m.Submit(call, allowed, scope).second);
  });
}

TEST(Permission, ToolsOffTheListRunAtOnceWithoutAnnouncements) {
  auto m = manager();
  Recorder rec;
  for (const char* tool : {"canvas_add_node", "gen_submit_node", "media_ffmpeg"}) {
    auto out = m->Require(Context::background(), req("s", "c", tool), &rec);
    // "auto" tells a call that needed no question from "approved", which the other tests get after
    // an answer or from a remembered one.
    EXPECT_EQ(out.Status, "auto");
    EXPECT_TRUE(out.ok());
  }
  EXPECT_TRUE(rec.log.empty());
}

TEST(Permission, RemovalAsksWithTheNodeCount) {
  struct Case {
    json::Value args;
    std::string reason;
  };
  // The count appears for a filled node_ids list: three ids give "3". An empty list and the single
  // node_id form both fall back to the general wording.
  std::vector<Case> cases{
      {json::Value::object({{"node_ids", json::Value::array({"a", "b", "c"})}}), "该操作会删除 3 个节点及其连线"},
      {json::Value::object({{"node_ids", json::Value::array()}}), "该操作会删除画布上已有的内容"},
      {json::Value::object({{"node_id", "a"}}), "该操作会删除画布上已有的内容"},
  };
  for (const auto& c : cases) {
    auto m = manager();
    Recorder rec;
    auto t = answer(*m, rec, "c1", true, "");
    auto out = m->Require(Context::background(), req("s", "c1", "canvas_remove_nodes", c.args), &rec);
    // After the join no other thread touches rec, so its lists are read below without the lock.
    t.join();
    EXPECT_EQ(out.Status, "approved");
    ASSERT_EQ(rec.reasons.size(), 1u);
    EXPECT_EQ(rec.reasons[0], c.reason);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"request c1 批量删除节点", "response c1 true"}));
  }
}

TEST(Permission, SessionScopeIsRememberedPerSessionOtherScopesOnlyForTheCall) {
  auto m = manager();
  {
    Recorder rec;
    // The helper is joined when the block ends, so Submit has fully returned before
    // RememberedTools is read.
    auto t = answer(*m, rec, "c1", true, "once");
    EXPECT_EQ(m->Require(Context::background(), req("s1", "c1", "canvas_remove_node"), &rec).Status, "approved");
  }
  EXPECT_TRUE(m->RememberedTools("s1").empty());
  {
    Recorder rec;
    auto t = answer(*m, rec, "c2", true, "session");
    EXPECT_EQ(m->Require(Context::background(), req("s1", "c2", "canvas_remove_node"), &rec).Status, "approved");
  }
  // No helper answers here. If the remembered approval were not found, Require would ask and wait;
  // instead it approves with neither a request nor a response announced.
  Recorder quiet;
  EXPECT_EQ(m->Require(Context::background(), req("s1", "c3", "canvas_remove_node"), &quiet).Status, "approved");
  EXPECT_TRUE(quiet.log.empty());
  EXPECT_EQ(m->RememberedTools("s1"), (std::vector<std::string>{"canvas_remove_node"}));
  {
    // What s1 remembered does not carry over: s2 is asked about the same tool and can refuse it.
    Recorder rec;
    auto t = answer(*m, rec, "c4", false, "");
    auto out = m->Require(Context::background(), req("s2", "c4", "canvas_remove_node"), &rec);
    EXPECT_EQ(out.Status, "denied");
    // An ASSERT, since the next lines dereference the error.
    ASSERT_TRUE(out.Err);
    EXPECT_TRUE(out.Err->is(ErrDenied()));
    EXPECT_EQ(out.Err->message(), "用户拒绝了该操作（工具 删除节点）");
  }
  m->RestoreRemembered("s3", {"run_skill_script", "canvas_remove_nodes"});
  EXPECT_EQ(m->RememberedTools("s3").size(), 2u);
  // Restoring replaces the remembered set rather than adding to it, so an empty list takes the two
  // tools back to none.
  m->RestoreRemembered("s3", {});
  EXPECT_TRUE(m->RememberedTools("s3").empty());
  m->ForgetSession("s1");
  EXPECT_TRUE(m->RememberedTools("s1").empty());
}

TEST(Permission, TimeoutAndCancellationDeny) {
  auto m = manager();
  // Nobody answers this question, so Require has to return by itself after 50 ms.
  m->SetTimeout(50ms);
  Recorder rec;
  auto out = m->Require(Context::background(), req("s", "c1", "run_skill_script"), &rec);
  EXPECT_EQ(out.Status, "timeout");
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->is(ErrDenied()));
  EXPECT_EQ(out.Err->message(), "用户拒绝了该操作: 审批超时");
  // A timeout is announced as a refusal, so a listener that saw the request also sees it end.
  EXPECT_EQ(rec.log.back(), "response c1 false");
  EXPECT_EQ(rec.reasons[0], "即将执行「执行技能脚本」，请确认");
  EXPECT_FALSE(m->Submit("c1", true, "").second);  // answered after Require returned

  // Long enough that the next two questions end by cancellation and not by the clock.
  m->SetTimeout(30s);
  auto run = with_cancel(Context::background());
  Recorder rec2;
  std::jthread cancel([&] {
    while (rec2.requests() == 0) std::this_thread::sleep_for(1ms);
    run.cancel();
  });
  out = m->Require(run.ctx, req("s", "c2", "canvas_remove_node"), &rec2);
  EXPECT_EQ(out.Status, "denied");
  // Status and error kind match a user's refusal; the message is what tells an interrupted run
  // apart.
  EXPECT_EQ(out.Err->message(), "用户拒绝了该操作: 执行已中断");

  Recorder rec3;
  std::jthread cancel_session([&] {
    while (rec3.requests() == 0) std::this_thread::sleep_for(1ms);
    m->CancelSession("other");  // another session's cancel leaves the question open
    m->CancelSession("s");
  });
  // This context is never cancelled, so the denial comes from CancelSession and not from the run.
  out = m->Require(Context::background(), req("s", "c3", "canvas_remove_node"), &rec3);
  EXPECT_EQ(out.Status, "denied");
  EXPECT_TRUE(out.Err->is(ErrDenied()));
}

TEST(Permission, OnlyTheFirstAnswerCounts) {
  auto m = manager();
  Recorder rec;
  // Written by the helper thread and read after its join.
  std::pair<std::string, bool> first, second;
  std::jthread t([&] {
    while (rec.requests() == 0) std::this_thread::sleep_for(1ms);
    first = m->Submit("c1", false, "");
    // Contradicts the first answer and asks for session scope; it is turned away with an empty
    // session key and false, and the outcome stays "denied".
    second = m->Submit("c1", true, "session");
  });
  auto out = m->Require(Context::background(), req("s", "c1", "canvas_remove_node"), &rec);
  t.join();
  EXPECT_EQ(first, (std::pair<std::string, bool>{"s", true}));
  EXPECT_EQ(second, (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(out.Status, "denied");
  EXPECT_FALSE(m->Submit("never-asked", true, "").second);
}

TEST(Permission, AQuestionThatEndsLeavesALaterQuestionOfTheSameCallIdOpen) {
  auto m = manager();
  m->SetTimeout(30s);
  auto first_run = with_cancel(Context::background());
  Recorder rec1, rec2;
  std::jthread first([&] {
    auto out = m->Require(first_run.ctx, req("s1", "dup", "canvas_remove_node"), &rec1);
    EXPECT_EQ(out.Status, "denied");
  });
  while (rec1.requests() == 0) std::this_thread::sleep_for(1ms);
  Outcome second_out;
  // Started after the first request was seen, so this is the later of two open questions that
  // share the call id "dup".
  std::jthread second(
      [&] { second_out = m->Require(Context::background(), req("s2", "dup", "canvas_remove_node"), &rec2); });
  while (rec2.requests() == 0) std::this_thread::sleep_for(1ms);
  first_run.cancel();
  // Joined before the answer is sent, so the first Require has finished its cleanup. A cleanup
  // that went by call id alone would have removed the second question by now.
  first.join();
  // The second session's question must still take its answer.
  EXPECT_EQ(m->Submit("dup", true, ""), (std::pair<std::string, bool>{"s2", true}));
  second.join();
  EXPECT_EQ(second_out.Status, "approved");
}

TEST(Permission, Checkers) {
  // With a limit of 100, a fee of 80 is allowed, 150 asks, and 600 asks and is marked as a risk. A
  // fee of 0 also asks, with a text that names no amount, so it is not taken as free.
  CostChecker cost(100.0);
  struct CostCase {
    double fee;
    bool ask, allow, risk;
    std::string reason;
  };
  for (const auto& c : std::vector<CostCase>{{80, false, true, false, ""},
                                             {150, true, false, false, "该操作预估消耗 150.00 分额度"},
                                             {0, true, false, false, "该操作会消耗账户额度"},
                                             {600, true, false, true, "该操作预估消耗 600.00 分额度"}}) {
    auto r = req("s", "c", "gen_submit_node");
    r.EstimatedFee = c.fee;
    auto v = cost.Check(Context::background(), r);
    EXPECT_EQ(v.NeedsApproval, c.ask) << c.fee;
    EXPECT_EQ(v.Allow, c.allow) << c.fee;
    EXPECT_EQ(v.IsRisk, c.risk) << c.fee;
    EXPECT_EQ(v.Reason, c.reason) << c.fee;
  }
  // For a tool it does not judge, the checker neither asks nor allows.
  auto other = cost.Check(Context::background(), req("s", "c", "canvas_add_node"));
  EXPECT_FALSE(other.NeedsApproval || other.Allow);

  PathChecker path;
  path.AllowedRoots = {"/proj"};
  // Stands in for the real containment test. The added slash keeps a sibling such as /project/a
  // from passing as inside /proj.
  path.Contains = [](const std::string& p, const std::vector<std::string>& roots) {
    return p.starts_with(roots[0] + "/");
  };
  // output_path holds a number on purpose: a value that is not a string must not spoil an
  // otherwise allowed call.
  auto inside = req("s", "c", "media_ffmpeg",
                    json::Value::object({{"input", "/proj/a.mp4"}, {"output", "/proj/b.mp4"}, {"output_path", 5}}));
  EXPECT_TRUE(path.Check(Context::background(), inside).Allow);
  // The empty input is passed over, and of the two outside paths the reason names /etc/x, not
  // /tmp/y.
  auto outside = req("s", "c", "media_ffmpeg",
                     json::Value::object({{"input", ""}, {"input_path", "/etc/x"}, {"output", "/tmp/y"}}));
  auto v = path.Check(Context::background(), outside);
  EXPECT_TRUE(v.NeedsApproval);
  EXPECT_TRUE(v.IsRisk);
  EXPECT_EQ(v.Reason, "路径 /etc/x 在项目资产目录之外");

  DetailChecker detail;
  // A blank display name falls back to the tool name; the Manager below follows the same rule.
  detail.Names = {{"listed", ""}};
  EXPECT_EQ(detail.Check(Context::background(), req("s", "c", "listed")).Reason, "即将执行「listed」，请确认");

  Manager m({}, {{"blank", ""}});
  EXPECT_EQ(m.DisplayName("blank"), "blank");
  EXPECT_EQ(manager()->DisplayName("canvas_remove_node"), "删除节点");
}

}  // namespace
}  // namespace corvanta::permission
