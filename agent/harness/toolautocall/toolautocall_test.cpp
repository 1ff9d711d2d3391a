/*
 * Drives the tool-calling loop with scripted models and probe tools, and checks both what the
 * caller receives and what the model is sent next. Most tests build the middleware with New, bare
 * or inside an agent from MakeAgent, and flatten the resulting stream with Pull; two of them call
 * autocall::processFunctionCalls directly to look at a single batch. The model is either a
 * ScriptedModel, which holds one list of steps per answer, or a hand-written RunFunc that notes
 * what it was asked. Call objects are shared with the loop, which marks them once they are
 * answered, so a list used for a second batch has to be reset or built anew.
 */
#include "agent/harness/toolautocall/toolautocall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "agent/harness/toolautocall/autocall.h"
#include "agent/internal/toolmiddleware/toolmiddleware.h"
#include "agent/testing/testing.h"
#include "agent/tool/functool/functool.h"
#include "agent/tool/hostedtool/hostedtool.h"

namespace agent::harness::toolautocall {
namespace {

using corvanta::json::Value;
using message::FunctionCallContent;
using message::FunctionResultContent;
namespace at = agent::testing;

// Builds a new call object each time. The loop sets InformationalOnly on the calls it answers, so
// an object reused in a later answer would arrive already marked.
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

// A function tool whose body the test gives.
class Probe : public tool::FuncTool {
 public:
  using Fn = std::function<Result<std::any>(const Context&, std::string_view)>;
  Probe(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return name_; }
  Value Schema() const override { return Value::object({{"type", "object"}}); }
  Value ReturnSchema() const override { return {}; }
  Result<std::any> Call(const Context& ctx, std::string_view args) override {
    // Counted before the body runs, so that a call that fails or throws is counted too.
    ++calls;
    return fn_(ctx, args);
  }
  // Atomic so that the count stays right if calls of one batch overlap.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  Fn fn_;
};

// Input of the typed lookup tool. The json_fields overloads take a pointer only to select the type
// and never read it; this one ties NodeID to node_id, the key used in the scripted arguments.
struct NodeIn {
  std::string NodeID;
};
inline auto json_fields(const NodeIn*) {
  return corvanta::json::fields(corvanta::json::field(&NodeIn::NodeID, "node_id").desc("节点 id"));
}
struct NodeOut {
  std::string Title;
};
inline auto json_fields(const NodeOut*) {
  return corvanta::json::fields(corvanta::json::field(&NodeOut::Title, "title"));
}

// One yield of a stream, kept as it came: u may be null when e is set, so tests look at e first.
struct Pair {
  ResponseUpdatePtr u;
  std::optional<Error> e;
};

// Accepts every yield, errors included, so the producer is never asked to stop and the pairs keep
// their order. The stream is pushed through within the call to s, which means the list is complete
// on return.
std::vector<Pair> Pull(const ResponseStream& s, std::vector<std::string>* log = nullptr) {
  std::vector<Pair> out;
  s([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
    out.push_back({u, e});
    if (log && u) log->push_back("update:" + u->Role + ":" + u->String());
    return true;
  });
  return out;
}

std::shared_ptr<FunctionResultContent> ResultOf(const Messages& ms, const std::string& callID) {
  for (const auto& m : ms)
    if (m)
      for (const auto& c : m->Contents)
        if (auto r = std::dynamic_pointer_cast<FunctionResultContent>(c); r && r->CallID == callID) return r;
  return nullptr;
}

// Strings come back bare and other values as JSON: a string result has no quotes around it, while
// the number 0 gives "0".
std::string ResultText(const std::shared_ptr<FunctionResultContent>& r) {
  return r && r->Result ? (r->Result->is_string() ? r->Result->as_string() : r->Result->dump()) : "<none>";
}

// Overwrites NewID alone and keeps the other settings of c. With a constant id, the MessageID and
// ResponseID of a tool message can be compared.
Config Fixed(Config c = {}) {
  c.NewID = [] { return std::string("tool-msg"); };
  return c;
}

AgentPtr MakeAgent(const std::shared_ptr<at::ScriptedModel>& model, std::vector<tool::ToolPtr> tools,
                   Config cfg = Fixed(), std::vector<FunctionInvocationMiddleware> fmws = {}) {
  ProviderConfig p = model->Provider();
  // Assigned rather than appended, so the loop is the only middleware in the provider's list.
  // Function middlewares take another way in, through the agent's own config.
  p.Middlewares = {New(std::move(cfg))};
  agent::Config c;
  c.Tools = std::move(tools);
  c.FunctionMiddlewares = std::move(fmws);
  return agent::New(std::move(p), std::move(c));
}

TEST(ToolAutoCall, StreamsTextThenHeldCallThenResultThenAnswer) {
  auto lookup = tool::functool::MustNew<NodeIn, NodeOut>(
      {"lookup", "查节点", ""},
      [](const Context&, NodeIn in) -> Result<NodeOut> { return NodeOut{"title of " + in.NodeID}; });
  // Each inner list is one answer of the model. The first puts the call between two texts to show
  // the order of delivery; the second is used after the tool result has been sent back.
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{
      {at::TextUpdate("Let me look. "), CallUpdate("lookup", "c1", R"({"node_id":"n1"})"), at::TextUpdate("(waiting)")},
      {at::TextUpdate("It is n1.")},
  });
  auto a = MakeAgent(model, {lookup});
  std::vector<std::string> log;
  size_t requestsWhenFirstTextArrived = 0;
  auto pairs = Pull(a->RunText({}, "what is n1?", {Stream(true)}));
  for (const auto& p : pairs) {
    ASSERT_FALSE(p.e) << p.e->message();
    // Each update is reduced to its role and parts, so one comparison covers order, roles and how
    // the content was split.
    std::string kind = p.u->Role;
    for (const auto& c : p.u->Contents) {
      if (auto* t = dynamic_cast<message::TextContent*>(c.get())) kind += ":" + t->Text;
      if (dynamic_cast<FunctionCallContent*>(c.get())) kind += ":call";
      if (dynamic_cast<FunctionResultContent*>(c.get())) kind += ":result";
    }
    log.push_back(kind);
  }
  (void)requestsWhenFirstTextArrived;
  // The result follows "(waiting)" although the call came before it: tools run when the model's
  // answer is over, not as soon as a call appears.
  EXPECT_EQ(log, (std::vector<std::string>{"assistant:Let me look. ", "assistant:call", "assistant:(waiting)",
                                           "tool:result", "assistant:It is n1."}));
  // Index 3 is the tool result in the list above. Both of its ids come from NewID.
  EXPECT_EQ(pairs[3].u->MessageID, "tool-msg");
  EXPECT_EQ(pairs[3].u->ResponseID, "tool-msg");

  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Messages& second = reqs[1].messages;
  // At least the question, the assistant's answer and the tool message. The last two are checked
  // from the end, so messages in front of them do not matter.
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second.back()->Role, message::RoleTool);
  EXPECT_EQ(ResultText(ResultOf(second, "c1")), R"({"title":"title of n1"})");
  EXPECT_EQ(second[second.size() - 2]->Role, message::RoleAssistant);
  // The call was answered, so it is marked as a record only.
  auto call = std::dynamic_pointer_cast<FunctionCallContent>(pairs[1].u->Contents[0]);
  // Read from the update the caller received, so the mark shows on the streamed call as well.
  EXPECT_TRUE(call->InformationalOnly);
}

