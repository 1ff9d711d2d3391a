// The canvas assistant's model protocols: every model is reached through the maker's API
// server, which speaks four protocols under its own base address with the user's login
// token as the key. NewRunner binds a turn's agent configuration to the protocol's provider
// and client, with the request settings of the session's reasoning effort.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"

namespace corvanta::runner {

// Protocol names, in order of preference where a model offers several.
inline constexpr const char* kFormatOpenAI = "openai";
inline constexpr const char* kFormatResponses = "openai-responses";
inline constexpr const char* kFormatAnthropic = "anthropic";
inline constexpr const char* kFormatGemini = "gemini";
const std::vector<std::string>& SupportedFormats();

// Reasoning efforts, lowest first.
const std::vector<std::string>& ReasoningEfforts();

struct RunnerConfig {
  std::string ServerBaseURL;
  std::string Token;  // the user's login token, sent as the protocol's key
  int64_t ModelID = 0;
  std::string ModelFormat;  // empty counts as "openai"
  std::string ReasoningEffort;
  bool SupportReasoning = false;
  std::string Instructions;  // the system prompt
  agent::Config Agent;
};

// The assembled agent of one turn and the run options that go with every run of it.
struct Runner {
  agent::AgentPtr agent;
  agent::Options opts;
  // Streams one turn with `text` as the user message: streaming on, then `opts` in order.
  agent::ResponseStream Run(const Context& ctx, const std::string& text) const;
};

// Builds the runner; contacts no server. Errors: "缺少服务端地址", "未登录，无法使用 AI 助理",
// "未选择推理模型", "未知的模型协议格式 %q".
Result<Runner> NewRunner(RunnerConfig config);

// The effort trimmed and lowered when it is one of the efforts, else empty.
std::string NormalizeEffort(const std::string& effort);
// Exact comparison with the four protocol names.
bool SupportedFormat(const std::string& format);
// The model name every request carries: "qx-<id>".
std::string ModelIdentifier(int64_t model_id);
// The reasoning text a chat-completions stream chunk carries beside its content
// ("reasoning_content", else "reasoning"); empty for anything else.
std::string chatReasoningDelta(const agent::ResponseUpdate& update);

// The four protocols' client addresses, shared with the one-shot completion.
std::string serverRoot(const std::string& base_url);     // trailing "/" removed
std::string openAIBaseURL(const std::string& base_url);  // root + "/v1/"

namespace detail {
enum class Thinking { Off, Disabled, Enabled };
Thinking resolveThinking(bool support_reasoning, const std::string& effort);
// The agent of a protocol over the server, without reasoning settings.
Result<agent::AgentPtr> protocolAgent(const std::string& format, const std::string& base_url, const std::string& token,
                                      const std::string& model, const std::string& instructions, agent::Config config,
                                      const std::string& provider_name);
// The request-settings options of the effort on the protocol (at most one).
agent::Options reasoningOptions(const std::string& format, bool support_reasoning, const std::string& effort);
}  // namespace detail

}  // namespace corvanta::runner
