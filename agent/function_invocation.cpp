/*
 * Runs tool calls through a chain of middlewares, and applies tool-wrapping options to the tools a
 * provider will run itself. Each call makes its own invocation record and builds the chain from
 * the tool outwards; the layers work on the record by pointer, so a changed function or argument
 * text is seen further in. When the chain returns, a stop request is handed to the tool-calling
 * loop through the context.
 */
#include "agent/function_invocation.h"

#include <type_traits>

#include "agent/internal/toolmiddleware/toolmiddleware.h"

namespace agent {

namespace toolmw = agent::internal::toolmiddleware;

namespace {

// Settled before any std::function of a result of std::any is made: clang over libstdc++ 12
// (the fuzz build) otherwise first asks this while std::any weighs taking the result in as a
// value, and finds the question depending on itself.
[[maybe_unused]] constexpr bool kResultMoveSettled = std::is_nothrow_move_constructible_v<Result<std::any>>;

bool sameFuncTool(const tool::FuncToolPtr& a, const tool::FuncToolPtr& b) { return a.get() == b.get(); }

// Derives from ApprovalRequiredTool whatever it wraps, so a successful cast does not mean approval
// is needed; callers must ask ApprovalRequired().
class functionInvocationTool final : public tool::FuncTool, public tool::ApprovalRequiredTool {
 public:
  functionInvocationTool(tool::FuncToolPtr inner, std::vector<FunctionInvocationMiddleware> mws)
      : inner_(std::move(inner)), mws_(std::move(mws)) {}

  std::string Description() const override { return inner_->Description(); }
  std::string Name() const override { return inner_->Name(); }
  corvanta::json::Value ReturnSchema() const override { return inner_->ReturnSchema(); }
  corvanta::json::Value Schema() const override { return inner_->Schema(); }
  bool ApprovalRequired() const override {
    auto* a = dynamic_cast<tool::ApprovalRequiredTool*>(inner_.get());
    return a && a->ApprovalRequired();
  }

  Result<std::any> Call(const Context& ctx, std::string_view arguments) override {
    FunctionInvocationContext inv{inner_, toolmw::CallIDFromContext(ctx), std::string(arguments), false};
    // The innermost step reads the arguments from the record, not from Call's parameter, so a
    // replacement made by a middleware reaches the tool.
    FunctionInvocationNext step = [inner = inner_](const Context& c, FunctionInvocationContext* i) {
      return inner->Call(c, i->Arguments);
    };
    // Goes from last to first: for {A, B} it wraps the tool in B, then that in A, so A runs first.
    for (auto it = mws_.rbegin(); it != mws_.rend(); ++it) step = Layer(*it, step);
    Result<std::any> result = Validate(&inv) ? step(ctx, &inv) : corvanta::fail(*ValidationError(&inv));
    // If the context cannot take the request, the call fails even when the tool succeeded; a tool
    // error is joined with this one so that neither is lost.
    if (inv.Terminate && !toolmw::RequestTermination(ctx)) {
      Error unsupported("agent: graceful tool termination is not supported by this provider");
      if (result) return corvanta::fail(unsupported);
      return corvanta::fail(Error::join({result.error(), unsupported}));
    }
    return result;
  }

 private:
  static std::optional<Error> ValidationError(FunctionInvocationContext* i) {
    // The null record must be ruled out before Function is read.
    if (!i) return Error("agent: function invocation middleware called next with nil invocation");
    if (!i->Function) return Error("agent: function invocation middleware called next with nil function");
    return std::nullopt;
  }
  static bool Validate(FunctionInvocationContext* i) { return !ValidationError(i); }

  // One middleware around the rest of the chain.
  static FunctionInvocationNext Layer(FunctionInvocationMiddleware mw, FunctionInvocationNext next) {
    return [mw, next](const Context& ctx, FunctionInvocationContext* inv) -> Result<std::any> {
      // Taken before the middleware can swap it; it serves both to detect a swap and to restore
      // the record.
      tool::FuncToolPtr f = inv->Function;
      FunctionInvocationContext* passed = nullptr;
      bool outer_seen = false, inner_seen = false;
      // Captures locals by reference, so a middleware may call it only before returning.
      FunctionInvocationNext cont = [&](const Context& c, FunctionInvocationContext* i2) -> Result<std::any> {
        if (auto e = ValidationError(i2)) return corvanta::fail(*e);
        // A replaced function is called directly, which skips the remaining layers as well as the
        // wrapped tool.
        Result<std::any> r = sameFuncTool(i2->Function, f) ? next(c, i2) : i2->Function->Call(c, i2->Arguments);
        if (i2 != inv && i2->Terminate) inv->Terminate = true;
        passed = i2;
        outer_seen = inv->Terminate;
        inner_seen = i2->Terminate;
        return r;
      };
      auto result = mw(cont, ctx, inv);
      if (passed && passed != inv && inv->Terminate == outer_seen && passed->Terminate != inner_seen)
        inv->Terminate = passed->Terminate;
      // Outer layers get back the function they passed in, whatever was swapped further in.
      inv->Function = f;
      return result;
    };
  }

  tool::FuncToolPtr inner_;
  std::vector<FunctionInvocationMiddleware> mws_;
};

}  // namespace

tool::FuncToolPtr WrapFunctionTool(tool::FuncToolPtr tool, std::vector<FunctionInvocationMiddleware> middlewares) {
  // Calling an empty std::function throws, so empty entries are dropped here.
  std::erase_if(middlewares, [](const auto& m) { return !m; });
  return std::make_shared<functionInvocationTool>(std::move(tool), std::move(middlewares));
}

RunFunc wrapFuncTools(RunFunc run) {
  return [run](const Context& ctx, const Messages& messages, const Options& opts) {
    // Edits go to a copy, as the caller's options are const and are still being walked below. Each
    // wrapper works on the result of the one before, so wrappers nest.
    Options out = opts;
    bool changed = false;
    AllOptions<toolmw::WrapperFn>(opts, toolmw::Wrapper, [&](const toolmw::WrapperFn& wrap) {
      for (auto& o : out) {
        // Looks at one option at a time to know which slot to replace; other options and tools
        // that are not function tools stay as they are.
        auto [t, ok] = GetOption<tool::ToolPtr>(Options{o}, WithTool);
        auto fn = ok ? std::dynamic_pointer_cast<tool::FuncTool>(t) : nullptr;
        if (!fn) continue;
        o = WithTool(wrap(fn));
        changed = true;
      }
      return true;
    });
    return run(ctx, messages, changed ? out : opts);
  };
}

}  // namespace agent