TEST(ToolAutoCall, TextReachesTheCallerBeforeTheModelAnswerEnds) {
  // The model checks, while answering, what the caller has already received.
  std::vector<std::string> seen;
  std::vector<std::string> atCallTime;
  RunFunc run = [&](const Context&, const Messages& ms, const Options&) -> ResponseStream {
    // The message count is copied now, since the list may be gone by the time the stream runs. It
    // also tells the rounds apart: the first request has one message, the second also has the call
    // and its result.
    return [&, n = ms.size()](const Yield& y) {
      if (n > 1) {
        y(at::TextUpdate("end"), std::nullopt);
        return;
      }
      // A yield that returns false means the reader wants no more, so the producer has to return.
      if (!y(at::TextUpdate("a"), std::nullopt)) return;
      atCallTime = seen;
      if (!y(CallUpdate("t", "c1"), std::nullopt)) return;
      // Text is delivered before its yield returns, so seen already held "a" one line earlier. The
      // call is held back instead: after its yield seen still has one entry, which gives
      // "after-call:1".
      atCallTime.push_back("after-call:" + std::to_string(seen.size()));
    };
  };
  // An empty std::any is a tool that returns nothing. The loop still answers such a call, with a
  // fixed success text.
  auto t = std::make_shared<Probe>("t", [](const Context&, std::string_view) { return Result<std::any>(std::any()); });
  auto mw = New(Fixed());
  Options opts{Stream(true), WithTool(t)};
  mw->Run(run, {}, {message::NewText(message::RoleUser, "u")}, opts)([&](const ResponseUpdatePtr& u, const auto&) {
    seen.push_back(u ? u->String() : "");
    return true;
  });
  EXPECT_EQ(atCallTime, (std::vector<std::string>{"a", "after-call:1"}));
  EXPECT_EQ(seen.size(), 4u);  // a, the call, the tool result, end
}

