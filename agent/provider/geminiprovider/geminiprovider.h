// Agents of the agent framework over the Gemini generate-content protocol. Each
// model call builds the request contents and configuration from the framework's
// messages and options, makes a whole call (sent while the run executes) or a
// streamed one (sent when its stream is first read), and turns the candidates'
// parts into response updates. Function calls are run by the framework's
// tool-calling loop, installed as the only middleware.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/harness/toolautocall/toolautocall.h"
#include "platform/modelapi/gemini.h"

namespace agent::geminiprovider {

using GeminiClient = std::shared_ptr<const corvanta::modelapi::GeminiModels>;

struct AgentConfig {
  agent::Config Config;
  // The tool-calling loop's settings; none: the agent's logger settings,
  // defaults otherwise.
  std::optional<harness::toolautocall::Config> ToolAutoCall;
  std::string Instructions;  // trimmed; added as the last run option when not empty
  std::string Model;         // the model of every call
};

// A Gemini agent (provider name "gcp.gemini"). A null client is a programming
// error.
AgentPtr NewAgent(GeminiClient client, AgentConfig config);

// A run option holding a whole generate-content configuration record: the base
// of every request configuration of the run. The last such option wins.
OptionPtr GenerateContentConfig(corvanta::json::Value config);

struct Params {
  corvanta::json::Value contents = corvanta::json::Value::array();
  corvanta::json::Value config = corvanta::json::Value::object();
};
// Builds one call's request; on an error nothing may be sent.
corvanta::Result<Params> buildParams(const agent::Messages& messages, const Options& opts);

// The additional property of a function call content that holds the signature the
// service attached to the call's part (standard base64); it is sent back on that part.
inline constexpr std::string_view kThoughtSignature = "thoughtSignature";

namespace detail {
// Call ids that one answer part leaves for a later part of the same answer (or
// stream).
struct responsePartState {
  std::string pendingCodeCallID, pendingToolCallID;
  // The first text of the run of texts the answer ends with so far (none when something else
  // came last). Streamed texts are joined into it, keeping its properties, so a signature that
  // arrives on a later piece of the text is kept on this one.
  std::shared_ptr<message::TextContent> textRun;
};
using CallNames = std::map<std::string, std::string>;
corvanta::Result<corvanta::json::Value> buildRequestParts(const message::MessagePtr& m, const CallNames& names);
corvanta::Result<void> buildResponsePart(const corvanta::json::Value& part, message::Contents& out,
                                         responsePartState& state);
// The contents of one response (first candidate, citations, grounding, a
// blocked prompt) and its finish reason; usage is left to the caller.
corvanta::Result<message::Contents> responseContents(const corvanta::json::Value& response, responsePartState& state,
                                                     std::string& finishReason);
message::UsageDetails toUsageDetails(const corvanta::json::Value& usage);
std::string toFinishReason(const std::string& reason);
RunFunc geminiRun(GeminiClient client, AgentConfig config);
}  // namespace detail

}  // namespace agent::geminiprovider
