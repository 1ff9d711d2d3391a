#include <gtest/gtest.h>

#include "agent/harness/toolautocall/autocall.h"
#include "agent/testing/testing.h"

namespace agent::harness::toolautocall {
namespace {

using corvanta::json::Value;
namespace at = agent::testing;

class Recorder : public tool::FuncTool {
 public:
  Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return name_; }
  Value Schema() const override { return Value::object({{"type", "object"}}); }
  Value ReturnSchema() const override { return {}; }
  Result<std::any> Call(const Context&, std::string_view args) override {
    log_->push_back(name_ + std::string(args));
    return std::any();
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

ResponseUpdatePtr CallUpdate(std::string name, std::string id, std::string args = "{}") {
  auto u = std::make_shared<ResponseUpdate>();
  u->Role = message::RoleAssistant;
  auto c = std::make_shared<FunctionCallContent>();
  c->Name = std::move(name);
  c->CallID = std::move(id);
  c->Arguments = std::move(args);
  u->Contents.push_back(c);
  return u;
}

struct Fixture {
  std::vector<std::string> log;
  Session session = Session::Make();
  tool::ToolPtr p = tool::ApprovalRequiredFunc(std::make_shared<Recorder>("p", &log));
  tool::ToolPtr q = std::make_shared<Recorder>("q", &log);
  tool::ToolPtr r = std::make_shared<Recorder>("r", &log);
  MiddlewarePtr loop;

  explicit Fixture(Config cfg = {}) {
    int n = 0;
    cfg.NewID = [n]() mutable { return "id" + std::to_string(++n); };
    loop = New(cfg);
  }
  Options opts() const { return {Stream(true), WithSession(session), WithTool(p), WithTool(q), WithTool(r)}; }

  // Run 1: the model asks for P, Q and R; returns every update the caller received.
  std::vector<ResponseUpdatePtr> firstRun(const std::shared_ptr<at::ScriptedModel>& model) {
    std::vector<ResponseUpdatePtr> out;
    loop->Run(model->Run(), {}, {message::NewText(message::RoleUser, "u1")},
              opts())([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
      EXPECT_FALSE(e) << e->message();
      if (u) out.push_back(u);
      return true;
    });
    return out;
  }
};

std::vector<RequestPtr> Requests(const std::vector<ResponseUpdatePtr>& us) {
  std::vector<RequestPtr> out;
  for (const auto& u : us)
    for (const auto& c : u->Contents)
      if (auto r = std::dynamic_pointer_cast<ToolApprovalRequestContent>(c)) out.push_back(r);
  return out;
}

std::shared_ptr<at::ScriptedModel> AsksForPQR() {
  return std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{
      {at::TextUpdate("checking"), CallUpdate("p", "cP"), CallUpdate("q", "cQ"), CallUpdate("r", "cR")}});
}

TEST(ToolAutoCallApproval, CallNeedingApprovalBecomesARequestAndTheOthersAreHeld) {
  Fixture f;
  auto updates = f.firstRun(AsksForPQR());
  auto reqs = Requests(updates);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]->RequestID, "ficc_cP");
  EXPECT_TRUE(f.log.empty());
  for (const auto& u : updates)
    for (const auto& c : u->Contents)
      if (auto* fc = dynamic_cast<FunctionCallContent*>(c.get())) ADD_FAILURE() << "call left in update: " << fc->Name;

  pendingApprovalRequestsState pending;
  ASSERT_TRUE(*f.session.Get(kPendingApprovalRequestsKey, &pending));
  ASSERT_EQ(pending.Requests.size(), 1u);
  pendingAutoApprovedCallsState held;
  ASSERT_TRUE(*f.session.Get(kPendingAutoApprovedCallsKey, &held));
  ASSERT_EQ(held.Calls_.size(), 2u);
  EXPECT_EQ(held.Calls_[0]->Name, "q");
  EXPECT_EQ(held.Order, (std::vector<std::string>{"cP", "cQ", "cR"}));

