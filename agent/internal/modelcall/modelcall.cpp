/*
 * Lets a caller decorate the model calls of one agent. WithDecorator puts the decorator in the
 * context, Wrap applies it around the next function when the stream is run, and RecordResponse,
 * called further in, fills the metadata that the decorator was given.
 */
#include "agent/internal/modelcall/modelcall.h"

namespace agent::internal::modelcall {
namespace {

constexpr char kDecoratorKey[] = "agent.modelcall.decorator";
constexpr char kResponseKey[] = "agent.modelcall.response";

struct decoratorState {
  const void* owner;
  Decorator decorate;
};
struct responseState {
  const void* owner;
  std::shared_ptr<Metadata> metadata;
};

const void* RunningAgent(const Context& ctx) {
  auto* p = ctx.value_as<const void*>(std::string(kRunningAgentKey));
  return p ? *p : nullptr;
}

}  // namespace

Context WithDecorator(const Context& ctx, const void* owner, Decorator decorate) {
  return corvanta::with_value(ctx, kDecoratorKey, decoratorState{owner, std::move(decorate)});
}

RunFunc Wrap(RunFunc next, std::function<std::string(const Options&)> requestModelID) {
  return [next, requestModelID](const Context& ctx, const Messages& messages, const Options& opts) -> ResponseStream {
    auto* state = ctx.value_as<decoratorState>(kDecoratorKey);
    const void* agent = RunningAgent(ctx);
    // Context values reach nested agents too, so the owner is compared with the running agent; on
    // a mismatch the call goes through undecorated.
    if (!state || !agent || state->owner != agent) return next(ctx, messages, opts);
    decoratorState d = *state;
    return [next, requestModelID, d, ctx, messages, opts](const Yield& yield) {
      // Made anew for each run of the stream, so runs do not share metadata.
      auto md = std::make_shared<Metadata>();
      md->RequestModelID = requestModelID ? requestModelID(opts) : std::string();
      Context derived = corvanta::with_value(ctx, kResponseKey, responseState{d.owner, md});
      d.decorate(next, md)(derived, messages, opts)(yield);
    };
  };
}

void RecordResponse(const Context& ctx, const std::string& responseModelID, const std::string& responseID) {
  auto* state = ctx.value_as<responseState>(kResponseKey);
  if (!state || state->owner != RunningAgent(ctx)) return;
  // An empty value leaves what was recorded before.
  if (!responseModelID.empty()) state->metadata->ResponseModelID = responseModelID;
  if (!responseID.empty()) state->metadata->ResponseID = responseID;
}

}  // namespace agent::internal::modelcall
