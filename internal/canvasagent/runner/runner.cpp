/*
 * Turns a configuration into an agent bound to one of four model protocols, together with the
 * request options for its reasoning effort. NewRunner checks the settings, lets protocolAgent
 * choose the address, key style and provider, and stores what reasoningOptions returns; Run later
 * sends those options with each turn. The one-shot completion shares protocolAgent but adds no
 * reasoning options. The static tables are constant, so turns share no mutable state here.
 */
#include "internal/canvasagent/runner/runner.h"

#include <map>

#include "agent/provider/anthropicprovider/anthropicprovider.h"
#include "agent/provider/geminiprovider/geminiprovider.h"
#include "agent/provider/openaiprovider/openaiprovider.h"
#include "agent/provider/openaiprovider/responses.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "platform/modelapi/client.h"

namespace corvanta::runner {

namespace {

namespace modelapi = corvanta::modelapi;

// The provider name the chat protocols report for the assistant's turns.
constexpr const char* kProviderName = "tarnbridge";

// One effort's setting in two forms: budget goes to Anthropic as budget_tokens, level to Gemini as
// thinkingLevel.
struct Budget {
  int64_t budget;
  const char* level;
};

// Anthropic thinking budgets and Gemini thinking levels by effort; "none" is in neither.
const std::map<std::string, Budget>& budgets() {
  // The levels stop at HIGH, so "high" and "max" are the same for Gemini and differ only in the
  // Anthropic budget.
  static const std::map<std::string, Budget> table{{"minimal", {1024, "MINIMAL"}},
                                                   {"low", {2048, "LOW"}},
                                                   {"medium", {8192, "MEDIUM"}},
                                                   {"high", {16384, "HIGH"}},
                                                   {"max", {32768, "HIGH"}}};
  return table;
}

// Callers pass the address with the protocol's version path already added. The login token becomes
// the API key, and the style selects the form in which the protocol carries it.
std::shared_ptr<modelapi::Client> client(std::string base_url, const std::string& token, modelapi::KeyStyle style) {
  modelapi::ClientOptions o;
  o.base_url = std::move(base_url);
  o.api_key = token;
  o.key_style = style;
  return std::make_shared<modelapi::Client>(std::move(o));
}

}  // namespace

const std::vector<std::string>& SupportedFormats() {
  static const std::vector<std::string> v{kFormatOpenAI, kFormatResponses, kFormatAnthropic, kFormatGemini};
  return v;
}

const std::vector<std::string>& ReasoningEfforts() {
  static const std::vector<std::string> v{"none", "minimal", "low", "medium", "high", "max"};
  return v;
}

// The match is exact once trimmed and lowered: " HiGh " gives "high", "extreme" gives an empty
// string, which resolveThinking treats as no setting. NewRunner uses its effort as given, so raw
// input has to pass through here first.
std::string NormalizeEffort(const std::string& effort) {
  std::string e = ascii::to_lower(ascii::trim_space(effort));
  for (const auto& known : ReasoningEfforts())
    if (e == known) return e;
  return "";
}

bool SupportedFormat(const std::string& format) {
  for (const auto& f : SupportedFormats())
    if (f == format) return true;
  return false;
}

std::string ModelIdentifier(int64_t model_id) { return sprintf("qx-%d", model_id); }

// Removes every trailing slash, not just one, so that a path such as "/v1beta" can be appended
// without doubling it.
std::string serverRoot(const std::string& base_url) {
  std::string s = base_url;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string openAIBaseURL(const std::string& base_url) { return serverRoot(base_url) + "/v1/"; }

// Works on the provider's raw JSON chunk, since the reasoning fields are extensions of the chat
// protocol. Chunks without a first choice, such as one with an empty choices array, give empty
// text.
std::string chatReasoningDelta(const agent::ResponseUpdate& update) {
  const auto* chunk = std::any_cast<json::Value>(&update.RawRepresentation);
  if (!chunk || !chunk->is_object()) return "";
  const json::Value* choices = chunk->find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return "";
  const json::Value* delta = choices->as_array()[0].find("delta");
  if (!delta || !delta->is_object()) return "";
  // An empty field does not end the search: with reasoning_content "" and reasoning "想" the result
  // is "想".
  for (const char* key : {"reasoning_content", "reasoning"}) {
    const json::Value* v = delta->find(key);
    if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
  }
  return "";
}

agent::ResponseStream Runner::Run(const Context& ctx, const std::string& text) const {
  // The stored options are copied into a fresh list, so the same Runner can be run again.
  agent::Options all{agent::Stream(true)};
  all.insert(all.end(), opts.begin(), opts.end());
  return agent->RunText(ctx, text, std::move(all));
}

namespace detail {

// Off sends no setting and leaves the model to its own default, while Disabled tells it explicitly
// not to reason. Every effort other than empty and "none" counts as enabled, even one that is not
// in the list.
Thinking resolveThinking(bool support_reasoning, const std::string& effort) {
  if (!support_reasoning || effort.empty()) return Thinking::Off;
  if (effort == "none") return Thinking::Disabled;
  return Thinking::Enabled;
}

// The format must match a protocol name exactly; an unknown one falls through to the error at the
// end, and both NewRunner and Complete rely on that for rejecting it. The provider name reaches
// only the two OpenAI protocols.
Result<agent::AgentPtr> protocolAgent(const std::string& format, const std::string& base_url, const std::string& token,
                                      const std::string& model, const std::string& instructions, agent::Config config,
                                      const std::string& provider_name) {
  if (format == kFormatGemini) {
    // The Gemini API's own versioned path under the server's root.
    auto models = std::make_shared<const modelapi::GeminiModels>(
        client(serverRoot(base_url) + "/v1beta", token, modelapi::KeyStyle::Google));
    agent::geminiprovider::AgentConfig c;
    c.Config = std::move(config);
    c.Instructions = instructions;
    c.Model = model;
    return agent::geminiprovider::NewAgent(std::move(models), std::move(c));
  }
  if (format == kFormatOpenAI || format == kFormatResponses) {
    agent::openaiprovider::AgentConfig c;
    // A turn that keeps its conversation in a history provider does not also have the
    // server keep it: a stored response turns the conversation over to the server, and the
    // turn's answers would never reach the local history.
    c.DisableStoreOutput = config.HistoryProvider != nullptr;
    // The move has to follow the HistoryProvider test above, which would otherwise read a
    // moved-from config.
    c.Config = std::move(config);
    c.ProviderName = provider_name;
    c.Instructions = instructions;
    c.Model = model;
    auto cl = client(openAIBaseURL(base_url), token, modelapi::KeyStyle::Bearer);
    if (format == kFormatOpenAI)
      return agent::openaiprovider::NewChatCompletionsAgent(modelapi::ChatCompletions(cl), std::move(c));
    return agent::openaiprovider::NewResponsesAgent(modelapi::Responses(cl), std::move(c));
  }
  if (format == kFormatAnthropic) {
    // The messages endpoint lies under the root's "v1", as the protocol's clients address it.
    agent::anthropicprovider::AgentConfig c;
    c.Config = std::move(config);
    c.Instructions = instructions;
    c.Model = model;
    return agent::anthropicprovider::NewAgent(
        modelapi::Messages(client(serverRoot(base_url) + "/v1", token, modelapi::KeyStyle::Anthropic)), std::move(c));
  }
  return fail(sprintf("未知的模型协议格式 %q", format));
}

// An empty result leaves the request without any override. That happens for Off, for an unknown
// format and, with Anthropic and Gemini, for an enabled effort missing from the budget table.
agent::Options reasoningOptions(const std::string& format, bool support_reasoning, const std::string& effort) {
  const Thinking t = resolveThinking(support_reasoning, effort);
  if (t == Thinking::Off) return {};
  const bool enabled = t == Thinking::Enabled;
  if (format == kFormatOpenAI) {
    agent::openaiprovider::ChatRequest req;
    // The effort goes out twice: as reasoning_effort and as a "thinking" object in the extra
    // fields. "none" therefore sends reasoning_effort "none" together with the type "disabled".
    req.fields.set("reasoning_effort", effort);
    req.extra["thinking"] = json::Value::object({{"type", enabled ? "enabled" : "disabled"}});
    return {agent::openaiprovider::ChatCompletionNewParams(std::move(req))};
  }
  if (format == kFormatResponses) {
    agent::openaiprovider::ResponsesRequest req;
    req.fields.set("reasoning", enabled ? json::Value::object({{"effort", effort}, {"summary", "auto"}})
                                        : json::Value::object({{"effort", "none"}}));
    return {agent::openaiprovider::ResponsesNewParams(std::move(req))};
  }
  if (format == kFormatAnthropic) {
    if (!enabled)
      return {agent::anthropicprovider::MessageNewParams(
          json::Value::object({{"thinking", json::Value::object({{"type", "disabled"}})}}))};
    auto it = budgets().find(effort);
    if (it == budgets().end()) return {};
    const int64_t budget = it->second.budget;
    // Anthropic counts thinking tokens within max_tokens and wants the limit above the budget, so
    // 8192 tokens are added for the answer: "max" gives 32768 + 8192 = 40960.
    return {agent::anthropicprovider::MessageNewParams(
        json::Value::object({{"max_tokens", budget + 8192},
                             {"thinking", json::Value::object({{"type", "enabled"}, {"budget_tokens", budget}})}}))};
  }
  if (format == kFormatGemini) {
    // A budget of 0 is how thinking is switched off here; the enabled case names a level instead
    // and asks for the thoughts to be returned.
    if (!enabled)
      return {agent::geminiprovider::GenerateContentConfig(
          json::Value::object({{"thinkingConfig", json::Value::object({{"thinkingBudget", 0}})}}))};
    auto it = budgets().find(effort);
    if (it == budgets().end()) return {};
    return {agent::geminiprovider::GenerateContentConfig(json::Value::object(
        {{"thinkingConfig", json::Value::object({{"thinkingLevel", it->second.level}, {"includeThoughts", true}})}}))};
  }
  return {};
}

}  // namespace detail

Result<Runner> NewRunner(RunnerConfig config) {
  // The first missing setting decides the error, in the order address, token, model. The format
  // comes last, inside protocolAgent.
  if (config.ServerBaseURL.empty()) return fail("缺少服务端地址");
  if (config.Token.empty()) return fail("未登录，无法使用 AI 助理");
  if (config.ModelID <= 0) return fail("未选择推理模型");
  const std::string format = config.ModelFormat.empty() ? kFormatOpenAI : config.ModelFormat;
  // Only the Agent member is moved out of config, so the reasoning fields read further down are
  // still intact.
  auto ag = detail::protocolAgent(format, config.ServerBaseURL, config.Token, ModelIdentifier(config.ModelID),
                                  config.Instructions, std::move(config.Agent), kProviderName);
  if (!ag) return fail(ag.error());
  Runner r;
  r.agent = std::move(*ag);
  r.opts = detail::reasoningOptions(format, config.SupportReasoning, config.ReasoningEffort);
  return r;
}

}  // namespace corvanta::runner