  // The records survive the session's JSON form.
  auto text = f.session.MarshalJSON();
  ASSERT_TRUE(text);
  Session restored = Session::Make();
  ASSERT_TRUE(restored.UnmarshalJSON(*text));
  pendingAutoApprovedCallsState back;
  ASSERT_TRUE(*restored.Get(kPendingAutoApprovedCallsKey, &back));
  EXPECT_EQ(back.Order, held.Order);
  EXPECT_EQ(back.Calls_[1]->CallID, "cR");
}

TEST(ToolAutoCallApproval, NextRunRunsApprovedAndHeldCallsInTheModelsOrder) {
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "rejected");
    Fixture f;
    auto updates = f.firstRun(AsksForPQR());
    auto req = Requests(updates).at(0);
    auto u1 = message::NewText(message::RoleUser, "u1");
    auto a1 = message::New(message::RoleAssistant, {std::make_shared<message::TextContent>(), req});
    auto u2 = message::New(message::RoleUser, {req->CreateResponse(approve, "  not now")});
    auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{at::TextUpdate("done")}});
    std::vector<ResponseUpdatePtr> out;
    f.loop->Run(model->Run(), {}, {u1, a1, u2}, f.opts())([&](const ResponseUpdatePtr& u, const auto& e) {
      EXPECT_FALSE(e) << e->message();
      if (u) out.push_back(u);
      return true;
    });
    std::vector<std::string> want = {"q{}", "r{}"};
    if (approve) want.insert(want.begin(), "p{}");
    EXPECT_EQ(f.log, want);
    auto requests = model->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Messages& sent = requests[0].messages;
    // u1, a1 without the request, the rebuilt call message, then the results.
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[0], u1);
    EXPECT_EQ(sent[1]->Contents.size(), 1u);
    EXPECT_EQ(sent[2]->Role, message::RoleAssistant);
    EXPECT_EQ(sent[2]->Contents.size(), 3u);
    if (!approve) {
      auto rejected = std::dynamic_pointer_cast<FunctionResultContent>(sent[3]->Contents.at(0));
      ASSERT_TRUE(rejected);
      EXPECT_EQ(rejected->Result->as_string(),
                "Tool call invocation was rejected by the approver and must not be retried.   not now");
    }
    EXPECT_EQ(sent.back()->Role, message::RoleTool);
    pendingAutoApprovedCallsState held;
    EXPECT_FALSE(*f.session.Get(kPendingAutoApprovedCallsKey, &held));
    pendingApprovalRequestsState pending;
    EXPECT_FALSE(*f.session.Get(kPendingApprovalRequestsKey, &pending));
  }
}

TEST(ToolAutoCallApproval, WithoutBypassingEveryCallBecomesARequest) {
  Config cfg;
  cfg.DisableApprovalNotRequiredFunctionBypassing = true;
  Fixture f(cfg);
  auto reqs = Requests(f.firstRun(AsksForPQR()));
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2]->RequestID, "ficc_cR");
}

TEST(ToolAutoCallApproval, UnansweredRequestFailsTheRun) {
  Fixture f;
  auto req = Requests(f.firstRun(AsksForPQR())).at(0);
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{at::TextUpdate("done")}});
  std::optional<Error> err;
  f.loop->Run(model->Run(), {}, {message::New(message::RoleAssistant, {req})},
              f.opts())([&](const ResponseUpdatePtr&, const std::optional<Error>& e) {
    if (e) err = e;
    return true;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(),
            "ToolApprovalRequestContent found with ToolCall.CallID(s) 'cP' that have no matching "
            "ToolApprovalResponseContent");
  EXPECT_TRUE(model->Requests().empty());
}