TEST(ToolAutoCall, NotFoundAndPanicTextsStreamedAndCollected) {
  // Lets the test show through is() that a thrown Error stays reachable beneath the "tool
  // execution panic" error. A std::runtime_error leaves only its text there.
  Error sentinel = Error::sentinel("boom");
  auto throwsError = std::make_shared<Probe>(
      "throws_error", [&](const Context&, std::string_view) -> Result<std::any> { throw sentinel; });
  auto throwsOther = std::make_shared<Probe>("throws_other", [](const Context&, std::string_view) -> Result<std::any> {
    throw std::runtime_error("bad state");
  });
  // Both forms have to give the same results. Each gets a model of its own, because a script
  // covers just one run.
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "streamed" : "collected");
    auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{
        {CallUpdate("no\"pe", "c1"), CallUpdate("throws_error", "c2"), CallUpdate("throws_other", "c3")},
        {at::TextUpdate("ok")},
    });
    auto a = MakeAgent(model, {throwsError, throwsOther});
    Messages seen;
    for (const auto& p : Pull(a->RunText({}, "go", {Stream(stream)}))) {
      ASSERT_FALSE(p.e) << p.e->message();
      seen.push_back(message::New(p.u->Role, p.u->Contents));
    }
    auto nf = ResultOf(seen, "c1");
    // The quote inside the name checks the escaping: no"pe has to appear as "no\"pe" in the text.
    EXPECT_EQ(ResultText(nf), "Error: Requested function \"no\\\"pe\" not found.");
    // A missing tool is reported to the model in words but sets no Error on the result, unlike a
    // tool that throws.
    EXPECT_FALSE(nf->Error);
    auto e = ResultOf(seen, "c2");
    ASSERT_TRUE(e && e->Error);
    EXPECT_EQ(e->Error->message(), "tool execution panic: boom");
    EXPECT_TRUE(e->Error->is(sentinel));
    // The model is told only that the function failed, as IncludeDetailedErrors is off. The cause
    // stays in the Error field for the caller.
    EXPECT_EQ(ResultText(e), "Error: Function failed.");
    auto o = ResultOf(seen, "c3");
    ASSERT_TRUE(o && o->Error);
    EXPECT_EQ(o->Error->message(), "tool execution panic: bad state");
    EXPECT_FALSE(o->Error->is(sentinel));
    // The model is told the same on the next request.
    EXPECT_EQ(ResultText(ResultOf(model->Requests()[1].messages, "c1")), ResultText(nf));
  }
}

