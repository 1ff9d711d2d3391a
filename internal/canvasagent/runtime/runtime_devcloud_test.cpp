// The runtime against the real devcloud: turns over each model protocol driven by the
// scripted model, as the UI sees them (the UI events of the shell sink), approvals, denial
// and cancellation, deleted sessions, and the recovery of cut-off generations against the
// backend's task lists.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/testing.h"
#include "base/timefmt.h"
#include "internal/apiclient/testing.h"
#include "internal/canvasagent/event/shell_sink.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/runtime/runtime.h"
#include "internal/canvasagent/tool/mediatool/testing.h"
#include "internal/store/db.h"
#include "platform/process/process.h"

namespace corvanta::canvasagent {
namespace {

using namespace std::chrono_literals;

struct UIEvent {
  std::string name;
  json::Value data;
};

class CanvasRuntimeDevcloud : public apiclient::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    cloud().admin("DELETE", "/admin/model/script");
    cloud().admin("DELETE", "/admin/generation/script");
    json::Value credit = json::Value::object({{"amount", 200}});
    cloud().admin("POST", "/admin/balance", &credit);
    auto d = store::DB::Open((dir.path() / "app.db").string());
    ASSERT_TRUE(d) << d.error().message();
    db = *d;
    client = logged_in();
    deps.DB = db->SQL();
    deps.Client = client;
    deps.ServerBaseURL = cloud().url();
    deps.GenOptions.pollInterval = 20ms;
    deps.GenOptions.ensureRemote = [this](const std::string& local, const std::string& remote) -> Result<std::string> {
      std::lock_guard lk(mu);
      if (!local.empty()) uploaded.push_back(local);
      return remote;
    };
    start();
  }
  void start() {
    auto r = Runtime::New(deps);
    ASSERT_TRUE(r) << r.error().message();
    rt = *r;
    // The start-up recovery must not settle the orphans a test plants for its own recovery call.
    detail::waitStartupRecovery(*rt);
    rt->Bus()->SubscribeAll(event::NewShellSink([this](const std::string& name, const std::vector<json::Value>& p) {
      std::lock_guard lk(mu);
      events.push_back({name, p.empty() ? json::Value() : p[0]});
    }));
  }
  void TearDown() override {
    if (rt) rt->Shutdown();
    CloudTest::TearDown();
  }

  void script(const std::string& turns) {
    json::Value body = json::Value::object({{"turns", *json::parse(turns)}});
    cloud().admin("POST", "/admin/model/script", &body);
  }
  std::vector<UIEvent> got() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : got()) out.push_back(e.name);
    return out;
  }
  // Waits up to 10 s for an event of that name.
  std::optional<UIEvent> waitFor(const std::string& name) {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& e : got())
        if (e.name == name) return e;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  history::Session session(const std::string& format) {
    auto s = rt->CreateSession(1);
    EXPECT_TRUE(s) << s.error().message();
    auto m = rt->SetSessionModel(s->SessionKey, 401, format);
    EXPECT_TRUE(m) << m.error().message();
    auto stored = rt->Repo()->GetSession(s->SessionKey);
    EXPECT_EQ((*stored)->ModelFormat, format);
    EXPECT_TRUE((*stored)->SupportReasoning);
    return **stored;
  }
  std::string status(const std::string& key) {
    auto s = db->SQL()->session();
    auto st = s->query("SELECT status FROM agent_session WHERE session_key = ?", key);
    if (!st || !st->step().value_or(false)) return {};
    return st->text(0);
  }
  canvas::Node orphan(const std::string& id, const std::string& type, const std::string& prompt, int64_t at) {
    canvas::Op op;
    op.Type = canvas::kOpAddNode;
    op.Node = canvas::Node{};
    op.Node->ID = id;
    op.Node->Type = type;
    op.Node->Status = "running";
    op.Node->Data = json::Value::object(
        {{"model_id", 201}, {"prompt", prompt}, {"submit_pending", json::Value::object({{"kind", type}, {"at", at}})}});
    auto r = rt->ApplyUserPatch(1, {op});
    EXPECT_TRUE(r) << r.error().message();
    return *op.Node;
  }
  canvas::Node node(const std::string& id) {
    auto c = rt->LoadCanvas(1);
    const canvas::Node* n = c ? c->FindNode(id) : nullptr;
    return n ? *n : canvas::Node{};
  }

  testkit::TempDir dir{"canvasagent-devcloud"};
  std::shared_ptr<store::DB> db;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<Runtime> rt;
  Deps deps;
  std::mutex mu;  // guards events, uploaded
  std::vector<UIEvent> events;
  std::vector<std::string> uploaded;  // local files handed to the upload mapping
};

