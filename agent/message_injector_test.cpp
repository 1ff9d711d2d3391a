/*
 * Runs the injector and the structured-output step against scripted models and hand-written model
 * functions. Messages are injected either before the run or from inside a model call, which
 * imitates another thread adding them during a turn. Pull reads a stream to its end, and the tests
 * then look at the updates, at what the model was sent and at what the session still holds. The
 * last test joins the two halves: the injector must mark the start of a new pass so that
 * structured output can drop the earlier text.
 */
#include "agent/message_injector.h"

#include <gtest/gtest.h>

#include "agent/format/jsonformat/jsonformat.h"
#include "agent/testing/testing.h"

namespace agent {
namespace {

namespace at = agent::testing;

ResponseUpdatePtr UsageUpdate(int64_t tokens) {
  auto u = std::make_shared<ResponseUpdate>();
  u->Role = message::RoleAssistant;
  auto c = std::make_shared<message::UsageContent>();
  c->Details.TotalTokenCount = tokens;
  u->Contents.push_back(c);
  return u;
}

// Always asks for more, so the whole stream runs. Null updates are dropped, and if several errors
// arrive, err holds the last one.
std::vector<ResponseUpdatePtr> Pull(const ResponseStream& s, std::optional<Error>* err = nullptr) {
  std::vector<ResponseUpdatePtr> out;
  s([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
    if (e && err) *err = e;
    if (u) out.push_back(u);
    return true;
  });
  return out;
}

TEST(AgentMessageInjection, PendingMessagesJoinTheNextModelCall) {
  auto inj = MessageInjector::Make();
  Session s = Session::Make();
  auto p1 = message::NewText(message::RoleUser, "p1");
  ASSERT_TRUE(inj->Inject(s, {p1}));
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{at::TextUpdate("ok")}});
  auto u1 = message::NewText(message::RoleUser, "u1");
  Pull(inj->RunStep()->Run(model->Run(), {}, {u1}, {Stream(true), WithSession(s)}));
  ASSERT_EQ(model->Requests().size(), 1u);
  // The caller's message comes first and the pending one after it, although p1 was injected
  // earlier.
  EXPECT_EQ(model->Requests()[0].messages, (Messages{u1, p1}));
  pendingInjectedMessagesState st;
  ASSERT_TRUE(*s.Get(kPendingInjectedMessagesKey, &st));
  EXPECT_TRUE(st.Messages_.empty());
  // Draining stores an empty record instead of removing the key, so the session still shows it,
  // with null for the empty list.
  EXPECT_EQ(*s.MarshalJSON(), R"({"State":{"agent.pendingInjectedMessages":{"Messages":null}},"ServiceID":""})");

  std::optional<Error> err;
  // Without a session in the options there is no queue to read, so the run gives an error.
  Pull(inj->RunStep()->Run(model->Run(), {}, {u1}, {}), &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "agent: message injection requires a session");
}

TEST(AgentMessageInjection, FurtherPassesWhileMessagesArePending) {
  auto inj = MessageInjector::Make();
  Session s = Session::Make();
  auto late = message::NewText(message::RoleUser, "late");
  std::vector<Messages> got;
  std::vector<Options> opts;
  RunFunc next = [&](const Context&, const Messages& ms, const Options& o) -> ResponseStream {
    got.push_back(ms);
    opts.push_back(o);
    // The pass number is copied into the stream below, as got goes on growing with later calls.
    size_t n = got.size();
    return [&, n](const Yield& y) {
      if (n == 1) {
        (void)inj->Inject(s, {late});  // arrives while the first call runs
        auto u = at::TextUpdate("first");
        u->ConversationID = "c1";
        // The && keeps the usage from being sent once the reader has said stop.
        y(u, std::nullopt) && y(UsageUpdate(5), std::nullopt);
      } else {
        y(at::TextUpdate("second"), std::nullopt) && y(UsageUpdate(7), std::nullopt);
      }
    };
  };
  auto out = Pull(inj->RunStep()->Run(next, {}, {message::NewText(message::RoleUser, "u")}, {WithSession(s)}));
  ASSERT_EQ(got.size(), 2u);
  // The second pass gets only the late message. The first question is not sent again; the
  // conversation ID below stands for the earlier exchange.
  EXPECT_EQ(got[1], (Messages{late}));
  EXPECT_EQ(GetOption<std::string>(opts[1], WithServiceID).first, "c1");
  Response r;
  for (const auto& u : out) r.Update(u);
  // Without streaming, the text of the first pass is dropped but its usage is not: 5 + 7 = 12.
  EXPECT_EQ(r.String(), "second");
  EXPECT_EQ(r.Usage().TotalTokenCount, 12);
}

TEST(AgentMessageInjection, ActionableCallLeavesMessagesPending) {
  auto inj = MessageInjector::Make();
  Session s = Session::Make();
  auto call = std::make_shared<ResponseUpdate>();
  auto fc = std::make_shared<message::FunctionCallContent>();
  fc->Name = "t";
  call->Contents.push_back(fc);
  RunFunc next = [&](const Context&, const Messages&, const Options&) -> ResponseStream {
    return [&](const Yield& y) {
      (void)inj->Inject(s, {message::NewText(message::RoleUser, "later")});
      y(call, std::nullopt);
    };
  };
  // The function call makes the pass actionable, so the loop ends after one model call and the
  // message injected during it is not drained.
  Pull(inj->RunStep()->Run(next, {}, {}, {Stream(true), WithSession(s)}));
  pendingInjectedMessagesState st;
  ASSERT_TRUE(*s.Get(kPendingInjectedMessagesKey, &st));
  EXPECT_EQ(st.Messages_.size(), 1u);
}