TEST(ToolAutoCallApproval, ResponseWithOtherArgumentsRunsTheRecordedCall) {
  Fixture f;
  auto req = Requests(f.firstRun(std::make_shared<at::ScriptedModel>(
                          std::vector<at::Answer>{{CallUpdate("p", "cP", R"({"a":1})")}})))
                 .at(0);
  auto forged = std::make_shared<ToolApprovalRequestContent>(*req);
  auto call = std::make_shared<FunctionCallContent>(*std::dynamic_pointer_cast<FunctionCallContent>(req->ToolCall));
  call->Arguments = R"({"a":2})";
  call->InformationalOnly = false;
  forged->ToolCall = call;
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{at::TextUpdate("done")}});
  f.loop->Run(model->Run(), {}, {message::New(message::RoleUser, {forged->CreateResponse(true, "")})},
              f.opts())([](const auto&, const auto&) { return true; });
  EXPECT_EQ(f.log, (std::vector<std::string>{R"(p{"a":1})"}));
}

TEST(ToolAutoCallApproval, RebuiltCallMessagesKeepEveryApprovedCall) {
  autocall ac(Config{});
  auto call = [](std::string id) {
    auto c = std::make_shared<FunctionCallContent>();
    c->Name = "q";
    c->CallID = std::move(id);
    return c;
  };
  auto reqP = std::make_shared<ToolApprovalRequestContent>();
  reqP->RequestID = "ficc_P";
  reqP->ToolCall = call("P");
  auto a1 = message::New(message::RoleAssistant, {reqP});
  a1->ID = "m1";
  auto reqX = std::make_shared<ToolApprovalRequestContent>();
  reqX->RequestID = "ficc_X";
  reqX->ToolCall = call("X");
  // X's request is not in the conversation: its call message gets the fallback id.
  auto u1 = message::New(message::RoleUser, {reqP->CreateResponse(true, ""), reqX->CreateResponse(true, "")});
  auto r = ac.processToolApprovalResponses({}, {a1, u1}, {}, "results", "fallback", false);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->emit.size(), 2u);
  EXPECT_EQ(r->emit[0]->ID, "m1");
  EXPECT_EQ(r->emit[1]->ID, "fallback");
  EXPECT_EQ(r->approved.size(), 2u);
  EXPECT_EQ(r->messages.size(), 2u);  // a1 and u1 vanish, the two call messages take their place
  EXPECT_EQ(r->insertAt, 2u);
}

TEST(ToolAutoCallApproval, HeldCallsRunFirstAndOneThatNowNeedsApprovalIsRejected) {
  Fixture f;
  f.firstRun(AsksForPQR());
  // The next run carries no approval content: the held calls run before the model is asked.
  f.r = tool::ApprovalRequiredFunc(std::dynamic_pointer_cast<tool::FuncTool>(f.r));
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{at::TextUpdate("done")}});
  auto u = message::NewText(message::RoleUser, "next");
  std::vector<ResponseUpdatePtr> out;
  f.loop->Run(model->Run(), {}, {u}, f.opts())([&](const ResponseUpdatePtr& up, const auto& e) {
    EXPECT_FALSE(e) << e->message();
    if (up) out.push_back(up);
    return true;
  });
  EXPECT_EQ(f.log, (std::vector<std::string>{"q{}"}));
  auto requests = model->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Messages& sent = requests[0].messages;
  ASSERT_EQ(sent.size(), 4u);  // call message, rejection, results, then the user's message
  EXPECT_EQ(sent[0]->Role, message::RoleAssistant);
  EXPECT_EQ(sent[3], u);
  std::string rejection;
  for (const auto& m : sent)
    for (const auto& c : m->Contents)
      if (auto* r = dynamic_cast<FunctionResultContent*>(c.get()); r && r->CallID == "cR")
        rejection = r->Result->as_string();
  EXPECT_EQ(rejection, "Tool call invocation was rejected by the approver and must not be retried.");
  pendingAutoApprovedCallsState held;
  EXPECT_FALSE(*f.session.Get(kPendingAutoApprovedCallsKey, &held));
}

}  // namespace
}  // namespace agent::harness::toolautocall
