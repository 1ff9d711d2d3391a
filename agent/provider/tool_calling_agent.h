// The agent around a provider's model call, the same for every model protocol.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/harness/toolautocall/toolautocall.h"

namespace agent::provider {

// An agent over `run` for `providerName`: `instructions`, when not empty, become the last run
// option (trimmed by the option); tool calls are carried out by the tool-calling loop with
// `toolAutoCall`, or with the agent's logger settings when none is given; each model call is
// wrapped so a host's decorator sees the model `modelID` names for the call's options.
AgentPtr NewToolCallingAgent(std::string providerName, const agent::Config& config,
                             const std::optional<harness::toolautocall::Config>& toolAutoCall,
                             const std::string& instructions, RunFunc run,
                             std::function<std::string(const Options&)> modelID);

}  // namespace agent::provider
