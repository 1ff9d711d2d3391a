// What the function-invocation middleware shares with the tool-calling loop: the option that
// wraps function tools, and the per-call record (call id and termination flag) that the
// loop puts into the context of each function call.
#pragma once

#include <functional>
#include <string>

#include "agent/option.h"

namespace agent::internal::toolmiddleware {

using corvanta::Context;

// Turns a function tool into a wrapped one.
using WrapperFn = std::function<tool::FuncToolPtr(tool::FuncToolPtr)>;
// The tool-wrapping option; its payload is the function itself.
OptionPtr Wrapper(WrapperFn fn);

// A context for one function call of the loop; `terminate` is owned by the loop and outlives
// the call.
Context WithInvocation(const Context& ctx, std::string callID, bool* terminate);
// The call id of the context's call; empty outside the loop.
std::string CallIDFromContext(const Context& ctx);
// Sets the loop's termination flag; false outside the loop.
bool RequestTermination(const Context& ctx);

}  // namespace agent::internal::toolmiddleware