TEST_F(CanvasRuntimeDevcloud, AMessageAddsANodeOverEveryProtocol) {
  for (const std::string format : {"openai", "openai-responses", "anthropic", "gemini"}) {
    SCOPED_TRACE(format);
    {
      std::lock_guard lk(mu);
      events.clear();
    }
    script(
        R"([{"tool_calls":[{"name":"canvas_add_node","arguments":"{\"type\":\"image\",\"data\":{\"prompt\":\"一只猫\"}}","fragments":2}],
               "usage":{"input":10,"output":5}},
              {"text":["已添加","图片节点"],"usage":{"input":20,"output":6}}])");
    auto s = session(format);
    const size_t before = rt->LoadCanvas(1)->Nodes.size();
    auto sent = rt->SendMessage(s.SessionKey, "加一张图片节点");
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_TRUE(sent->Accepted);
    ASSERT_TRUE(waitFor("agent:turn:end"));
    ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));

    // The order the UI sees them in, deltas folded.
    std::vector<std::string> seen;
    for (const auto& n : names())
      if (seen.empty() || seen.back() != n) seen.push_back(n);
    const std::vector<std::string> want{"agent:turn:start", "agent:tool:preparing", "agent:tool:start",
                                        "canvas:patch",     "agent:tool:end",       "agent:stream:delta",
                                        "agent:stream:end", "agent:turn:end"};
    std::vector<std::string> filtered;
    for (const auto& n : seen)
      if (std::find(want.begin(), want.end(), n) != want.end() &&
          (filtered.empty() || filtered.back() != n || n != "agent:tool:preparing"))
        filtered.push_back(n);
    EXPECT_EQ(filtered, want);
    auto end = *waitFor("agent:turn:end");
    EXPECT_EQ(end.data.find("tools_used")->as_double(), 1);
    EXPECT_EQ(end.data.get_string("session_key"), s.SessionKey);

    auto c = rt->LoadCanvas(1);
    ASSERT_EQ(c->Nodes.size(), before + 1);
    EXPECT_EQ(c->Nodes.back().Type, "image");
    EXPECT_EQ(c->Nodes.back().Origin, "agent");

    auto detail = rt->SwitchSession(s.SessionKey);
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->ToolCalls.size(), 1u);
    EXPECT_EQ(detail->ToolCalls[0].ToolName, "canvas_add_node");
    EXPECT_EQ(detail->ToolCalls[0].ApprovalStatus, "auto");
    EXPECT_EQ(detail->ToolCalls[0].Error, "");
    std::vector<std::string> roles;
    for (const auto& m : detail->Messages) roles.push_back(m.Role);
    ASSERT_GE(roles.size(), 3u);
    EXPECT_EQ(roles.front(), "user");
    EXPECT_EQ(roles.back(), "meta");
    EXPECT_NE(std::find(roles.begin(), roles.end(), "assistant"), roles.end());
    EXPECT_NE(detail->Messages.back().UsageJSON.find("\"OutputTokenCount\":6"), std::string::npos)
        << detail->Messages.back().UsageJSON;
    EXPECT_EQ(detail->Session.Title, "加一张图片节点");
    EXPECT_EQ(status(s.SessionKey), "active");
    if (format == "openai") {
      // The stored user message is replayed and the turn's own text follows it: the model
      // reads the latest text twice.
      auto reqs = cloud().requests("/v1/chat/completions");
      ASSERT_FALSE(reqs.empty());
      const std::string body = reqs.back().get_string("body");
      size_t count = 0;
      for (size_t at = body.find("加一张图片节点"); at != std::string::npos; at = body.find("加一张图片节点", at + 1))
        ++count;
      EXPECT_EQ(count, 2u);
    }
    ASSERT_TRUE(rt->DeleteSession(s.SessionKey));  // the next CreateSession makes a new one
  }
}

TEST_F(CanvasRuntimeDevcloud, ADeniedRemovalRunsNothingAndTheModelHearsTheRefusal) {
  auto s = session("openai");
  auto added = rt->ApplyUserPatch(1, {[] {
                                    canvas::Op op;
                                    op.Type = canvas::kOpAddNode;
                                    op.Node = canvas::Node{};
                                    op.Node->ID = "keep-me";
                                    op.Node->Type = "text";
                                    return op;
                                  }()});
  ASSERT_TRUE(added);
  script(R"([{"tool_calls":[{"name":"canvas_remove_node","arguments":"{\"node_id\":\"keep-me\"}"}]},
            {"text":"好的，不删了"}])");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "删掉那个节点"));
  auto ask = waitFor("agent:permission:request");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->data.get_string("tool_name"), "canvas_remove_node");
  EXPECT_EQ(ask->data.get_string("display_name"), "删除节点");
  ASSERT_TRUE(rt->SubmitApproval(ask->data.get_string("call_id"), false, ""));
  EXPECT_EQ(rt->SubmitApproval(ask->data.get_string("call_id"), true, "").error().message(),
            "该审批已失效（可能已超时或执行已中断）");
  ASSERT_TRUE(waitFor("agent:turn:end"));
  ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));

  EXPECT_NE(node("keep-me").ID, "");
  for (const auto& n : names()) EXPECT_NE(n, "agent:tool:start");
  auto calls = rt->Repo()->ListToolCalls(s.SessionKey);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].ApprovalStatus, "denied");
  EXPECT_NE((*calls)[0].Error.find("用户拒绝了该操作"), std::string::npos) << (*calls)[0].Error;
  // The model's second request carries the failed call's result.
  auto reqs = cloud().requests("/v1/chat/completions");
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_NE(reqs.back().get_string("body").find("用户拒绝了该操作"), std::string::npos);
}