struct Answer {
  std::string NodeID;
};
// Maps NodeID to the JSON key node_id, which the scripted answers below use.
inline auto json_fields(const Answer*) {
  return corvanta::json::fields(corvanta::json::field(&Answer::NodeID, "node_id"));
}

TEST(AgentStructuredOutput, DecodesTheLastMessageAfterPassingEveryUpdate) {
  auto half1 = at::TextUpdate(R"({"node_id":)");
  auto half2 = at::TextUpdate(R"("n1"})");
  // This text belongs to another message, m0. If it were joined to the answer, "x" in front of the
  // object would break the JSON.
  auto earlier = at::TextUpdate("x");
  earlier->MessageID = "m0";
  // Only the first half has an ID; the second half has none and must count as part of m1.
  half1->MessageID = "m1";
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{earlier, half1, half2}});
  ProviderConfig p = model->Provider();
  p.Format = format::jsonformat::FormatHook;
  p.Unmarshal = format::jsonformat::UnmarshalHook;
  auto a = New(p, {});
  Answer ans;
  auto target = std::any(format::jsonformat::TargetFor(&ans));
  std::optional<Error> err;
  auto updates = Pull(a->RunText({}, "q", {Stream(true), WithStructuredOutput(target)}), &err);
  ASSERT_FALSE(err) << err->message();
  // Decoding does not hold updates back: the earlier text and both halves all reach the reader.
  EXPECT_EQ(updates.size(), 3u);
  EXPECT_EQ(ans.NodeID, "n1");
  auto [rf, has] = GetOption<format::ResponseFormat>(model->Requests()[0].options, WithResponseFormat);
  ASSERT_TRUE(has);
  // The format takes its name from the type of the target.
  EXPECT_EQ(rf.Name, "Answer");

  // Only one hook: the model is not called.
  auto model2 = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{half1}});
  ProviderConfig p2 = model2->Provider();
  p2.Format = format::jsonformat::FormatHook;
  std::optional<Error> err2;
  Pull(New(p2, {})->RunText({}, "q", {WithStructuredOutput(target)}), &err2);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->message(), "structured output not supported");
  // The missing hook is noticed before any request is made.
  EXPECT_TRUE(model2->Requests().empty());
}

TEST(AgentStructuredOutput, ResetStartsANewAnswerAndErrorsLeaveTheTargetAlone) {
  Answer ans{"before"};
  auto target = std::any(format::jsonformat::TargetFor(&ans));
  auto mw = newStructuredOutputMiddleware(format::jsonformat::FormatHook, format::jsonformat::UnmarshalHook);
  auto stale = at::TextUpdate("garbage");
  stale->MessageID = "m1";
  // Both texts have the ID m1, so only the reset flag separates them. Without it, "garbage" would
  // stay in front of the object and decoding would fail.
  auto fresh = at::TextUpdate(R"({"node_id":"n2"})");
  fresh->MessageID = "m1";
  fresh->resetStructuredOutput = true;
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{stale, at::Step(nullptr), fresh}});
  std::optional<Error> err;
  auto out = Pull(mw->Run(model->Run(), {}, {}, {WithStructuredOutput(target)}), &err);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(out.size(), 2u);  // the empty pair is not passed on
  EXPECT_EQ(ans.NodeID, "n2");

  // The answer is complete and could be decoded, but the error after it must win, so the target
  // keeps "n2" from the run before.
  auto failing = std::make_shared<at::ScriptedModel>(
      std::vector<at::Answer>{{at::TextUpdate(R"({"node_id":"n3"})"), at::Step(nullptr, Error("cut"))}});
  std::optional<Error> err2;
  Pull(mw->Run(failing->Run(), {}, {}, {WithStructuredOutput(target)}), &err2);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->message(), "cut");
  EXPECT_EQ(ans.NodeID, "n2");
}

TEST(AgentMessageInjection, NewPassSignalsAResetToStructuredOutput) {
  // The reset has two carriers: the first update of the second pass, or a bare update when that
  // pass sends nothing.
  for (bool secondAnswers : {true, false}) {
    auto inj = MessageInjector::Make();
    Session s = Session::Make();
    int calls = 0;
    RunFunc next = [&](const Context&, const Messages&, const Options&) -> ResponseStream {
      int n = ++calls;
      return [&, n](const Yield& y) {
        if (n == 1) {
          (void)inj->Inject(s, {message::NewText(message::RoleUser, "more")});
          y(at::TextUpdate("{}"), std::nullopt);
        } else if (secondAnswers) {
          y(at::TextUpdate("{\"a\":1}"), std::nullopt);
        }
      };
    };
    Answer target;
    auto out = Pull(inj->RunStep()->Run(
        next, {}, {},
        {Stream(true), WithSession(s), WithStructuredOutput(std::any(format::jsonformat::TargetFor(&target)))}));
    // Two updates either way: the first pass's text, then either the second text or the bare
    // reset.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0]->resetStructuredOutput);
    EXPECT_TRUE(out[1]->resetStructuredOutput);
    // Empty contents identify the bare update, which is expected just when the second pass was
    // silent.
    EXPECT_EQ(out[1]->Contents.empty(), !secondAnswers);
  }
}

}  // namespace
}  // namespace agent
