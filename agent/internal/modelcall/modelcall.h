// Model-call metadata: a host may decorate each model call of one agent and see what was
// asked for and what answered. Providers wrap their model call with Wrap and report the
// service's answer with RecordResponse; without a decorator both leave no trace.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/middleware.h"

namespace agent::internal::modelcall {

struct Metadata {
  std::string RequestModelID;
  std::string ResponseModelID;
  std::string ResponseID;
};

using Decorator = std::function<RunFunc(RunFunc next, std::shared_ptr<Metadata> metadata)>;

// The context key under which the agent keeps its identity for the turn.
inline constexpr std::string_view kRunningAgentKey = "agent.running";

// A context whose model calls of the agent `owner` go through `decorate`.
Context WithDecorator(const Context& ctx, const void* owner, Decorator decorate);

RunFunc Wrap(RunFunc next, std::function<std::string(const Options&)> requestModelID);
void RecordResponse(const Context& ctx, const std::string& responseModelID, const std::string& responseID);

}  // namespace agent::internal::modelcall