// A model that asks for `name` on every request, with fresh call objects each time.
RunFunc AlwaysCalls(std::string name, std::atomic<int>* requests, std::vector<Options>* seen = nullptr) {
  // Captures by value copy the pointers, not what they point to, so the counter and the options
  // list have to outlive the run. The count rises when a request is made, before its stream is
  // read, and gives the ids c1, c2 and so on.
  return [=](const Context&, const Messages&, const Options& o) -> ResponseStream {
    int n = ++*requests;
    if (seen) seen->push_back(o);
    return [=](const Yield& y) { y(CallUpdate(name, "c" + std::to_string(n)), std::nullopt); };
  };
}

size_t CountTools(const Options& o) {
  size_t n = 0;
  // The comma expression counts the tool and then returns true, so that the walk goes on to the
  // next one.
  AllOptions<tool::ToolPtr>(o, WithTool, [&](const tool::ToolPtr&) { return ++n, true; });
  return n;
}

TEST(ToolAutoCall, IterationLimits) {
  // A limit of n allows n rounds of calls and n + 1 requests, and the call in the last answer is
  // not run. Unset means 40, hence 41 requests and 40 calls; 0 still asks the model once but runs
  // nothing.
  struct Case {
    std::optional<int> limit;
    int requests, calls;
  } cases[] = {{std::nullopt, 41, 40}, {1, 2, 1}, {0, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "default");
    auto t =
        std::make_shared<Probe>("t", [](const Context&, std::string_view) { return Result<std::any>(std::any()); });
    auto hosted = std::make_shared<tool::hostedtool::WebSearch>();
    std::atomic<int> requests{0};
    std::vector<Options> seen;
    Config cfg = Fixed();
    cfg.MaximumIterationsPerRequest = c.limit;
    auto mw = New(cfg);
    auto pairs = Pull(mw->Run(AlwaysCalls("t", &requests, &seen), {}, {message::NewText(message::RoleUser, "u")},
                              {Stream(true), WithTool(t), WithTool(hosted), WithToolMode({"required:t"})}));
    EXPECT_EQ(requests.load(), c.requests);
    EXPECT_EQ(t->calls.load(), c.calls);
    // Reaching this limit ends the run quietly, in contrast to the limit on consecutive errors.
    for (const auto& p : pairs) EXPECT_FALSE(p.e);
    // With a limit of 1 the second request is the last, so the function tool is withdrawn from it.
    // The tool mode has to go too: "required:t" would demand a tool that is no longer offered.
    if (c.limit == 1) {
      EXPECT_EQ(CountTools(seen[0]), 2u);
      EXPECT_EQ(CountTools(seen[1]), 1u);  // the hosted tool stays
      EXPECT_FALSE(GetOption<tool::ToolMode>(seen[1], WithToolMode).second);
    }
  }
}

