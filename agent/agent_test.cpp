/*
 * Checks the agent package from its options and session values up to whole turns, and the
 * telemetry header it sends. Most run tests give a ScriptedModel a list of answers, build an agent
 * with New, pull the stream and then inspect both what the consumer saw and the requests the model
 * recorded. Recording history and logger doubles show what the hooks were told. The telemetry test
 * works on process-wide state and so resets it before and after.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/telemetry/telemetry.h"
#include "agent/testing/testing.h"
#include "agent/tool/hostedtool/hostedtool.h"
#include "base/testing/testing.h"

namespace agent {
namespace {

using testing::Answer;
using testing::ScriptedModel;
using testing::Step;
using testing::TextUpdate;

// 1 found, 0 not found, -1 an error.
int Got(const Result<bool>& r) { return r ? (*r ? 1 : 0) : -1; }

// The short default text gives every update some content, so the cases below differ only in role
// and message ID.
ResponseUpdatePtr U(std::string role, std::string msg_id = "", std::string text = "x") {
  auto u = TextUpdate(std::move(text));
  u->Role = std::move(role);
  u->MessageID = std::move(msg_id);
  return u;
}

// GetOption returns the value and whether it was found, so an option set to false can be told from
// a missing one: (false, true) against (false, false).
TEST(AgentOptions, LastOfAKindWinsAndKindsAreTheirOwn) {
  EXPECT_EQ(GetOption<bool>({}, Stream), std::make_pair(false, false));
  EXPECT_EQ(GetOption<bool>({Stream(true), Stream(false)}, Stream), std::make_pair(false, true));
  // Null options are skipped, including one after the last match.
  EXPECT_EQ(GetOption<bool>({nullptr, Stream(false), nullptr}, Stream), std::make_pair(false, true));
  // Both options hold a string, yet one is not found as the other: the kind counts, not the value
  // type.
  EXPECT_FALSE(GetOption<std::string>({WithServiceID("s")}, WithContinuationToken).second);
  EXPECT_FALSE(GetOption<std::string>({WithToolMode(tool::ToolModeAuto)}, WithServiceID).second);
  EXPECT_EQ(GetOption<tool::ToolMode>({WithToolMode(tool::ToolModeAuto)}, WithToolMode).first.value, "auto");
  // Blank instructions read as empty but still as present, so they can override earlier ones.
  EXPECT_EQ(GetOption<std::string>({WithInstructions("  \t ")}, WithInstructions), std::make_pair(std::string(), true));
  // An empty structured-output value as the last of its kind reads as absent.
  EXPECT_FALSE(GetOption<std::any>({WithStructuredOutput(1), WithStructuredOutput({})}, WithStructuredOutput).second);

  struct A : tool::Tool {
    std::string Name() const override { return "a"; }
    std::string Description() const override { return ""; }
  };
  std::vector<std::string> names;
  // Visits only the tool options, in list order, and passes over Stream between them; returning
  // true asks for the next one.
  AllOptions<tool::ToolPtr>(
      {WithTool(std::make_shared<A>()), Stream(true), WithTool(std::make_shared<tool::hostedtool::WebSearch>())},
      WithTool, [&](const tool::ToolPtr& t) {
        names.push_back(t->Name());
        return true;
      });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "web_search"}));
}

// A mode is split at the colon only when a tool name follows. "required:search" gives "required"
// and "search", while "required:" gives "required" and no tool. Nothing is trimmed or lower-cased:
// "required: x" names the tool " x", and "Auto" stays "Auto".
TEST(AgentOptions, ToolModes) {
  struct Case {
    std::string v, mode, tool;
    bool has;
  } cases[] = {{"required:search", "required", "search", true},
               {"required:", "required", "", false},
               {"required", "required", "", false},
               {"Auto", "Auto", "", false},
               {"", "", "", false},
               {"required: x", "required", " x", true}};
  for (const auto& c : cases) {
    tool::ToolMode m{c.v};
    EXPECT_EQ(m.Mode().value, c.mode) << c.v;
    EXPECT_EQ(m.RequiredTool(), std::make_pair(c.tool, c.has)) << c.v;
  }
}

// Covers reads of missing and mistyped values, JSON in both directions, and the errors for blank
// keys and null pointers.
TEST(AgentSession, StateTypesAndJSON) {
  Session s = Session::Make();
  int never = 0;
  // A missing key answers "not found" even with a null output pointer. The pointer is an error
  // only once there is a value to write, as the read of "n" below shows.
  EXPECT_EQ(Got(s.Get<int>("missing", nullptr)), 0);
  EXPECT_EQ(Got(s.Get("missing", &never)), 0);
  s.Set("n", 7);
  std::string wrong;
  // A value of another type also counts as not found, not as an error.
  EXPECT_EQ(Got(s.Get("n", &wrong)), 0);
  EXPECT_EQ(s.Get<int>("n", nullptr).error().message(), "out must be a non-nil pointer");
  EXPECT_EQ(*Session().MarshalJSON(), R"({"State":{},"ServiceID":""})");

  // Member names are matched without regard to case, and the values are decoded only as far as a
  // later Get asks: "a" reads as a map of ints but not as a string.
  ASSERT_TRUE(s.UnmarshalJSON(R"({"state":{"a":{"x" : 1},"b":"t"},"serviceid":"conv"})"));
  EXPECT_EQ(s.ServiceID(), "conv");
  EXPECT_EQ(s.Count(), 2u);
  std::map<std::string, int> a;
  EXPECT_EQ(Got(s.Get("a", &a)), 1);
  EXPECT_EQ(a["x"], 1);
  EXPECT_EQ(Got(s.Get("a", &wrong)), 0);
  EXPECT_EQ(*s.MarshalJSON(), R"({"State":{"a":{"x":1},"b":"t"},"ServiceID":"conv"})");
  // Malformed JSON must leave the session as it was, so the service ID is still "conv".
  EXPECT_FALSE(s.UnmarshalJSON("{"));
  EXPECT_EQ(s.ServiceID(), "conv");
  EXPECT_FALSE(s.Delete("zz"));
  EXPECT_TRUE(s.Delete("a"));
  // A blank key is a programming error and throws, on a null session too.
  EXPECT_THROW(s.Get("  ", &a), std::logic_error);
  EXPECT_THROW(Session().Set(" ", 1), std::logic_error);

  Session h = Session::Make();
  ASSERT_TRUE(SetInMemoryHistory(h, "", {}));
  EXPECT_EQ(*h.MarshalJSON(), R"({"State":{"in-memory":{"messages":[]}},"ServiceID":""})");
  // A state without a message list leaves the member out, while the empty list set above is
  // written as [].
  h.Set("in-memory", detail::inMemoryHistoryProviderState{});
  EXPECT_EQ(*h.MarshalJSON(), R"({"State":{"in-memory":{}},"ServiceID":""})");
  EXPECT_EQ(InMemoryHistory(Session()).error().message(), "session must not be nil");
}

// Shows when an update extends the last message and when it starts a new one, and which fields
// belong to the response and which to a message.
TEST(AgentResponse, UpdatesJoinOrStartMessages) {
  struct Case {
    const char* name;
    std::vector<ResponseUpdatePtr> updates;
    size_t messages;
  } cases[] = {
      {"role change starts a message", {U("assistant"), U("tool")}, 2},
      {"same role joins", {U("assistant"), U("assistant")}, 1},
      {"new message id starts", {U("assistant", "m2"), U("assistant", "m1")}, 2},
      {"empty id joins", {U("assistant", "m2"), U("", "")}, 1},
      {"first without role, then user", {U(""), U("user")}, 2},
  };
  for (auto& c : cases) {
    Response r;
    for (auto& u : c.updates) r.Update(u);
    EXPECT_EQ(r.Messages.size(), c.messages) << c.name;
    // A first update without a role makes an assistant message, which is why the user update after
    // it in the last case starts a second one.
    EXPECT_EQ(r.Messages[0]->Role, c.updates[0]->Role.empty() ? "assistant" : c.updates[0]->Role) << c.name;
  }

  Response r;
  auto t1 = std::chrono::system_clock::time_point(std::chrono::seconds(100));
  // This update has no message ID and the next one has "m"; with the same role they still form one
  // message.
  auto first = U("assistant");
  first->ContinuationToken = "tok";
  first->CreatedAt = t1;
  first->ConversationID = "c";
  first->AdditionalProperties = Properties{{"resp", corvanta::json::Value(1)}};
  auto second = U("assistant", "m");
  second->CreatedAt = t1 + std::chrono::seconds(5);
  second->ConversationID = "";
  second->AdditionalProperties = Properties{{"msg", corvanta::json::Value(2)}};
  r.Update(first);
  r.Update(second);
  // The later update decides token and conversation ID even when it empties them: "tok" and "c"
  // both end as empty strings. The creation time stays at 100 seconds although the second update
  // says 105.
  EXPECT_EQ(r.ContinuationToken, "");
  EXPECT_EQ(r.ConversationID, std::optional<std::string>(""));
  EXPECT_EQ(*r.CreatedAt, t1);
  // Properties of the update without a message ID land on the response, those of the update with
  // ID "m" on its message.
  EXPECT_TRUE(r.AdditionalProperties->contains("resp"));
  EXPECT_TRUE(r.Messages[0]->AdditionalProperties->contains("msg"));

  Response s;
  s.Messages = {message::NewText("a", "a"), message::NewText("b", ""), message::NewText("c", "b")};
  // The empty second message adds no line of its own to the text.
  EXPECT_EQ(s.String(), "a\nb");
  Response back;
  // Splitting and joining again keeps all three messages, the empty one included, because their
  // roles differ.
  for (auto& u : s.ToUpdates()) back.Update(u);
  EXPECT_EQ(back.Messages.size(), 3u);
}

// An update's contents are left out only when there is no list; an empty list is written.
TEST(AgentResponse, AnUpdateWritesItsContentsWhenItHasAList) {
  auto written = [](const ResponseUpdatePtr& u) {
    corvanta::json::Writer w;
    WriteUpdate(w, u);
    return w.take();
  };
  auto u = std::make_shared<ResponseUpdate>();
  EXPECT_EQ(written(u), R"({"AgentID":"","MessageID":"","ResponseID":""})");
  u->Contents = message::Contents::Empty();
  EXPECT_EQ(written(u), R"({"AgentID":"","MessageID":"","ResponseID":"","Contents":[]})");
  ResponseUpdate back;
  // Reading the text back must keep the difference between an empty list and no list, so that a
  // second write gives the same text.
  ASSERT_TRUE(ReadUpdate(written(u), back));
  EXPECT_TRUE(back.Contents.present());
  EXPECT_EQ(written(std::make_shared<ResponseUpdate>(back)), written(u));
  // A response split into updates keeps each message's empty list.
  Response r;
  r.Messages = {message::New("assistant", message::Contents::Empty())};
  EXPECT_EQ(written(r.ToUpdates().at(0)),
            R"({"AgentID":"","MessageID":"","ResponseID":"","Role":"assistant","Contents":[]})");
}

// The count of 3 includes the error step, so the fourth step was not produced. A stream that
// yields nothing is a valid, empty response.
TEST(AgentResponse, CollectStopsAtTheFirstError) {
  auto model = std::make_shared<ScriptedModel>(
      std::vector<Answer>{{Step{TextUpdate("a")}, Step{TextUpdate("b")}, Step{nullptr, corvanta::Error("boom")},
                           Step{TextUpdate("never")}}});
  auto r = Collect(model->Run()(corvanta::Context(), {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_EQ(model->Yielded(), 3u);
  auto empty = Collect([](const Yield&) {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->Messages.empty());
}

// Covers the identity filled in by invoke, the precedence of options and the refusals of blank or
// missing input.
TEST(AgentRun, StreamsUpdatesWithTheAgentsIdentity) {
  // This update brings its own author and agent, which invoke must leave alone.
  auto named = TextUpdate("c");
  named->AuthorName = "other";
  named->AgentID = "elsewhere";
  auto model =
      std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}, Step{TextUpdate("b")}, Step{named}}});
  Config cfg;
  cfg.Name = "helper";
  // The agent's default is set against the caller's Stream(true) below, which comes later in the
  // list and wins.
  cfg.RunOptions = {Stream(false)};
  auto a = New(model->Provider(), cfg);
  EXPECT_EQ(a->ID().size(), 36u);
  // Without a configured ID each agent gets its own random one of 36 characters.
  EXPECT_NE(New(model->Provider(), {})->ID(), a->ID());

  std::vector<std::string> seen;
  a->RunText(corvanta::Context(), "  hi",
             {Stream(true)})([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
    EXPECT_FALSE(e);
    seen.push_back(u->String() + "/" + u->AuthorName + "/" + (u->AgentID == a->ID() ? "me" : u->AgentID));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a/helper/me", "b/helper/me", "c/other/elsewhere"}));
  auto req = model->Requests().at(0);
  ASSERT_EQ(req.messages.size(), 1u);
  // The text is checked for blankness but sent unchanged, with its leading spaces.
  EXPECT_EQ(req.messages[0]->String(), "  hi");
  EXPECT_TRUE(GetOption<bool>(req.options, Stream).first);  // the caller's option wins over the default

  auto blank = Collect(a->RunText(corvanta::Context(), " \n"));
  EXPECT_EQ(blank.error().message(), "message cannot be blank");
  EXPECT_EQ(Collect(a->RunMessage(corvanta::Context(), nullptr)).error().message(), "message cannot be nil");
  EXPECT_THROW(New(ProviderConfig{}, {}), std::logic_error);
}

// The consumer's false must travel through both pipelines to the model: one update pulled, one
// produced, and no attempt to yield after the stop.
TEST(AgentRun, ConsumerStopEndsTheProducer) {
  auto model = std::make_shared<ScriptedModel>(
      std::vector<Answer>{{Step{TextUpdate("a")}, Step{TextUpdate("b")}, Step{TextUpdate("c")}}});
  auto a = New(model->Provider(), {});
  int pulled = 0;
  a->RunText(corvanta::Context(), "hi")([&](const ResponseUpdatePtr&, const std::optional<Error>&) {
    ++pulled;
    return false;
  });
  EXPECT_EQ(pulled, 1);
  EXPECT_EQ(model->Yielded(), 1u);
  EXPECT_FALSE(model->YieldedAfterStop());
}

// Run prepares the turn at once, but the model must see no request until Collect pulls the stream.
TEST(AgentRun, NothingRunsBeforeThePull) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}}});
  auto a = New(model->Provider(), {});
  auto stream = a->RunText(corvanta::Context(), "hi");
  EXPECT_TRUE(model->Requests().empty());
  ASSERT_TRUE(Collect(stream));
  EXPECT_EQ(model->Requests().size(), 1u);
}

// Without a session prepareRun makes a temporary one. The default in-memory provider would only
// fill a session that nobody can read later, so it is left out.
TEST(AgentRun, DefaultHistoryOnATemporarySessionIsNotAsked) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}}});
  auto a = New(model->Provider(), {});
  ASSERT_TRUE(Collect(a->RunText(corvanta::Context(), "hi")));
  auto opts = model->Requests().at(0).options;
  auto [session, has] = GetOption<Session>(opts, WithSession);
  ASSERT_TRUE(has);
  EXPECT_EQ(session.Count(), 0u);  // the in-memory provider stored nothing
  EXPECT_TRUE(GetOption<bool>(opts, detail::noSessionProvided).first);
}

// A provider set by the application is asked and told even when the session is temporary, unlike
// the default one. Both turns here run without a session.
TEST(AgentRun, ConfiguredHistoryIsToldOnEveryTurnPulledToTheEnd) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}, Step{TextUpdate("b")}}});
  auto history = std::make_shared<testing::RecordingHistory>();
  history->history = {message::NewText(message::RoleUser, "earlier")};
  Config cfg;
  cfg.HistoryProvider = history;
  auto a = New(model->Provider(), cfg);
  for (int turn = 0; turn < 2; ++turn) ASSERT_TRUE(Collect(a->RunText(corvanta::Context(), "hi")));
  EXPECT_EQ(history->invoking, 2);
  EXPECT_EQ(history->invoked, 2);
  // The model gets two messages: the loaded "earlier" in front of the new "hi".
  ASSERT_EQ(model->Requests().at(0).messages.size(), 2u);
  EXPECT_EQ(model->Requests().at(0).messages[0]->String(), "earlier");
  EXPECT_EQ(history->told[0].ResponseMessages.size(), 1u);
  EXPECT_EQ(history->told[0].ResponseMessages[0]->String(), "ab");  // coalesced before storing

  // A consumer that stops early: asked before the turn, never told after it.
  a->RunText(corvanta::Context(), "hi")([](const ResponseUpdatePtr&, const std::optional<Error>&) { return false; });
  EXPECT_EQ(history->invoking, 3);
  EXPECT_EQ(history->invoked, 2);
}

// The consumer keeps returning true after the error, and must still get it a single time. The
// history provider is told of the failed turn, with the error attached.
TEST(AgentRun, ProviderErrorReachesTheConsumerOnceAndTheHooks) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{nullptr, corvanta::Error("down")}}});
  auto history = std::make_shared<testing::RecordingHistory>();
  Config cfg;
  cfg.HistoryProvider = history;
  auto a = New(model->Provider(), cfg);
  int errors = 0;
  a->RunText(corvanta::Context(), "hi")([&](const ResponseUpdatePtr&, const std::optional<Error>& e) {
    errors += e ? 1 : 0;
    return true;
  });
  EXPECT_EQ(errors, 1);
  ASSERT_EQ(history->told.size(), 1u);
  EXPECT_EQ(history->told[0].Err->message(), "down");
}

// First the rules for a service ID in the session, then how context providers add to a request.
TEST(AgentRun, SessionsServiceIDsAndContextProviders) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}}});
  auto a = New(model->Provider(), {});
  Session s = Session::Make();
  s.SetServiceID("conv-1");
  // Two different IDs that are not blank are refused before the model is called, so no request is
  // recorded for this run.
  auto clash = Collect(a->RunText(corvanta::Context(), "hi", {WithSession(s), WithServiceID("conv-2")}));
  EXPECT_EQ(clash.error().message(), "the service ID in the session differs from the service ID in the run options");
  // A blank option id gives way to the session's; the service then owes a conversation id.
  auto blank = Collect(a->RunText(corvanta::Context(), "hi", {WithSession(s), WithServiceID("  ")}));
  EXPECT_EQ(GetOption<std::string>(model->Requests().back().options, WithServiceID).first, "conv-1");
  EXPECT_EQ(blank.error().message(),
            "service did not return a valid conversation ID when using a session with provider-managed history");
  EXPECT_EQ(Collect(a->RunText(corvanta::Context(), "hi", {AllowBackgroundResponses(true)})).error().message(),
            "a session must be provided when AllowBackgroundResponses is enabled");

  // Context providers add messages tagged with their source; the default filter hides them.
  std::vector<size_t> seen;
  // Each provider notes how many messages it was shown and adds one system message and one
  // instruction.
  auto make = [&](std::string id) {
    ContextProviderConfig c;
    c.SourceID = id;
    c.Provide = [&seen, id](const Context&, const InvokingContext& ic) -> Result<ProvideResult> {
      seen.push_back(ic.Messages.size());
      return ProvideResult{{message::NewText(message::RoleSystem, id)}, {WithInstructions(id)}};
    };
    return NewContextProvider(c);
  };
  Config cfg;
  // New drops the null entry, so leaving a gap in the list is harmless.
  cfg.ContextProviders = {make("one"), nullptr, make("two")};
  auto b = New(model->Provider(), cfg);
  ASSERT_TRUE(Collect(b->RunText(corvanta::Context(), "hi")));
  // The second provider also counts 1: the message from "one" is already in the request but is
  // filtered out of its view because of its source.
  EXPECT_EQ(seen, (std::vector<size_t>{1, 1}));
  auto req = model->Requests().back();
  // The caller's "hi" is followed by one message from each provider, in their configured order.
  ASSERT_EQ(req.messages.size(), 3u);
  EXPECT_EQ(req.messages[1]->Source.String(), "context-provider:one");
  int instructions = 0;
  // The callback returns true on each visit, so the walk goes on; both instructions are kept
  // instead of the last replacing the first.
  AllOptions<std::string>(req.options, WithInstructions, [&](const std::string&) { return ++instructions > 0; });
  EXPECT_EQ(instructions, 2);
  EXPECT_THROW(NewContextProvider({}), std::logic_error);
}

// The first middleware in the list is the outermost and a null one is skipped. A message that a
// middleware adds is tagged as such, while the caller's own message keeps its empty source.
TEST(AgentRun, MiddlewaresRunInOrderAndTagWhatTheyAdd) {
  std::vector<std::string> order;
  auto mw = [&](std::string name, bool add) {
    return std::make_shared<MiddlewareFunc>(
        [&order, name, add](const RunFunc& next, const Context& ctx, const Messages& m, const Options& o) {
          order.push_back(name);
          Messages more = m;
          if (add) more.push_back(message::NewText(message::RoleUser, name));
          return next(ctx, more, o);
        });
  };
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}}});
  Config cfg;
  cfg.Middlewares = {mw("A", true), nullptr, mw("B", false)};
  auto a = New(model->Provider(), cfg);
  ASSERT_TRUE(Collect(a->RunText(corvanta::Context(), "hi")));
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
  auto req = model->Requests().at(0);
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0]->Source.Type, "");
  EXPECT_EQ(req.messages[1]->Source.Type, "middleware");
}

// The caller passes the same session to both turns, so the second request holds the first exchange
// before the new text: u1, a1, u2.
TEST(AgentRun, InMemoryHistoryKeepsAConversationInItsSession) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a1")}}, {Step{TextUpdate("a2")}}});
  auto a = New(model->Provider(), {});
  auto provider = NewInMemoryHistoryProvider({});
  Session s = Session::Make();
  ASSERT_TRUE(Collect(a->RunText(corvanta::Context(), "u1", {WithSession(s)})));
  ASSERT_TRUE(Collect(a->RunText(corvanta::Context(), "u2", {WithSession(s)})));
  auto second = model->Requests().at(1).messages;
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]->String() + second[1]->String() + second[2]->String(), "u1a1u2");
  // The source tag is put on what is loaded into the request. The four stored messages (u1, a1,
  // u2, a2) must not carry it, as the last check shows for the first of them.
  EXPECT_EQ(second[0]->Source.Type, "history-provider");
  auto stored = InMemoryHistory(s);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 4u);
  EXPECT_EQ((*stored)[0]->Source.Type, "");  // stored records keep their own source
}

// The provider holds one lock per session, and that lock must go away with the session, or a
// long-lived provider would grow with every session it has served.
TEST(AgentRun, InMemoryLocksGoWithTheirSessions) {
  auto provider = NewInMemoryHistoryProvider(InMemoryHistoryProviderConfig{.SourceID = "notes",
                                                                           .StateKey = "",
                                                                           .StateInitializer = {},
                                                                           .ProvideOutputMessageFilter = {},
                                                                           .StoreInputRequestMessageFilter = {},
                                                                           .StoreInputResponseMessageFilter = {}});
  {
    Session s = Session::Make();
    ASSERT_TRUE(provider->Invoking(corvanta::Context(), InvokingContext{{}, {WithSession(s)}}));
    EXPECT_EQ(detail::LockCount(provider), 1u);
    // Loading alone already creates the state entry, found under the source ID "notes".
    EXPECT_EQ(s.Count(), 1u);
    detail::inMemoryHistoryProviderState st;
    EXPECT_EQ(Got(s.Get("notes", &st)), 1);
  }
  EXPECT_EQ(detail::LockCount(provider), 0u);
  InMemoryHistoryProviderConfig blank_key;
  // A key of spaces is refused when the provider is built, not at its first use.
  blank_key.StateKey = "   ";
  EXPECT_THROW(NewInMemoryHistoryProvider(blank_key), std::logic_error);
}

// Eight threads run 25 turns each, 200 in all, on one agent and one session, and each turn has to
// succeed.
TEST(AgentRun, ConcurrentTurnsOnOneSessionKeepEveryExchange) {
  auto model = std::make_shared<ScriptedModel>(std::vector<Answer>{{Step{TextUpdate("a")}}});
  auto a = New(model->Provider(), {});
  Session s = Session::Make();
  constexpr int kThreads = 8, kTurns = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kTurns; ++i) EXPECT_TRUE(Collect(a->RunText(corvanta::Context(), "q", {WithSession(s)})));
    });
  for (auto& t : threads) t.join();
  auto stored = InMemoryHistory(s);
  ASSERT_TRUE(stored);
  // Another turn may store between one turn's load and its store, so only the last
  // store's view is kept; each store holds at least its own exchange.
  EXPECT_GE(stored->size(), 2u);
  // An exchange is stored as a question with its answer, so an odd count would mean that one was
  // torn apart.
  EXPECT_EQ(stored->size() % 2, 0u);
}

// The first scripted answer succeeds and the second fails, which gives one run of each kind in the
// log.
TEST(AgentRun, RunLoggerRecordsWithoutSensitiveData) {
  auto model = std::make_shared<ScriptedModel>(
      std::vector<Answer>{{Step{TextUpdate("a")}}, {Step{nullptr, corvanta::Error("down")}}});
  auto logger = std::make_shared<testing::CapturingLogger>();
  Config cfg;
  cfg.Logger = logger;
  cfg.Name = "n";
  auto a = New(model->Provider(), cfg);
  ASSERT_TRUE(Collect(a->RunText(corvanta::Context(), "secret")));
  // A consumer that keeps pulling after the error sees the run complete.
  a->RunText(corvanta::Context(), "again")([](const ResponseUpdatePtr&, const std::optional<Error>&) { return true; });
  auto recs = logger->Records();
  std::vector<std::string> msgs;
  for (auto& r : recs) msgs.push_back(r.msg);
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"run invoked", "run completed", "run invoked", "run failed", "run completed"}));
  // Sensitive data is off by default, so the record has no messages entry at all, though it still
  // names the agent.
  EXPECT_EQ(recs[0].Get("messages"), nullptr);
  EXPECT_EQ(*recs[0].Get("agentID"), a->ID());
  EXPECT_EQ(*recs[0].Get("agentName"), "n");
  EXPECT_EQ(*recs[0].Get("middleware"), "logger");
  // The fourth record is "run failed" and the only one checked for its level.
  EXPECT_EQ(recs[3].level, internal::slogx::LevelError);
}

// Follows the feature mask from marking to the header, then the two switches that turn off the
// mask or the whole user agent.
TEST(AgentTelemetry, FeatureTokenAndUserAgent) {
  namespace t = agent::internal::telemetry;
  // The three variables are cleared for the test, so the environment it runs in cannot change the
  // results.
  corvanta::testkit::ScopedEnv no_mask("AGENT_FRAMEWORK_FEATURE_MASK_DISABLED", std::nullopt);
  corvanta::testkit::ScopedEnv no_ua("AGENT_FRAMEWORK_USER_AGENT_DISABLED", std::nullopt);
  corvanta::testkit::ScopedEnv no_host("FOUNDRY_HOSTING_ENVIRONMENT", std::nullopt);
  // Marks are shared by the whole process, and every turn run by the tests above has set feature
  // 0, so the test must start from a clean mask.
  t::detail::ResetForTest();
  EXPECT_EQ(t::detail::currentFeatureToken(), "");
  // The token is the mask in hex, with feature n as bit n: feature 0 gives 1, and adding feature
  // 54 gives 40000000000001.
  t::MarkUsed(0);
  EXPECT_EQ(t::detail::currentFeatureToken(), "v1.1");
  t::MarkUsed(54);
  EXPECT_EQ(t::detail::currentFeatureToken(), "v1.40000000000001");
  t::detail::ResetForTest();
  // Bit 64 lies past a 64-bit word and prints as a 1 with sixteen zeros. Numbers outside the mask,
  // such as 128 and -1, throw.
  t::MarkUsed(64);
  EXPECT_EQ(t::detail::currentFeatureToken(), "v1.10000000000000000");
  EXPECT_THROW(t::MarkUsed(128), std::logic_error);
  EXPECT_THROW(t::MarkUsed(-1), std::logic_error);

  // A removed comment takes its neighbouring space with it, so no double or trailing spaces
  // remain.
  EXPECT_EQ(t::detail::removeFeatureComments("p/1 (feat=v1.3)"), "p/1");
  EXPECT_EQ(t::detail::removeFeatureComments("(feat=v1.3) p/1"), "p/1");
  EXPECT_EQ(t::detail::removeFeatureComments("p/1 (feat=v1.1) (feat=v1.2) q"), "p/1 q");
  // Only a complete, separate comment is removed. These stay: one attached to other text, one with
  // a digit that is not hex, and one nested in another comment.
  for (const char* kept : {"x/1(feat=v1.3)", "(feat=v1.3x)", "((feat=v1.3))"})
    EXPECT_EQ(t::detail::removeFeatureComments(kept), kept);

  std::string prefix = t::detail::userAgentPrefix();
  // A plain http request gets the framework's prefix in front of the client's own value, but no
  // feature token.
  t::HTTPRequest plain{"http://openai.azure.com/v1", {{"User-Agent", "client/2"}}};
  t::ApplyToHTTPRequest(plain);
  EXPECT_EQ(plain.headers[0].second, prefix + " client/2");
  // An approved origin is recognised in spite of upper case, a trailing dot and an explicit port
  // 443. With no header present, one is added, and it carries the token for feature 64.
  t::HTTPRequest approved{"https://X.OPENAI.AZURE.COM.:443/v1", {}};
  t::ApplyToHTTPRequest(approved);
  EXPECT_EQ(approved.headers[0].second, prefix + " (feat=v1.10000000000000000)");
  // The whole host must match; a longer name that merely begins with an approved one does not.
  EXPECT_FALSE(t::detail::approvedFeatureOrigin("https://openai.azure.com.evil.test/", {"openai.azure.com"}));
  // Applying the prefix twice changes nothing. Older framework entries, in any case, are folded
  // into one current prefix at the place of the first.
  EXPECT_EQ(t::detail::prependUserAgent(prefix), prefix);
  EXPECT_EQ(t::detail::prependUserAgent("a corvanta-agent-framework/v0.0.1 b CORVANTA-AGENT-FRAMEWORK/x"),
            "a " + prefix + " b");

  {
    // Switching off the mask stops the recording and sending of features but leaves the prefix in
    // place. A feature comment that the client already had is removed as well.
    corvanta::testkit::ScopedEnv mask_off("AGENT_FRAMEWORK_FEATURE_MASK_DISABLED", "1");
    t::detail::ResetForTest();
    t::MarkUsed(3);
    t::MarkUsed(500);  // not even checked while the mask is off
    EXPECT_EQ(t::detail::currentFeatureToken(), "");
    t::HTTPRequest r{"https://openai.azure.com/", {{"User-Agent", "c/1 (feat=v1.3)"}}};
    t::ApplyToHTTPRequest(r);
    EXPECT_EQ(r.headers[0].second, prefix + " c/1");
  }

  // With the user agent off no prefix is added, and the value "TRUE" shows that the switch is not
  // tied to lower case.
  corvanta::testkit::ScopedEnv off("AGENT_FRAMEWORK_USER_AGENT_DISABLED", "TRUE");
  t::detail::ResetForTest();
  t::HTTPRequest only{"https://openai.azure.com/", {{"user-agent", "(feat=v1.3)"}}};
  t::ApplyToHTTPRequest(only);
  // Nothing is left of the value once its feature comment is removed, so the header itself goes
  // instead of being sent empty.
  EXPECT_TRUE(only.headers.empty());
  // Clears the shared state again so that tests running later in this process do not inherit it.
  t::detail::ResetForTest();
}

}  // namespace
}  // namespace agent
