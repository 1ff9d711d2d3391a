// Agents of the agent framework over the Anthropic Messages protocol. Each
// model call builds one create-message request from the framework's messages
// and options, makes a whole call (sent while the run executes) or a streamed
// one (sent when its stream is first read), and turns the answer's content
// blocks into response updates. Tool calls are run by the framework's
// tool-calling loop, installed as the only middleware.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/harness/toolautocall/toolautocall.h"
#include "platform/modelapi/messages.h"

namespace agent::anthropicprovider {

using MessagesClient = corvanta::modelapi::Messages;

struct AgentConfig {
  agent::Config Config;
  // The tool-calling loop's settings; none: the agent's logger settings,
  // defaults otherwise.
  std::optional<harness::toolautocall::Config> ToolAutoCall;
  std::string Instructions;  // trimmed; added as the last run option when not empty
  std::string Model;         // used when the run's request record names no model
};

// An Anthropic messages agent (provider name "anthropic"). Never fails.
AgentPtr NewAgent(MessagesClient client, AgentConfig config);

// A run option holding a whole create-message request record: the base of every
// request of the run. The last such option wins.
OptionPtr MessageNewParams(corvanta::json::Value params);

// Builds one call's request; on an error nothing may be sent.
corvanta::Result<corvanta::json::Value> buildMessageParams(const std::string& model, const Messages& messages,
                                                           const Options& opts);

namespace detail {
using CallTable = std::map<int64_t, std::shared_ptr<message::FunctionCallContent>>;
// The provider's model call alone, without the agent around it (for tests).
RunFunc messagesRun(MessagesClient client, AgentConfig config);
corvanta::Result<corvanta::json::Value> buildMessageParam(const message::MessagePtr& m);
// Appends the contents of one answer block; a "tool_use" block goes into
// `calls` instead.
void buildBlock(int64_t position, const corvanta::json::Value& block, message::Contents& out, CallTable* calls);
message::Annotations citationAnnotations(const corvanta::json::Value* citations);
std::string mapStopReason(const std::string& reason);
message::UsageDetails toUsageDetails(const corvanta::json::Value& usage);
std::string inferMediaTypeFromURI(const std::string& uri);
}  // namespace detail

}  // namespace agent::anthropicprovider
