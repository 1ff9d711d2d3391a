/*
 * Carries a per-call record through the context under one key: WithInvocation attaches it, and
 * code inside the call reads the id or raises the flag, which is a borrowed pointer to the loop's
 * own variable.
 */
#include "agent/internal/toolmiddleware/toolmiddleware.h"

namespace agent::internal::toolmiddleware {
namespace {

constexpr char kInvocationKey[] = "agent.toolmiddleware.invocation";

// Serves only as a tag that gives the option a type of its own.
struct wrapperOpt;

struct invocationMetadata {
  std::string callID;
  bool* terminate;
};

}  // namespace

OptionPtr Wrapper(WrapperFn fn) {
  return std::make_shared<agent::detail::ValueOption<wrapperOpt, WrapperFn>>(std::move(fn));
}

Context WithInvocation(const Context& ctx, std::string callID, bool* terminate) {
  return corvanta::with_value(ctx, kInvocationKey, invocationMetadata{std::move(callID), terminate});
}

std::string CallIDFromContext(const Context& ctx) {
  auto* m = ctx.value_as<invocationMetadata>(kInvocationKey);
  return m ? m->callID : std::string();
}

bool RequestTermination(const Context& ctx) {
  auto* m = ctx.value_as<invocationMetadata>(kInvocationKey);
  // A record may carry a null flag; the request is then refused.
  if (!m || !m->terminate) return false;
  *m->terminate = true;
  return true;
}

}  // namespace agent::internal::toolmiddleware