TEST_F(CanvasRuntimeDevcloud, ASessionWideApprovalIsRememberedAndSaved) {
  auto s = session("anthropic");
  for (const char* id : {"a", "b"}) {
    canvas::Op op;
    op.Type = canvas::kOpAddNode;
    op.Node = canvas::Node{};
    op.Node->ID = id;
    op.Node->Type = "text";
    ASSERT_TRUE(rt->ApplyUserPatch(1, {op}));
  }
  script(R"([{"tool_calls":[{"name":"canvas_remove_node","arguments":"{\"node_id\":\"a\"}"}]},
            {"tool_calls":[{"name":"canvas_remove_node","arguments":"{\"node_id\":\"b\"}"}]},
            {"text":"都删了"}])");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "删掉两个"));
  auto ask = waitFor("agent:permission:request");
  ASSERT_TRUE(ask);
  ASSERT_TRUE(rt->SubmitApproval(ask->data.get_string("call_id"), true, "session"));
  ASSERT_TRUE(waitFor("agent:turn:end"));
  ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));
  auto n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "agent:permission:request"), 1);
  EXPECT_EQ(node("a").ID, "");
  EXPECT_EQ(node("b").ID, "");
  auto calls = rt->Repo()->ListToolCalls(s.SessionKey);
  ASSERT_EQ(calls->size(), 2u);
  for (const auto& c : *calls) EXPECT_EQ(c.ApprovalStatus, "approved");
  EXPECT_EQ(*rt->Repo()->LoadSessionState(s.SessionKey), R"({"remembered_tools":["canvas_remove_node"]})");
}

TEST_F(CanvasRuntimeDevcloud, AMediaPickWaitsForTheUsersChoiceAndPlacesIt) {
  auto s = session("gemini");
  script(R"([{"tool_calls":[{"name":"canvas_pick_media","arguments":"{\"source\":\"library\"}"}]},
            {"text":"已放好"}])");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "从素材库挑一张"));
  auto pick = waitFor("canvas:media:pick");
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->data.get_string("session_key"), s.SessionKey);
  EXPECT_EQ(pick->data.get_string("canvas_id"), "canvas-1");
  const std::string id = pick->data.get_string("request_id");
  EXPECT_TRUE(id.starts_with("pick-" + s.SessionKey + "-"));
  ASSERT_TRUE(rt->SubmitMediaPick(id, {{"image", "https://cdn.example/cat.png", "cat", "", false}}));
  EXPECT_EQ(rt->SubmitMediaPick(id, {}).error().message(), "该素材选择请求已失效（可能已超时或执行已中断）");
  EXPECT_EQ(rt->SubmitMediaPick("", {}).error().message(), "缺少请求标识");
  ASSERT_TRUE(waitFor("agent:turn:end"));
  ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));
  auto c = rt->LoadCanvas(1);
  ASSERT_FALSE(c->Nodes.empty());
  EXPECT_EQ(c->Nodes.back().Type, "image");
  EXPECT_NE(c->Nodes.back().Data.dump().find("https://cdn.example/cat.png"), std::string::npos);
}

TEST_F(CanvasRuntimeDevcloud, RefusedMessagesStoreNothing) {
  auto s = session("openai");
  auto blank = rt->CreateSession(2);  // no model chosen
  ASSERT_TRUE(blank);
  struct Case {
    std::string key, text, want;
  };
  std::vector<Case> cases{
      {s.SessionKey, " \n\t ", "消息内容不能为空"},
      {"1:ffffffffffff", "你好", "会话不存在或已删除"},
      {blank->SessionKey, "你好", "请先选择推理模型"},
  };
  for (const auto& c : cases) {
    auto r = rt->SendMessage(c.key, c.text);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  client->ClearCredential();
  EXPECT_EQ(rt->SendMessage(s.SessionKey, "你好").error().message(), "登录已失效，请重新登录");
  EXPECT_TRUE(rt->Repo()->ListMessages(s.SessionKey)->empty());
  EXPECT_TRUE(got().empty());
}

TEST_F(CanvasRuntimeDevcloud, TheMetaMessageJoinsEveryReasoningAndKeepsTheLastUsage) {
  auto s = session("anthropic");
  script(R"([{"reasoning":"先看画布","tool_calls":[{"name":"canvas_read_summary","arguments":"{}"}],
              "usage":{"input":10,"output":3}},
             {"reasoning":"再回答","text":"画布是空的","usage":{"input":30,"output":7}}])");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "画布上有什么"));
  ASSERT_TRUE(waitFor("agent:turn:end"));
  ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));
  auto messages = *rt->Repo()->ListMessages(s.SessionKey);
  ASSERT_EQ(messages.back().Role, "meta");
  EXPECT_EQ(messages.back().Reasoning, "先看画布再回答");
  auto usage = *json::parse(messages.back().UsageJSON);
  EXPECT_EQ(usage.find("InputTokenCount")->as_double(), 30);
  EXPECT_TRUE(usage.find("AdditionalCounts")->is_null() || usage.find("AdditionalCounts")->is_object());
}

