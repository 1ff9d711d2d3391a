/*
 * Drives history and context providers directly and through agents that run on a scripted model.
 * The direct tests call Invoking and then Invoked, in the order of a turn, and look at the list to
 * send, at what reaches Store and at the session's state. The agent tests stream a turn, stop or
 * cancel it from the update callback, and check what the session or a recording history received.
 */
#include "agent/history_provider.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/continuation.h"
#include "agent/testing/testing.h"

namespace agent {
namespace {

using message::NewText;
using message::RoleAssistant;
using message::RoleUser;
using testing::Answer;
using testing::ScriptedModel;
using testing::Step;
using testing::TextUpdate;

// Joins the texts with commas and shows a null entry as <nil>, so one comparison covers order,
// content and gaps.
std::string Texts(const Messages& ms) {
  std::string out;
  for (const auto& m : ms) out += (out.empty() ? "" : ",") + (m ? m->String() : "<nil>");
  return out;
}

TEST(AgentHistory, InvokingStampsHistoryAndStoreSkipsIt) {
  auto stored_h1 = NewText(RoleUser, "h1");
  Messages stored;
  int stores = 0;
  HistoryProviderConfig c;
  c.SourceID = "db";
  // The null entry after h1 shows that a list with gaps passes through without being shortened or
  // dereferenced.
  c.Provide = [&](const Context&, const InvokingContext&) -> Result<Messages> { return Messages{stored_h1, nullptr}; };
  c.Store = [&](const Context&, const InvokedContext& ic) -> Result<void> {
    ++stores;
    stored = ic.RequestMessages;
    stored.insert(stored.end(), ic.ResponseMessages.begin(), ic.ResponseMessages.end());
    return {};
  };
  auto p = NewHistoryProvider(c);
  auto u1 = NewText(RoleUser, "u1");
  auto out = p->Invoking(Context(), InvokingContext{{u1}, {}});
  ASSERT_TRUE(out);
  EXPECT_EQ(Texts(*out), "h1,<nil>,u1");
  EXPECT_EQ((*out)[0]->Source.String(), "history-provider:db");
  EXPECT_TRUE(stored_h1->Source.Type.empty());  // the provider's own record keeps its source
  // The caller's own message is passed on as the same object, since the stamp is for the history
  // alone.
  EXPECT_EQ((*out)[2].get(), u1.get());

  ASSERT_TRUE(p->Invoked(Context(), InvokedContext{*out, {NewText(RoleAssistant, "a1")}, {}, std::nullopt}));
  // With no request filter set, h1 is dropped because Invoking stamped it as history; otherwise
  // each turn would store the old messages again. The null entry and u1 carry no such stamp and
  // stay, followed by the response.
  EXPECT_EQ(Texts(stored), "<nil>,u1,a1");
  ASSERT_TRUE(p->Invoked(Context(), InvokedContext{*out, {}, {}, Error("failed")}));
  EXPECT_EQ(stores, 1);  // a failed turn is never stored
  EXPECT_THROW(NewHistoryProvider({}), std::logic_error);
}

TEST(AgentHistory, InMemoryInitializerRunsOncePerSession) {
  int inits = 0;
  InMemoryHistoryProviderConfig c;
  c.StateInitializer = [&](const Session&) {
    ++inits;
    return Messages{NewText(RoleUser, "seed1"), NewText(RoleUser, "seed2")};
  };
  auto p = NewInMemoryHistoryProvider(c);
  Session s = Session::Make();
  Options opts{WithSession(s)};
  auto first = p->Invoking(Context(), InvokingContext{{NewText(RoleUser, "q")}, opts});
  ASSERT_TRUE(first);
  EXPECT_EQ(Texts(*first), "seed1,seed2,q");
  // The first call left the seeded list in the session, so this one reads it there and does not
  // call the initializer.
  ASSERT_TRUE(p->Invoking(Context(), InvokingContext{{}, opts}));
  EXPECT_EQ(inits, 1);

  auto plain = NewInMemoryHistoryProvider({});
  Session empty = Session::Make();
  ASSERT_TRUE(plain->Invoking(Context(), InvokingContext{{}, {WithSession(empty)}}));
  // Without an initializer the first call still writes a list, an empty one, which differs from
  // the {} of a state that holds no list.
  EXPECT_EQ(*empty.MarshalJSON(), R"({"State":{"in-memory":{"messages":[]}},"ServiceID":""})");
}

TEST(AgentHistory, PerCallPersistenceMarksLocalHistory) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}, Step{TextUpdate("b")}}});
  Config cfg;
  cfg.RequirePerServiceCallHistoryPersistence = true;
  auto a = New(model->Provider(), cfg);
  Session s = Session::Make();
  std::vector<std::string> ids;
  a->RunText(Context(), "hi",
             {WithSession(s), Stream(true)})([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
    EXPECT_FALSE(e);
    ids.push_back(u->ConversationID.value_or("<none>"));
    return true;
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"_agent_local_chat_history", "_agent_local_chat_history"}));
  EXPECT_EQ(s.ServiceID(), "_agent_local_chat_history");
  // The config sets no history provider, yet the messages turn up under the default key, put there
  // by the agent's in-memory history.
  auto stored = InMemoryHistory(s);
  ASSERT_TRUE(stored);
  // The updates a and b are stored as one joined response message after the request.
  EXPECT_EQ(Texts(*stored), "hi,ab");

  // A service that reports its own conversation id keeps it.
  auto own = TextUpdate("c");
  own->ConversationID = "svc-1";
  auto model2 = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{own}}});
  auto b = New(model2->Provider(), cfg);
  Session s2 = Session::Make();
  ASSERT_TRUE(Collect(b->RunText(Context(), "hi", {WithSession(s2), Stream(true)})));
  EXPECT_EQ(s2.ServiceID(), "svc-1");
}

