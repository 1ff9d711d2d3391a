// Agents of the agent framework over the OpenAI-compatible Chat Completions protocol. The
// agent builds each model call's request from the framework's messages and options, makes a
// whole call (sent while the run executes) or a streamed one (sent when its stream is first
// read, on the reading thread), and turns the answer into response updates. Function calls
// are executed by the framework's tool-calling loop, installed as the only middleware.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/harness/toolautocall/toolautocall.h"
#include "platform/modelapi/chat.h"

namespace agent::openaiprovider {

using corvanta::modelapi::ChatCompletions;
using ChatRequest = corvanta::modelapi::ChatCompletionNewParams;

struct AgentConfig {
  agent::Config Config;
  // The tool-calling loop's settings; none: the agent's logger settings, defaults otherwise.
  std::optional<harness::toolautocall::Config> ToolAutoCall;
  std::string ProviderName;         // empty: "openai"; "microsoft.foundry" picks that telemetry variant
  std::string Instructions;         // trimmed; added as the last run option when not empty
  bool DisableStoreOutput = false;  // read only by the Responses agent
  std::string Model;
};

// A chat-completions agent. Never fails.
AgentPtr NewChatCompletionsAgent(ChatCompletions client, AgentConfig config);

// A run option holding a whole request record: the base of every request of the run (its
// model, when set, replaces the agent's). The last such option wins.
OptionPtr ChatCompletionNewParams(ChatRequest params);

// The per-request option that applies the framework's User-Agent rewrite to every request
// of a call: the Foundry variant for exactly "microsoft.foundry", the standard one else.
corvanta::modelapi::RequestOptions telemetryRequestOption(const std::string& providerName);

// Builds one call's request (see params.cpp); on an error nothing may be sent.
corvanta::Result<ChatRequest> buildCompletionParams(const std::string& model, const Messages& messages,
                                                    const Options& opts);

namespace detail {
// The agent around a provider's model call, shared by both OpenAI protocols: the instructions
// option, the tool-calling loop and the model-call wrapper with `modelID`.
AgentPtr newOpenAIAgent(const AgentConfig& config, RunFunc run, std::function<std::string(const Options&)> modelID);
// The provider's model call alone, without the agent around it (for tests).
RunFunc chatRun(ChatCompletions client, AgentConfig config);
std::string sanitizeAuthorName(std::string_view name);
std::string requiredOpenAIFileName(const std::string& name, const std::string& mediaType);
corvanta::Result<std::vector<corvanta::json::Value>> buildMessageParam(const message::MessagePtr& m);
}  // namespace detail

}  // namespace agent::openaiprovider