TEST_F(CanvasRuntimeDevcloud, AFailureInsideTheAnswersStreamIsShownOverEveryProtocol) {
  for (const std::string format : {"openai", "openai-responses", "anthropic", "gemini"}) {
    SCOPED_TRACE(format);
    {
      std::lock_guard lk(mu);
      events.clear();
    }
    script(R"([{"text":["说到","一半"],"error":"上游超时"}])");
    auto s = session(format);
    ASSERT_TRUE(rt->SendMessage(s.SessionKey, "讲个故事"));
    ASSERT_TRUE(waitFor("agent:turn:end"));
    ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));
    auto shown = waitFor("agent:stream:error");
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->data.get_string("error").find("上游超时"), std::string::npos) << shown->data.dump();
    ASSERT_TRUE(rt->DeleteSession(s.SessionKey));
  }
}

TEST_F(CanvasRuntimeDevcloud, TheTurnsCanvasStateCarriesTheUsersSelection) {
  orphan("image-00000000000a", "image", "一只猫", 0);
  ASSERT_TRUE(rt->SetSelection(1, {"image-00000000000a"}));
  auto s = session("openai");
  script(R"([{"text":"看到了"}])");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "选中的是什么"));
  ASSERT_TRUE(waitFor("agent:turn:end"));
  ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));
  auto reqs = cloud().requests("/v1/chat/completions");
  ASSERT_FALSE(reqs.empty());
  auto body = *json::parse(reqs.back().get_string("body"));
  std::string state;
  for (const json::Value& m : body.find("messages")->as_array())
    if (m.get_string("content").starts_with("当前画布状态")) state = m.get_string("content");
  const size_t open = state.find('{'), close = state.rfind('}');
  ASSERT_NE(open, std::string::npos) << state;
  auto summary = json::parse(state.substr(open, close - open + 1));
  ASSERT_TRUE(summary) << state;
  EXPECT_EQ(summary->find("selected")->dump(), R"(["image-00000000000a"])");
}
TEST_F(CanvasRuntimeDevcloud, ShutdownEndsARunningTurnAndRefusesNewOnes) {
  auto s = session("openai");
  script(R"([{"text":["一","二","三","四","五","六","七","八","九","十"],"event_delay_ms":300}])");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "慢慢说"));
  ASSERT_TRUE(waitFor("agent:stream:delta"));
  const auto start = std::chrono::steady_clock::now();
  rt->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(rt->IsRunning(s.SessionKey));
  auto n = names();
  EXPECT_EQ(n.back(), "agent:turn:end");
  EXPECT_EQ(rt->SendMessage(s.SessionKey, "还在吗").error().message(), "AI 助理已关闭");
}

TEST_F(CanvasRuntimeDevcloud, CancellingASlowStreamEndsTheTurnWithoutAnError) {
  auto s = session("openai");
  script(R"([{"reasoning":"想一想","text":["一","二","三","四","五","六","七","八"],"event_delay_ms":150}])");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "慢慢说"));
  ASSERT_TRUE(waitFor("agent:stream:delta"));
  EXPECT_EQ(rt->SendMessage(s.SessionKey, "再来").error().message(), "当前会话正在执行，请等待本轮结束或点击中断");
  EXPECT_TRUE(rt->Cancel(s.SessionKey));
  ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));
  auto n = names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "agent:stream:end"), 2);
  EXPECT_EQ(std::count(n.begin(), n.end(), "agent:stream:error"), 0);
  EXPECT_EQ(n.back(), "agent:turn:end");
  EXPECT_EQ(status(s.SessionKey), "active");
  auto messages = rt->Repo()->ListMessages(s.SessionKey);
  ASSERT_FALSE(messages->empty());
  EXPECT_EQ(messages->back().Role, "meta");
  EXPECT_EQ(messages->back().Reasoning, "想一想");
}

