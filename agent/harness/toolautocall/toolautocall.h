// The automatic tool-calling loop: a provider middleware that sends the conversation to the
// model, runs the function tools the model asks for, feeds their results back and asks
// again, until the model answers without calls, a limit is reached, a tool asks to end the
// loop or a call needs the user's approval. Calls that need approval become approval
// requests kept in the run's session; a later run's answers are bound to them at its start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/slogx/slogx.h"
#include "agent/middleware.h"
#include "agent/tool/tool.h"

namespace agent::harness::toolautocall {

// Observes each tool call: the returned context is the one the call runs in, and `end` is
// called once with the call's error when it is over.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::pair<Context, std::function<void(const std::optional<Error>&)>> StartToolCall(
      const Context& ctx, const message::FunctionCallContent& call, const tool::ToolPtr& tool) = 0;
};
using TracerPtr = std::shared_ptr<Tracer>;

// A context whose tool calls the loop reports to `tracer` when its own configuration has
// none.
Context WithTracer(const Context& ctx, TracerPtr tracer);

struct Config {
  internal::slogx::StructuredLoggerPtr Logger;
  bool LogSensitiveData = false;
  TracerPtr Tracer;
  std::vector<tool::ToolPtr> AdditionalTools;
  bool IncludeDetailedErrors = false;
  bool TerminateOnUnknownCalls = false;
  bool AllowConcurrentInvocations = false;
  std::optional<int> MaximumConsecutiveErrorsPerRequest;  // none: 3
  std::optional<int> MaximumIterationsPerRequest;         // none: 40
  std::function<std::string()> NewID;                     // none: random UUIDs
  bool DisableApprovalResponseBinding = false;
  bool DisableApprovalNotRequiredFunctionBypassing = false;
};

MiddlewarePtr New(Config config);

// Session keys of the approval records.
inline constexpr char kPendingApprovalRequestsKey[] = "toolautocall.pendingApprovalRequests";
inline constexpr char kPendingAutoApprovedCallsKey[] = "toolautocall.pendingAutoApprovedCalls";

}  // namespace agent::harness::toolautocall