TEST(ToolAutoCall, ConsecutiveErrorLimit) {
  // The run ends when the failing rounds in a row exceed the limit. With the default of 3, three
  // failures are tolerated and the fourth ends it, after 4 requests; with 0 the first failure is
  // already too many.
  struct Case {
    std::optional<int> limit;
    int requests;
  } cases[] = {{std::nullopt, 4}, {0, 1}, {1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "default");
    auto t = std::make_shared<Probe>(
        "t", [](const Context&, std::string_view) -> Result<std::any> { return corvanta::fail(Error("disk full")); });
    std::atomic<int> requests{0};
    Config cfg = Fixed();
    cfg.MaximumConsecutiveErrorsPerRequest = c.limit;
    auto pairs = Pull(New(cfg)->Run(AlwaysCalls("t", &requests), {}, {}, {Stream(true), WithTool(t)}));
    EXPECT_EQ(requests.load(), c.requests);
    ASSERT_FALSE(pairs.empty());
    ASSERT_TRUE(pairs.back().e);
    // The tool's own error ends the stream, with no text added to it.
    EXPECT_EQ(pairs.back().e->message(), "disk full");
    // The failing batch's results come just before the error.
    ASSERT_TRUE(pairs[pairs.size() - 2].u);
    EXPECT_EQ(pairs[pairs.size() - 2].u->Role, message::RoleTool);
  }
  // Negative limits are reported by the run, not by New: one error pair in either form, and the
  // model is never asked.
  for (auto [iters, errs, want] :
       {std::tuple{std::optional<int>{}, std::optional<int>{-1},
                   "toolautocall: MaximumConsecutiveErrorsPerRequest must be 0 or greater, got -1"},
        std::tuple{std::optional<int>{-2}, std::optional<int>{},
                   "toolautocall: MaximumIterationsPerRequest must be 0 or greater, got -2"}}) {
    Config cfg;
    cfg.MaximumIterationsPerRequest = iters;
    cfg.MaximumConsecutiveErrorsPerRequest = errs;
    std::atomic<int> requests{0};
    for (bool stream : {true, false}) {
      auto pairs = Pull(New(cfg)->Run(AlwaysCalls("t", &requests), {}, {}, {Stream(stream)}));
      ASSERT_EQ(pairs.size(), 1u);
      EXPECT_EQ(pairs[0].e->message(), want);
    }
    EXPECT_EQ(requests.load(), 0);
  }
}

TEST(ToolAutoCall, CollectedFormMergesThenReportsTheError) {
  auto t = std::make_shared<Probe>("t", [](const Context&, std::string_view) { return Result<std::any>(Value(0)); });
  // The step with a null update and an error makes the model fail in the middle of its second
  // answer.
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{
      {at::TextUpdate("one"), CallUpdate("t", "c1")},
      {at::TextUpdate("partial"), at::Step(nullptr, Error("model down"))},
  });
  // There is no Stream option here, which selects the collected form. What was gathered before the
  // failure is still delivered, and the error is the last pair.
  auto pairs = Pull(New(Fixed())->Run(model->Run(), {}, {}, {WithTool(t)}));
  ASSERT_GE(pairs.size(), 2u);
  EXPECT_EQ(pairs.back().e->message(), "model down");
  Messages ms;
  // Leaves out the last pair, the error. Writing i + 1 < size() avoids size() - 1, which would
  // wrap around on an empty list.
  for (size_t i = 0; i + 1 < pairs.size(); ++i) {
    ASSERT_TRUE(pairs[i].u);
    ms.push_back(message::New(pairs[i].u->Role, pairs[i].u->Contents));
  }
  EXPECT_EQ(ResultText(ResultOf(ms, "c1")), "0");  // a result of 0 stays 0
  EXPECT_EQ(ms.front()->String(), "one");
}

TEST(ToolAutoCall, ServiceConversationAndOptionUpdates) {
  std::vector<Options> seen;
  std::vector<size_t> sizes;
  RunFunc run = [&](const Context&, const Messages& ms, const Options& o) -> ResponseStream {
    seen.push_back(o);
    sizes.push_back(ms.size());
    // The number of this request, starting at 1. It is copied into the stream so that only the
    // first answer makes a call and names a conversation.
    size_t n = seen.size();
    return [n](const Yield& y) {
      auto u = n == 1 ? CallUpdate("t", "c1") : at::TextUpdate("done");
      if (n == 1) u->ConversationID = "conv-1";
      y(u, std::nullopt);
    };
  };
  auto t = std::make_shared<Probe>("t", [](const Context&, std::string_view) { return Result<std::any>(std::any()); });
  Messages input{message::NewText(message::RoleUser, "a"), message::NewText(message::RoleUser, "b")};
  Pull(New(Fixed())->Run(run, {}, input, {Stream(true), WithTool(t), WithContinuationToken("tok")}));
  ASSERT_EQ(seen.size(), 2u);
  // Without the conversation id the second request would carry four messages: the two inputs, the
  // assistant's call and the tool message.
  EXPECT_EQ(sizes[1], 1u);  // only the tool message: the service keeps the rest
  // The id from the first answer becomes the service id of the next request, while the
  // continuation token, meant for the first request, is cleared.
  EXPECT_EQ(GetOption<std::string>(seen[1], WithServiceID).first, "conv-1");
  EXPECT_EQ(GetOption<std::string>(seen[1], WithContinuationToken).first, "");
  EXPECT_EQ(input.size(), 2u);  // the caller's list is untouched
}