TEST(AgentHistory, PerCallStopStillTellsTheProviders) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}, Step{TextUpdate("b")}}});
  auto history = std::make_shared<testing::RecordingHistory>();
  Config cfg;
  cfg.RequirePerServiceCallHistoryPersistence = true;
  cfg.HistoryProvider = history;
  auto a = New(model->Provider(), cfg);
  // Returning false at the first update ends the stream early; the history is still told once,
  // with the request and no response messages.
  a->RunText(Context(), "hi",
             {Stream(true)})([](const ResponseUpdatePtr&, const std::optional<Error>&) { return false; });
  ASSERT_EQ(history->told.size(), 1u);
  EXPECT_EQ(Texts(history->told[0].RequestMessages), "hi");
  EXPECT_TRUE(history->told[0].ResponseMessages.empty());

  // A turn cancelled while it streams: the providers are told on a context that keeps the
  // turn's values but is no longer cancelled, so what they store is not cut short.
  auto model2 = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}, Step{TextUpdate("b")}}});
  auto history2 = std::make_shared<testing::RecordingHistory>();
  cfg.HistoryProvider = history2;
  auto b = New(model2->Provider(), cfg);
  auto [turn, cancel] = corvanta::with_cancel(corvanta::with_value(Context(), "session", std::string("s-1")));
  b->RunText(turn, "hi", {Stream(true)})([&](const ResponseUpdatePtr&, const std::optional<Error>&) {
    cancel();
    return false;
  });
  ASSERT_EQ(history2->toldOn.size(), 1u);
  EXPECT_TRUE(turn.done());
  EXPECT_FALSE(history2->toldOn[0].done());
  ASSERT_NE(history2->toldOn[0].value_as<std::string>("session"), nullptr);
  EXPECT_EQ(*history2->toldOn[0].value_as<std::string>("session"), "s-1");
}

TEST(AgentHistory, ContinuationTokens) {
  // Having no token is not an error: the empty string parses.
  EXPECT_TRUE(detail::parseContinuationToken(""));
  auto ok = detail::parseContinuationToken(R"({"type":"agentContinuationToken","innerToken":"x"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->InnerToken, "x");
  // An empty inner token, a foreign type and text that is not JSON all give the same message.
  for (const char* bad : {R"({"type":"agentContinuationToken","innerToken":""})",
                          R"({"type":"other","innerToken":"x"})", "provider-token"})
    EXPECT_EQ(detail::parseContinuationToken(bad).error().message(),
              "continuation token is not a valid agent continuation token")
        << bad;
  EXPECT_EQ(*detail::wrapContinuationToken("x", {}, {}), R"({"type":"agentContinuationToken","innerToken":"x"})");
  // With no inner token there is nothing to wrap, so the messages are dropped and the result is
  // empty.
  EXPECT_EQ(*detail::wrapContinuationToken("", {NewText(RoleUser, "m")}, {}), "");

  // A streamed background turn: the token of the second update holds the input and two updates.
  auto second = TextUpdate("b");
  second->ContinuationToken = "inner-2";
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}, Step{second}}});
  auto a = New(model->Provider(), {});
  Session s = Session::Make();
  std::string token;
  a->RunText(Context(), "hi", {WithSession(s), Stream(true), AllowBackgroundResponses(true)})(
      [&](const ResponseUpdatePtr& u, const std::optional<Error>&) {
        if (u && !u->ContinuationToken.empty()) token = u->ContinuationToken;
        return true;
      });
  auto parsed = detail::parseContinuationToken(token);
  ASSERT_TRUE(parsed) << token;
  EXPECT_EQ(parsed->InnerToken, "inner-2");
  EXPECT_EQ(Texts(parsed->InputMessages), "hi");
  EXPECT_EQ(parsed->ResponseUpdates.size(), 2u);

  // The token already carries the input, so new text beside it is refused; the next call sends no
  // messages and succeeds.
  auto resumed = Collect(a->RunText(Context(), "more", {WithSession(s), WithContinuationToken(token)}));
  EXPECT_EQ(resumed.error().message(),
            "messages are not allowed when continuing a background response using a continuation token");
  ASSERT_TRUE(Collect(a->Run(Context(), {}, {WithSession(s), WithContinuationToken(token)})));
  // The model receives its own bare token, not the wrapper the agent gave to the caller.
  EXPECT_EQ(GetOption<std::string>(model->Requests().back().options, WithContinuationToken).first, "inner-2");
}

TEST(AgentHistory, ContextProviderIsNotToldAboutFailures) {
  int stores = 0;
  ContextProviderConfig c;
  c.SourceID = "ctx";
  c.Store = [&](const Context&, const InvokedContext&) -> Result<void> {
    ++stores;
    return {};
  };
  auto p = NewContextProvider(c);
  // The error in the last field marks the turn as failed, so Store is skipped.
  ASSERT_TRUE(p->Invoked(Context(), InvokedContext{{}, {}, {}, Error("x")}));
  EXPECT_EQ(stores, 0);
  // No Provide is configured, so the message and the option come back with nothing added.
  auto same = p->Invoking(Context(), InvokingContext{{NewText(RoleUser, "m")}, {Stream(true)}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Messages.size(), 1u);
  EXPECT_EQ(same->Options.size(), 1u);
}

}  // namespace
}  // namespace agent