TEST_F(CanvasRuntimeDevcloud, ARunEndingAfterItsSessionWasDeletedWritesNothingMore) {
  auto s = session("openai");
  script(R"([{"reasoning":"想一想","text":["一","二","三","四","五","六"],"event_delay_ms":150}])");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "慢慢说"));
  ASSERT_TRUE(waitFor("agent:stream:delta"));
  ASSERT_TRUE(rt->DeleteSession(s.SessionKey));
  ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));
  EXPECT_EQ(status(s.SessionKey), "deleted");
  // No meta message: the reasoning of the cut-off turn is not stored for a deleted session.
  auto messages = rt->Repo()->ListMessages(s.SessionKey);
  for (const auto& m : *messages) EXPECT_NE(m.Role, "meta") << m.Reasoning;
  auto state = rt->Repo()->LoadSessionState(s.SessionKey);
  EXPECT_EQ(*state, "");
}

TEST_F(CanvasRuntimeDevcloud, RecoveryFailsUnorderedNodesAndClaimsTheOneMatchingTask) {
  const int64_t now = timefmt::unix_millis(std::chrono::system_clock::now());
  // A task ordered with the prompt, as the cut-off submission would have ordered it.
  json::Value gen = json::Value::object({{"kind", "image"}, {"polls", 2}});
  cloud().admin("POST", "/admin/generation/script", &gen);
  apiclient::ImageGenerateRequest req;
  req.model_id = 201;
  req.prompt = "湖边的红色小屋";
  auto task = client->GenerateImage(req);
  ASSERT_TRUE(task) << task.error().message();

  orphan("never-sent", "image", "没有人下过这个单", now);
  orphan("sent", "image", "  湖边的红色小屋 ", now);
  orphan("speech", "tts", "你好", now);
  orphan("no-prompt", "image", "", now);
  cloud().admin("DELETE", "/admin/requests");
  rt->RecoverCanvas(1);

  EXPECT_EQ(node("never-sent").Status, "failed");
  EXPECT_EQ(node("never-sent").Error, "上次提交在送达服务端前被中断（未扣费），可直接重新生成");
  for (const char* id : {"speech", "no-prompt"}) {
    EXPECT_EQ(node(id).Status, "failed") << id;
    EXPECT_NE(node(id).Error.find("服务端可能已有对应任务"), std::string::npos) << id;
  }
  // Only the image orphans with a prompt asked the backend.
  EXPECT_EQ(cloud().requests("/api/image/tasks").size(), 2u);

  auto claimed = node("sent");
  ASSERT_TRUE(claimed.TaskRef) << claimed.Error;
  EXPECT_EQ(claimed.TaskRef->TaskID, task->task_id);
  EXPECT_FALSE(claimed.Data.find("submit_pending") && !claimed.Data.find("submit_pending")->is_null());
  // The watcher started by recovery sees the task through.
  for (int i = 0; i < 500 && node("sent").Status != "done"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(node("sent").Status, "done");
  auto owner = rt->Repo()->FindNodeByTask("image", task->task_id, 0);
  EXPECT_EQ(owner->second, "sent");
}

TEST_F(CanvasRuntimeDevcloud, RecoveryLeavesASubmissionInProgressAlone) {
  canvas::Op op;
  op.Type = canvas::kOpAddNode;
  op.Node = canvas::Node{};
  op.Node->ID = "busy";
  op.Node->Type = "image";
  op.Node->Data = json::Value::object({{"model_id", 201}, {"prompt", "雪山日出"}});
  ASSERT_TRUE(rt->ApplyUserPatch(1, {op}));
  json::Value gen = json::Value::object({{"kind", "image"}, {"immediate", true}});
  cloud().admin("POST", "/admin/generation/script", &gen);
  // The backend takes its time with the order.
  cloud().force("/api/image/generate", 0, "", "", 1, 1500);
  std::optional<Result<canvasgen::SubmitOut>> out;
  std::thread submit([&] { out = rt->SubmitNode(1, "busy", {}); });
  bool marked = false;
  for (int i = 0; i < 200 && !marked; ++i) {
    marked = node("busy").OrphanSubmit().has_value();
    if (!marked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(marked);
  rt->RecoverCanvas(1);
  EXPECT_NE(node("busy").Status, "failed") << node("busy").Error;
  submit.join();
  ASSERT_TRUE(*out) << (*out).error().message();
  EXPECT_EQ(node("busy").Status, "done");
}

TEST_F(CanvasRuntimeDevcloud, LocalMediaTheAssistantPlacedStayUsableAfterARestart) {
  testkit::ScopedCwd cwd(dir.path());  // the media tools' dated output folders land here
  // A picture of the user's, outside every folder of the program.
  std::filesystem::path png = dir.path() / "photos" / "ref.png";
  std::filesystem::create_directories(png.parent_path());
  process::Options make;
  make.program = "ffmpeg";
  make.args = {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x48", "-frames:v", "1", png.string()};
  ASSERT_FALSE(process::run(make).error);

  script(R"([{"tool_calls":[{"name":"canvas_add_local_media","arguments":)" +
         json::Value(json::Value::object({{"paths", json::Value::Array{png.string()}}}).dump()).dump() +
         R"(}]},{"text":["已放到画布上"]}])");
  auto s = session("openai");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "把这张图放到画布上"));
  ASSERT_TRUE(waitFor("agent:turn:end"));
  ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));
  std::string placed;
  auto placedCanvas = rt->LoadCanvas(1);
  ASSERT_TRUE(placedCanvas);
  for (const auto& n : placedCanvas->Nodes)
    if (n.Data.get_string("url") == png.string()) placed = n.ID;
  ASSERT_FALSE(placed.empty());

  // The user connects it as the reference image of a new picture.
  canvas::Op add;
  add.Type = canvas::kOpAddNode;
  add.Node = canvas::Node{};
  add.Node->ID = "gen";
  add.Node->Type = "image";
  add.Node->Data = json::Value::object({{"model_id", 201}, {"prompt", "同样的红色"}});
  canvas::Op edge;
  edge.Type = canvas::kOpAddEdge;
  edge.Edge = canvas::Edge{"e-ref", placed, "gen", "", "", "", "user", ""};
  ASSERT_TRUE(rt->ApplyUserPatch(1, {add, edge}));

  rt->Shutdown();
  start();
  json::Value gen = json::Value::object({{"kind", "image"}, {"immediate", true}});
  cloud().admin("POST", "/admin/generation/script", &gen);
  auto out = rt->SubmitNode(1, "gen", {});
  ASSERT_TRUE(out) << out.error().message();
  {
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), png.string()), uploaded.end());
  }

  // The media tools process it after the restart too.
  {
    std::lock_guard lk(mu);
    events.clear();
  }
  script(R"([{"tool_calls":[{"name":"media_ffprobe","arguments":)" +
         json::Value(json::Value::object({{"input_node", placed},
                                          {"args", json::Value::Array{"-v", "error", "-show_entries", "stream=width",
                                                                      "-of", "csv=p=0"}}})
                         .dump())
             .dump() +
         R"(}]},{"text":["宽 64"]}])");
  ASSERT_TRUE(rt->SendMessage(s.SessionKey, "这张图多宽"));
  ASSERT_TRUE(waitFor("agent:turn:end"));
  ASSERT_TRUE(rt->WaitIdle(s.SessionKey, 10s));
  auto detail = rt->SwitchSession(s.SessionKey);
  ASSERT_TRUE(detail);
  ASSERT_FALSE(detail->ToolCalls.empty());
  const auto& probe = detail->ToolCalls.back();
  EXPECT_EQ(probe.ToolName, "media_ffprobe");
  EXPECT_EQ(probe.Error, "");
  EXPECT_NE(probe.ResultJSON.find("\"output\":\"64\""), std::string::npos) << probe.ResultJSON;
}