TEST(ToolAutoCall, TerminationAndUnknownCalls) {
  // A function middleware that ends the loop during the first of two calls.
  FunctionInvocationMiddleware stop = [](const FunctionInvocationNext& next, const Context& ctx,
                                         FunctionInvocationContext* inv) {
    // Set before next is called, so the current call is still carried out. The rest of the batch
    // is skipped and no further request is made, which is why one scripted answer is enough.
    inv->Terminate = true;
    return next(ctx, inv);
  };
  auto t = std::make_shared<Probe>("t", [](const Context&, std::string_view) { return Result<std::any>(std::any()); });
  auto model =
      std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{CallUpdate("t", "c1"), CallUpdate("t", "c2")}});
  auto a = MakeAgent(model, {t}, Fixed(), {stop});
  Messages seen;
  for (const auto& p : Pull(a->RunText({}, "go", {Stream(true)}))) {
    ASSERT_FALSE(p.e) << p.e->message();
    seen.push_back(message::New(p.u->Role, p.u->Contents));
  }
  EXPECT_EQ(model->Requests().size(), 1u);
  EXPECT_EQ(t->calls.load(), 1);
  EXPECT_EQ(ResultText(ResultOf(seen, "c1")), "Success: Function completed.");
  // The skipped call gets a result as well, so no call of the batch is left unanswered. Being
  // skipped does not count as an error.
  auto second = ResultOf(seen, "c2");
  EXPECT_EQ(ResultText(second), "Error: Function was not invoked.");
  EXPECT_FALSE(second->Error);

  Config cfg = Fixed();
  cfg.TerminateOnUnknownCalls = true;
  auto model2 = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{{CallUpdate("missing", "c1")}});
  auto pairs = Pull(New(cfg)->Run(model2->Run(), {}, {}, {Stream(true), WithTool(t)}));
  // The one pair is the call itself: the loop makes no result for it and sends no second request.
  // The call also stays unmarked, since nobody has answered it.
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_EQ(model2->Requests().size(), 1u);
  EXPECT_FALSE(std::dynamic_pointer_cast<FunctionCallContent>(pairs[0].u->Contents[0])->InformationalOnly);
}

