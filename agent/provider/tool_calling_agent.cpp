/*
 * Builds an agent in layers: the provider's run function is wrapped by modelcall, the tool-calling
 * loop goes around that as a middleware, and the JSON format hooks are set beside them before
 * New() takes the whole.
 */
#include "agent/provider/tool_calling_agent.h"

#include "agent/format/jsonformat/jsonformat.h"
#include "agent/internal/modelcall/modelcall.h"

namespace agent::provider {

AgentPtr NewToolCallingAgent(std::string providerName, const agent::Config& config,
                             const std::optional<harness::toolautocall::Config>& toolAutoCall,
                             const std::string& instructions, RunFunc run,
                             std::function<std::string(const Options&)> modelID) {
  agent::Config agentConfig = config;
  // The caller's list stays as it was.
  if (!instructions.empty()) agentConfig.RunOptions = Append(config.RunOptions, {WithInstructions(instructions)});
  harness::toolautocall::Config loop;
  if (toolAutoCall) {
    // A given config is taken whole: the agent's logger settings are not merged into it.
    loop = *toolAutoCall;
  } else {
    loop.Logger = config.Logger;
    loop.LogSensitiveData = config.LogSensitiveData;
  }
  ProviderConfig provider;
  provider.ProviderName = std::move(providerName);
  // The wrapper sits inside the loop's middleware, so it surrounds the model call and not the
  // whole loop.
  provider.Run = internal::modelcall::Wrap(std::move(run), std::move(modelID));
  provider.Middlewares = {harness::toolautocall::New(std::move(loop))};
  provider.ManagesToolExecution = false;
  provider.Format = format::jsonformat::FormatHook;
  provider.Unmarshal = format::jsonformat::UnmarshalHook;
  return New(std::move(provider), std::move(agentConfig));
}

}  // namespace agent::provider