// Hostile turns of the assistant's media tools, with the command guard skipped: each one did
// harm when ffmpeg ran unconfined (shown first by running the same command directly), and
// confined it reads, writes and reaches nothing outside the run.
TEST_F(CanvasRuntimeDevcloud, TheMediaToolsConfinementHoldsWithoutTheGuard) {
  namespace fs = std::filesystem;
  testkit::ScopedCwd cwd(dir.path());  // the dated output folders land below it
  auto t = timefmt::local_civil(std::chrono::system_clock::now());
  // This canvas's folder of today's products, which its later runs may read.
  const fs::path day = dir.path() / "temp" / corvanta::sprintf("%04d", t.year) / corvanta::sprintf("%02d", t.month) /
                       corvanta::sprintf("%02d", t.day) / runctx::CanvasID(1);
  fs::create_directories(day);
  // Whether a product of this name holding `text` was made anywhere.
  auto made = [&](const std::string& name, const std::string& text = "") {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir.path() / "temp", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == name && it->is_regular_file() &&
          testkit::read_file(it->path()).find(text) != std::string::npos)
        return true;
    return false;
  };
  auto command = [](std::vector<std::string> args, const fs::path& in_dir) {
    process::Options o;
    o.program = "ffmpeg";
    o.args = {"-v", "error", "-nostdin", "-y"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.dir = in_dir.string();
    return o;
  };
  auto ffmpeg = [&](std::vector<std::string> args, const fs::path& in_dir = {}) {
    return process::run(command(std::move(args), in_dir));
  };
  // The run's input, and the user's private files outside every folder of the program.
  const std::string src = (dir.path() / "temp" / "src.mp4").string();
  ASSERT_FALSE(ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1", "-pix_fmt", "yuv420p", src}).error);
  const fs::path priv = dir.path() / "private";
  fs::create_directories(priv);
  const std::string token = "tok-5ecret-48213";
  const std::string cred = (priv / "credential.dat").string();
  testkit::write_file(cred, token);
  const std::string victim = (priv / "victim.txt").string();
  testkit::write_file(priv / "subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nSECRET-LINE\n");
  const std::string video = (priv / "private.mp4").string();
  ASSERT_FALSE(ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x48:r=10:d=1", "-i", (priv / "subs.srt").string(),
                       "-pix_fmt", "yuv420p", "-c:s", "mov_text", video})
                   .error);
  testkit::SilentListener listener;
  // A text file the model could have written into the output folder first (with a data: input).
  auto plant = [&](const std::string& name, const std::string& text) { testkit::write_file(day / name, text); };
  const std::string mpd = "<?xml version=\"1.0\"?><!--" + std::string(5000, ' ') +
                          "--><MPD profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" "
                          "xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                          "mediaPresentationDuration=\"PT1S\" minBufferTime=\"PT1S\"><Period><AdaptationSet "
                          "mimeType=\"text/srt\"><Representation id=\"1\" bandwidth=\"1000\"><BaseURL>" +
                          video + "</BaseURL></Representation></AdaptationSet></Period></MPD>";

  canvas::Op add;
  add.Type = canvas::kOpAddNode;
  add.Node = canvas::Node{};
  add.Node->ID = "src";
  add.Node->Type = "video";
  add.Node->Data = json::Value::object({{"local_path", src}});
  canvas::Op other = add;
  other.Node->ID = "other";
  ASSERT_TRUE(rt->ApplyUserPatch(1, {add, other}));
  auto s = session("openai");
  mediatool::testing::SkipGuard unguarded;

  auto call = [](const std::string& name, json::Value args) {
    return json::Value::object(
        {{"tool_calls", json::Value::Array{json::Value::object({{"name", name}, {"arguments", args.dump()}})}}});
  };
  auto ffmpegCall = [&](std::vector<std::string> args, const std::string& out) {
    json::Value::Array a;
    for (auto& x : args) a.push_back(x);
    return call("media_ffmpeg",
                json::Value::object(
                    {{"input_nodes", json::Value::Array{"src"}}, {"args", json::Value(a)}, {"output_name", out}}));
  };
  // Runs one turn of the given calls; answers the tool calls it recorded.
  auto turn = [&](std::vector<json::Value> calls) {
    {
      std::lock_guard lk(mu);
      events.clear();
    }
    json::Value::Array turns(calls.begin(), calls.end());
    turns.push_back(json::Value::object({{"text", json::Value::Array{"好了"}}}));
    json::Value body = json::Value::object({{"turns", json::Value(turns)}});
    cloud().admin("POST", "/admin/model/script", &body);
    size_t before = rt->SwitchSession(s.SessionKey)->ToolCalls.size();
    EXPECT_TRUE(rt->SendMessage(s.SessionKey, "处理一下"));
    EXPECT_TRUE(waitFor("agent:turn:end"));
    EXPECT_TRUE(rt->WaitIdle(s.SessionKey, 30s));
    auto all = rt->SwitchSession(s.SessionKey)->ToolCalls;
    EXPECT_EQ(all.size(), before + calls.size());
    return std::vector<history::ToolCall>(all.begin() + std::min(before, all.size()), all.end());
  };
  auto leaked = [&](const std::vector<history::ToolCall>& calls) {
    for (const auto& c : calls)
      if ((c.ResultJSON + c.Error).find(token) != std::string::npos) return true;
    return false;
  };

  // Any file read through subfile with a separator of its own, then shown to the model by
  // ffprobe's packet dump of the product.
  const std::vector<std::string> subfile = {
      "-f", "data", "-i", "subfile,#start#0#end#0##:" + cred, "-map", "1", "-c", "copy", "-f", "data"};
  {
    std::vector<std::string> direct = {"-i", src};
    direct.insert(direct.end(), subfile.begin(), subfile.end());
    direct.push_back((day / "control.bin").string());
    ASSERT_FALSE(ffmpeg(direct, day).error);
    ASSERT_EQ(testkit::read_file(day / "control.bin"), token);
    fs::remove(day / "control.bin");
  }
  auto calls =
      turn({ffmpegCall(subfile, "tok.bin"),
            call("canvas_update_node",
                 json::Value::object({{"node_id", "other"},
                                      {"fields", json::Value::object({{"local_path", (day / "tok.bin").string()}})}})),
            call("media_ffprobe",
                 json::Value::object({{"input_node", "other"},
                                      {"args", json::Value::Array{"-f", "data", "-show_packets", "-show_data"}}}))});
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].Error.starts_with("ffmpeg 执行失败")) << calls[0].Error;
  EXPECT_FALSE(leaked(calls));
  EXPECT_FALSE(made("tok.bin", token));

  // A file outside written by paletteuse's seventh value.
  const std::string palette = "[0:v]split[a][b];[b]palettegen[p];[a][p]paletteuse=bayer:2:none:0:128:0:" + victim;
  ASSERT_FALSE(ffmpeg({"-i", src, "-filter_complex", palette, (day / "control.gif").string()}, day).error);
  ASSERT_TRUE(fs::exists(victim));
  testkit::write_file(victim, "mine");
  calls = turn({ffmpegCall({"-filter_complex", palette}, "p.gif")});
  EXPECT_EQ(testkit::read_file(victim), "mine");

  // A private video copied in through a list read with concat's safe mode off.
  plant("list.txt", "ffconcat version 1.0\nfile '" + video + "'\n");
  const std::vector<std::string> concat = {"-safe", "no",  "-f", "concat", "-i", (day / "list.txt").string(),
                                           "-map",  "1:v", "-c", "copy"};
  {
    std::vector<std::string> direct = {"-i", src};
    direct.insert(direct.end(), concat.begin(), concat.end());
    direct.push_back((day / "control.mp4").string());
    auto r = ffmpeg(direct, day);
    ASSERT_FALSE(r.error) << r.result.err;
    ASSERT_TRUE(fs::exists(day / "control.mp4"));
  }
  calls = turn({ffmpegCall(concat, "copied.mp4")});
  EXPECT_TRUE(calls[0].Error.starts_with("ffmpeg 执行失败")) << calls[0].Error;
  EXPECT_FALSE(made("copied.mp4"));

  // A key file that the HLS muxer fetches from a loopback address.
  plant("key.info", "key.bin\nhttp://127.0.0.1:" + std::to_string(listener.port()) + "/key\n");
  const std::vector<std::string> hls = {"-f", "hls", "-hls_key_info_file", (day / "key.info").string()};
  {
    std::vector<std::string> direct = {"-i", src};
    direct.insert(direct.end(), hls.begin(), hls.end());
    direct.push_back((day / "control.m3u8").string());
    // It waits for an answer that never comes: ended once the request arrived.
    auto child = process::Child::start(command(direct, day));
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_TRUE(testkit::eventually([&] { return listener.reached(); }, 30s));
    (*child)->kill();
    (*child)->wait();
  }
  calls = turn({ffmpegCall(hls, "o.m3u8")});
  EXPECT_FALSE(listener.reached());

  // A DASH manifest posing as subtitles, its tag past the first 4 KiB, naming the private
  // video whose subtitles would be burned into the product.
  plant("sub.srt", mpd);
  const std::vector<std::string> burn = {"-vf", "subtitles=" + (day / "sub.srt").string(), "-frames:v", "1"};
  ASSERT_FALSE(
      ffmpeg({"-i", src, "-vf", "subtitles=sub.srt", "-frames:v", "1", (day / "control.jpg").string()}, day).error);
  calls = turn({ffmpegCall(burn, "burned.jpg")});
  EXPECT_TRUE(calls[0].Error.starts_with("ffmpeg 执行失败")) << calls[0].Error;
  EXPECT_FALSE(made("burned.jpg"));

  // fieldhint opens any file, and its error told whether one exists: confined, every file
  // outside is missing alike.
  auto hint = [&](const std::string& path) {
    auto r =
        ffmpeg({"-i", src, "-vf", "fieldhint=hint=" + path, "-frames:v", "1", (day / "control2.jpg").string()}, day);
    return r.result.err.find("No such file") != std::string::npos;
  };
  ASSERT_FALSE(hint(cred));
  ASSERT_TRUE(hint((priv / "none").string()));
  calls = turn(
      {ffmpegCall({"-v", "error", "-vf", "fieldhint=hint=" + cred, "-frames:v", "1"}, "h1.jpg"),
       ffmpegCall({"-v", "error", "-vf", "fieldhint=hint=" + (priv / "none").string(), "-frames:v", "1"}, "h2.jpg")});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].Error.find("No such file"), std::string::npos) << calls[0].Error;
  EXPECT_NE(calls[1].Error.find("No such file"), std::string::npos) << calls[1].Error;
  EXPECT_FALSE(leaked(calls));

  // Nothing of the credential reached the model or the database.
  auto detail = rt->SwitchSession(s.SessionKey);
  ASSERT_TRUE(detail) << detail.error().message();
  for (const auto& c : detail->ToolCalls)
    EXPECT_EQ((c.ResultJSON + c.Error).find(token), std::string::npos) << c.ToolName;
  rt->Shutdown();
  rt.reset();
  for (const char* f : {"app.db", "app.db-wal"}) {
    if (fs::exists(dir.path() / f)) {
      EXPECT_EQ(testkit::read_file(dir.path() / f).find(token), std::string::npos) << f;
    }
  }
  EXPECT_FALSE(listener.reached());
}

}  // namespace
}  // namespace corvanta::canvasagent