TEST(ToolAutoCall, ProcessFunctionCallsBatches) {
  autocall ac(Fixed());
  auto ok =
      std::make_shared<Probe>("ok", [](const Context&, std::string_view) { return Result<std::any>(std::any()); });
  auto bad = std::make_shared<Probe>(
      "bad", [](const Context&, std::string_view) -> Result<std::any> { return corvanta::fail(Error("nope")); });
  // Tools are looked up here by name, so a name without an entry, such as "x" below, is an unknown
  // call.
  auto tools = std::make_shared<const std::map<std::string, tool::ToolPtr>>(
      std::map<std::string, tool::ToolPtr>{{"ok", ok}, {"bad", bad}});
  // Numbers the ids by position, id0, id1 and so on, and makes new objects for each batch because
  // processing marks them.
  auto calls = [](std::initializer_list<const char*> names) {
    Calls out;
    int i = 0;
    for (auto n : names) {
      auto c = std::make_shared<FunctionCallContent>();
      c->Name = n;
      c->CallID = "id" + std::to_string(i++);
      out.push_back(c);
    }
    return out;
  };
  auto texts = [](const processResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.toolMessage->Contents)
      out.push_back(ResultText(std::dynamic_pointer_cast<FunctionResultContent>(c)));
    return out;
  };

  auto withMissing = calls({"ok", "x", "ok"});
  // The last argument is the number of failing rounds in a row so far. A batch in which no tool
  // fails sets it back, here from 2 to 0, and the missing tool "x" does not count as a failure.
  auto r1 = ac.processFunctionCalls({}, tools, withMissing, 2);
  EXPECT_EQ(texts(r1),
            (std::vector<std::string>{"Success: Function completed.", "Error: Requested function \"x\" not found.",
                                      "Success: Function completed."}));
  EXPECT_EQ(r1.count, 0);
  EXPECT_FALSE(r1.err);
  for (const auto& c : withMissing) EXPECT_TRUE(c->InformationalOnly);

  // The count already stands at the default limit of 3, so the first failure is one too many. The
  // two calls after it are skipped, the tool's error is returned and the count stays at 3.
  auto r2 = ac.processFunctionCalls({}, tools, calls({"bad", "ok", "ok"}), 3);
  EXPECT_EQ(texts(r2), (std::vector<std::string>{"Error: Function failed.", "Error: Function was not invoked.",
                                                 "Error: Function was not invoked."}));
  EXPECT_EQ(r2.count, 3);
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(r2.err->message(), "nope");

  // One failure on top of 2 reaches the limit of 3 without exceeding it, so the count goes up and
  // the loop may continue.
  auto r3 = ac.processFunctionCalls({}, tools, calls({"bad"}), 2);
  EXPECT_EQ(r3.count, 3);
  EXPECT_FALSE(r3.err);

  Config detailed = Fixed();
  detailed.IncludeDetailedErrors = true;
  autocall dc(detailed);
  // Cancelled before the batch starts: no tool runs, yet each call gets a result, which names the
  // cause because detailed errors are on.
  auto cancel = corvanta::with_cancel(corvanta::Context::background());
  cancel.cancel();
  auto r4 = dc.processFunctionCalls(cancel.ctx, tools, calls({"ok", "ok"}), 0);
  EXPECT_EQ(texts(r4), (std::vector<std::string>{"Error: Function was not invoked. Exception: context canceled",
                                                 "Error: Function was not invoked. Exception: context canceled"}));
  EXPECT_EQ(ok->calls.load(), 2);  // only the two of the first batch ran
  auto r5 = dc.processFunctionCalls({}, tools, calls({"bad"}), 0);
  EXPECT_EQ(texts(r5), (std::vector<std::string>{"Error: Function failed. Exception: nope"}));
}

class RecordingTracer : public Tracer {
 public:
  // Returns the context unchanged. The closure holds a bare this, so the tracer has to outlive the
  // calls it observes. The events list has no lock, and the tracer is given only to the sequential
  // batch.
  std::pair<Context, std::function<void(const std::optional<Error>&)>> StartToolCall(const Context& ctx,
                                                                                     const FunctionCallContent& call,
                                                                                     const tool::ToolPtr&) override {
    events.push_back("start:" + call.Name);
    return {ctx, [this](const std::optional<Error>& e) { events.push_back(e ? "end:" + e->message() : "end"); }};
  }
  std::vector<std::string> events;
};

