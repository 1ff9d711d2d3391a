/*
 * Checks how middlewares wrap a tool call, how approval and tool-wrapping options act on tools,
 * and how a model-call decorator is tied to one agent. Echo stands in for a real tool: its answer
 * shows which tool ran and with which arguments, and Text turns either outcome into one string to
 * compare. The middlewares are lambdas that note what they saw in locals of the test, so those
 * locals must outlive the calls.
 */
#include "agent/function_invocation.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/internal/modelcall/modelcall.h"
#include "agent/internal/toolmiddleware/toolmiddleware.h"

namespace agent {
namespace {

namespace toolmw = agent::internal::toolmiddleware;

// A function tool that answers with the arguments it was given, prefixed by its name.
class Echo : public tool::FuncTool {
 public:
  explicit Echo(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "echo " + name_; }
  corvanta::json::Value Schema() const override { return corvanta::json::Value::object({{"type", "object"}}); }
  corvanta::json::Value ReturnSchema() const override { return {}; }
  Result<std::any> Call(const Context&, std::string_view args) override {
    // Counts the runs, so a test can also prove that the tool was not reached.
    ++calls;
    return std::any(name_ + ":" + std::string(args));
  }
  int calls = 0;

 private:
  std::string name_;
};

// The any must hold a std::string, as Echo's does; any_cast throws for another type.
std::string Text(const Result<std::any>& r) {
  return r ? std::any_cast<std::string>(*r) : "error: " + r.error().message();
}

TEST(AgentFunctionInvocation, MiddlewaresWrapTheCallOutermostFirst) {
  std::vector<std::string> order;
  // Makes a middleware that logs its name before going on. `order` is captured by reference to
  // collect the names across layers, but `name` by value, since the parameter is gone when the
  // middleware runs.
  auto mw = [&](std::string name) -> FunctionInvocationMiddleware {
    return [&order, name](const FunctionInvocationNext& next, const Context& ctx, FunctionInvocationContext* inv) {
      order.push_back(name);
      // Only the inner layer changes the arguments, so the answer below shows that the change
      // travels in to the tool.
      if (name == "B") inv->Arguments = R"({"changed":true})";
      return next(ctx, inv);
    };
  };
  auto echo = std::make_shared<Echo>("e");
  // The empty middleware in the middle is dropped; were it kept, calling it would throw.
  auto wrapped = WrapFunctionTool(echo, {mw("A"), nullptr, mw("B")});
  EXPECT_EQ(wrapped->Name(), "e");
  EXPECT_EQ(wrapped->Description(), "echo e");
  EXPECT_EQ(wrapped->Schema().get_string("type"), "object");
  // Echo is no ApprovalRequiredTool, so the wrapper answers false although the cast to that type
  // succeeds.
  EXPECT_FALSE(dynamic_cast<tool::ApprovalRequiredTool&>(*wrapped).ApprovalRequired());
  EXPECT_EQ(Text(wrapped->Call(Context(), "{}")), R"(e:{"changed":true})");
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
}

TEST(AgentFunctionInvocation, ReplacingTheFunctionSkipsInnerLayers) {
  auto other = std::make_shared<Echo>("other");
  int inner_runs = 0;
  tool::FuncToolPtr seen_by_outer;
  FunctionInvocationMiddleware outer = [&](const FunctionInvocationNext& next, const Context& ctx,
                                           FunctionInvocationContext* inv) {
    // Reads the function only after the inner layers return, to show what they leave behind in the
    // shared record.
    auto r = next(ctx, inv);
    seen_by_outer = inv->Function;
    return r;
  };
  FunctionInvocationMiddleware swap = [&](const FunctionInvocationNext& next, const Context& ctx,
                                          FunctionInvocationContext* inv) {
    // The new function differs from the one this layer was given, so `next` calls it directly and
    // neither `inner` nor `echo` runs.
    inv->Function = other;
    return next(ctx, inv);
  };
  FunctionInvocationMiddleware inner = [&](const FunctionInvocationNext& next, const Context& ctx,
                                           FunctionInvocationContext* inv) {
    ++inner_runs;
    return next(ctx, inv);
  };
  auto echo = std::make_shared<Echo>("e");
  auto wrapped = WrapFunctionTool(echo, {outer, swap, inner});
  // The name in the answer shows which tool ran: "other:a" rather than "e:a".
  EXPECT_EQ(Text(wrapped->Call(Context(), "a")), "other:a");
  EXPECT_EQ(inner_runs, 0);
  EXPECT_EQ(echo->calls, 0);
  // The layer around `swap` restored the function, so the outer middleware sees the tool it passed
  // in.
  EXPECT_EQ(seen_by_outer.get(), echo.get());

  FunctionInvocationMiddleware nil_function = [](const FunctionInvocationNext& next, const Context& ctx,
                                                 FunctionInvocationContext* inv) {
    // Clearing the function makes `next` return an error before it compares or calls anything, and
    // the middleware passes that error on.
    inv->Function = nullptr;
    return next(ctx, inv);
  };
  EXPECT_EQ(Text(WrapFunctionTool(echo, {nil_function})->Call(Context(), "a")),
            "error: agent: function invocation middleware called next with nil function");
  FunctionInvocationMiddleware nil_record = [](const FunctionInvocationNext& next, const Context& ctx,
                                               FunctionInvocationContext*) { return next(ctx, nullptr); };
  // The null record is caught by the same check, with its own message, before a field is read.
  EXPECT_EQ(Text(WrapFunctionTool(echo, {nil_record})->Call(Context(), "a")),
            "error: agent: function invocation middleware called next with nil invocation");
}

TEST(AgentFunctionInvocation, TerminationReachesTheLoopOrFails) {
  FunctionInvocationMiddleware stop = [](const FunctionInvocationNext& next, const Context& ctx,
                                         FunctionInvocationContext* inv) {
    FunctionInvocationContext copy = *inv;
    auto r = next(ctx, &copy);
    copy.Terminate = true;  // a request made on a copy after the call still counts
    return r;
  };
  FunctionInvocationMiddleware pass = [](const FunctionInvocationNext& next, const Context& ctx,
                                         FunctionInvocationContext* inv) { return next(ctx, inv); };
  auto wrapped = WrapFunctionTool(std::make_shared<Echo>("e"), {pass, stop});
  // Stands for the loop's own flag. The context is given its address, so it must outlive the calls
  // made with that context.
  bool terminate = false;
  Context in_loop = toolmw::WithInvocation(Context(), "call-1", &terminate);
  EXPECT_EQ(toolmw::CallIDFromContext(in_loop), "call-1");
  EXPECT_EQ(Text(wrapped->Call(in_loop, "x")), "e:x");
  EXPECT_TRUE(terminate);
  // A plain context has no loop to take the stop request, so the error replaces an answer the tool
  // did produce.
  EXPECT_EQ(Text(wrapped->Call(Context(), "x")),
            "error: agent: graceful tool termination is not supported by this provider");
}

TEST(AgentFunctionInvocation, ApprovalRequiredFuncWrapsOnce) {
  auto echo = std::make_shared<Echo>("e");
  auto once = tool::ApprovalRequiredFunc(echo);
  auto& approval = dynamic_cast<tool::ApprovalRequiredTool&>(*once);
  EXPECT_TRUE(approval.ApprovalRequired());
  EXPECT_EQ(once->Name(), "e");
  EXPECT_EQ(Text(once->Call(Context(), "1")), "e:1");
  // A tool that already requires approval comes back as the same object rather than gaining a
  // second layer.
  EXPECT_EQ(tool::ApprovalRequiredFunc(once).get(), once.get());
  EXPECT_EQ(tool::ApprovalRequiredFunc(nullptr), nullptr);
  // The invocation wrapper answers as the tool it wraps.
  EXPECT_TRUE(dynamic_cast<tool::ApprovalRequiredTool&>(*WrapFunctionTool(once, {})).ApprovalRequired());
}

TEST(AgentFunctionInvocation, ProvidersThatRunToolsGetWrappedTools) {
  auto echo = std::make_shared<Echo>("e");
  tool::ToolPtr seen;
  RunFunc run = [&](const Context&, const Messages&, const Options& opts) -> ResponseStream {
    // Runs when the provider is called, not when its stream is read, and records the first tool
    // option the provider was handed.
    seen = GetOption<tool::ToolPtr>(opts, WithTool).first;
    return [](const Yield&) {};
  };
  // This wrapper leaves a mark that can be tested: Echo needs no approval by itself, so a tool
  // that does must have gone through it.
  auto wrap = toolmw::Wrapper([](tool::FuncToolPtr t) { return tool::ApprovalRequiredFunc(t); });
  // The wrapper option comes after the tool in the list and still applies to it. The second pair
  // of parentheses runs the returned stream with a callback that ignores its updates.
  wrapFuncTools(run)(Context(), {}, {WithTool(echo), wrap})(
      [](const ResponseUpdatePtr&, const std::optional<Error>&) { return true; });
  ASSERT_NE(seen, nullptr);
  // A different address shows that the provider got the wrapped tool and not the one the caller
  // passed.
  EXPECT_NE(seen.get(), echo.get());
  EXPECT_TRUE(dynamic_cast<tool::ApprovalRequiredTool&>(*seen).ApprovalRequired());
}

TEST(AgentModelCall, DecoratorSeesTheCallsOfItsOwnAgentOnly) {
  namespace mc = agent::internal::modelcall;
  std::shared_ptr<mc::Metadata> seen;
  RunFunc model = [](const Context& ctx, const Messages&, const Options&) -> ResponseStream {
    // The context is copied into the stream, because the reference may be gone by the time the
    // stream is read.
    return [ctx](const Yield& yield) {
      // Reports a model other than the requested one, so a mix-up of the two ids would show.
      mc::RecordResponse(ctx, "model-b", "resp-1");
      yield(std::make_shared<ResponseUpdate>(), std::nullopt);
    };
  };
  ProviderConfig p;
  p.Run = mc::Wrap(model, [](const Options&) { return std::string("model-a"); });
  // Both agents share one configuration, so only their identity can decide which of them the
  // decorator applies to.
  auto a = New(p, {});
  auto b = New(p, {});
  mc::Decorator decorate = [&](RunFunc next, std::shared_ptr<mc::Metadata> md) {
    // Keeps the shared metadata, not a copy, so ids recorded later in the run can be read after it
    // ends.
    seen = md;
    return next;
  };
  Context ctx = mc::WithDecorator(Context(), a.get(), decorate);
  // The other agent must go first: once `a` has run, `seen` is set and could no longer show that
  // `b` left the decorator alone.
  ASSERT_TRUE(Collect(b->RunText(ctx, "hi")));
  EXPECT_EQ(seen, nullptr);
  ASSERT_TRUE(Collect(a->RunText(ctx, "hi")));
  ASSERT_NE(seen, nullptr);
  // The requested id comes from the callback given to Wrap, and the other two from RecordResponse
  // inside the stream, so they are checked after Collect has read it.
  EXPECT_EQ(seen->RequestModelID, "model-a");
  EXPECT_EQ(seen->ResponseModelID, "model-b");
  EXPECT_EQ(seen->ResponseID, "resp-1");
}

}  // namespace
}  // namespace agent