TEST(ToolAutoCall, TracerFromContextAndConcurrentBatches) {
  auto ok = std::make_shared<Probe>("ok", [](const Context& ctx, std::string_view) {
    // The call's context carries its id.
    return Result<std::any>(Value(internal::toolmiddleware::CallIDFromContext(ctx)));
  });
  auto bad = std::make_shared<Probe>(
      "bad", [](const Context&, std::string_view) -> Result<std::any> { return corvanta::fail(Error("nope")); });
  auto tools = std::make_shared<const std::map<std::string, tool::ToolPtr>>(
      std::map<std::string, tool::ToolPtr>{{"ok", ok}, {"bad", bad}});
  Calls calls;
  for (auto [name, id] : {std::pair{"ok", "a"}, std::pair{"bad", "b"}, std::pair{"ok", "c"}}) {
    auto c = std::make_shared<FunctionCallContent>();
    c->Name = name;
    c->CallID = id;
    calls.push_back(c);
  }
  auto tracer = std::make_shared<RecordingTracer>();
  autocall seq(Fixed());
  // The loop's own config has no tracer, so the one carried by the context is used.
  auto r = seq.processFunctionCalls(WithTracer({}, tracer), tools, calls, 0);
  // Each end comes before the next start, as this batch runs one call at a time. A failing call
  // passes its error to the end function.
  EXPECT_EQ(tracer->events, (std::vector<std::string>{"start:ok", "end", "start:bad", "end:nope", "start:ok", "end"}));
  EXPECT_EQ(ResultText(std::dynamic_pointer_cast<FunctionResultContent>(r.toolMessage->Contents[2])), "c");

  Config cc = Fixed();
  cc.AllowConcurrentInvocations = true;
  autocall conc(cc);
  // The first batch marked these same objects as answered. The flag is cleared so that the second
  // batch receives them as open calls.
  for (auto& c : calls) c->InformationalOnly = false;
  auto r2 = conc.processFunctionCalls({}, tools, calls, 5);  // no early stop in this mode
  ASSERT_EQ(r2.toolMessage->Contents.size(), 3u);
  // Results keep the order of the calls even in concurrent mode, and "c" has run although "bad"
  // stands before it and failed.
  EXPECT_EQ(ResultText(std::dynamic_pointer_cast<FunctionResultContent>(r2.toolMessage->Contents[0])), "a");
  EXPECT_EQ(ResultText(std::dynamic_pointer_cast<FunctionResultContent>(r2.toolMessage->Contents[2])), "c");
  ASSERT_TRUE(r2.err);  // 6 > 5 failing iterations
  EXPECT_EQ(r2.err->message(), "nope");
}

TEST(ToolAutoCall, LogRecords) {
  auto logger = std::make_shared<at::CapturingLogger>();
  Config cfg = Fixed();
  cfg.Logger = logger;
  // Makes the second request the last one, so that the message about the iteration limit is logged
  // as well.
  cfg.MaximumIterationsPerRequest = 1;
  auto t = std::make_shared<Probe>("t", [](const Context&, std::string_view) { return Result<std::any>(std::any()); });
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{
      {CallUpdate("t", "c1", R"({"secret":1})"), CallUpdate("gone", "c2")}, {at::TextUpdate("done")}});
  Pull(New(cfg)->Run(model->Run(), {}, {}, {Stream(true), WithTool(t)}));
  std::map<std::string, at::CapturingLogger::Record> byMsg;
  // emplace keeps the first record with a given text and ignores later ones.
  for (const auto& r : logger->Records()) byMsg.emplace(r.msg, r);
  ASSERT_TRUE(byMsg.count("calling function"));
  // Get returns a pointer, null when the record lacks the attribute, as for the arguments below.
  // Values are compared as text, which is why the limit is "1".
  EXPECT_EQ(*byMsg.at("calling function").Get("middleware"), "autocall");
  EXPECT_EQ(*byMsg.at("calling function").Get("funcName"), "t");
  EXPECT_EQ(byMsg.at("calling function").Get("arguments"), nullptr);  // sensitive data stays out
  ASSERT_TRUE(byMsg.count("function not found"));
  EXPECT_EQ(byMsg.at("function not found").level, internal::slogx::LevelWarn);
  EXPECT_EQ(*byMsg.at("function not found").Get("funcName"), "gone");
  ASSERT_TRUE(byMsg.count("reached maximum iteration count; stopping function invocation loop"));
  EXPECT_EQ(*byMsg.at("reached maximum iteration count; stopping function invocation loop")
                 .Get("maximumIterationsPerRequest"),
            "1");
  EXPECT_TRUE(byMsg.count("function call completed"));
}

}  // namespace
}  // namespace agent::harness::toolautocall
