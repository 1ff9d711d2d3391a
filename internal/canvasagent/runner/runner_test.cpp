/*
 * Tests what the runner and the completion decide without a model server: addresses and names, the
 * order of the settings checks, the choice of reasoning options and the reading of reasoning text.
 * The server address given is never contacted, because building an agent sends nothing and the
 * completion cases all fail before their call.
 */
#include "internal/canvasagent/runner/runner.h"

#include <gtest/gtest.h>

#include "agent/provider/openaiprovider/openaiprovider.h"
#include "internal/canvasagent/runner/complete.h"

namespace corvanta::runner {
namespace {

TEST(Runner, AddressesModelNamesFormatsAndEfforts) {
  EXPECT_EQ(serverRoot("http://h:1/api///"), "http://h:1/api");
  EXPECT_EQ(openAIBaseURL("http://h:1/api///"), "http://h:1/api/v1/");
  EXPECT_EQ(ModelIdentifier(42), "qx-42");
  EXPECT_TRUE(SupportedFormat("openai-responses"));
  // Names are case-sensitive. An empty name is not a supported format either, although NewRunner
  // reads an empty setting as "openai".
  EXPECT_FALSE(SupportedFormat("OpenAI"));
  EXPECT_FALSE(SupportedFormat(""));
  EXPECT_EQ(NormalizeEffort("  HiGh \n"), "high");
  EXPECT_EQ(NormalizeEffort("none"), "none");
  EXPECT_EQ(NormalizeEffort("extreme"), "");
  EXPECT_EQ(SupportedFormats(), (std::vector<std::string>{"openai", "openai-responses", "anthropic", "gemini"}));
}

TEST(Runner, RefusesMissingSettingsInOrder) {
  struct Case {
    RunnerConfig c;
    std::string err;
  };
  RunnerConfig ok;
  ok.ServerBaseURL = "http://127.0.0.1:1";
  ok.Token = "t";
  ok.ModelID = 1;
  RunnerConfig no_url = ok, no_token = ok, no_model = ok, bad_format = ok, cased = ok;
  // The address and the token are both cleared, so getting the address error proves that the
  // address is checked first.
  no_url.ServerBaseURL.clear();
  no_url.Token.clear();
  no_token.Token.clear();
  no_model.ModelID = 0;
  // The quotation mark in the name shows that %q escapes it in the message.
  bad_format.ModelFormat = "grok\"";
  cased.ModelFormat = "Gemini";
  for (const auto& c : std::vector<Case>{{no_url, "缺少服务端地址"},
                                         {no_token, "未登录，无法使用 AI 助理"},
                                         {no_model, "未选择推理模型"},
                                         {bad_format, "未知的模型协议格式 \"grok\\\"\""},
                                         {cased, "未知的模型协议格式 \"Gemini\""}}) {
    auto r = NewRunner(c.c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  auto r = NewRunner(ok);  // empty format: chat completions
  ASSERT_TRUE(r);
  EXPECT_EQ(r->agent->ProviderName(), "tarnbridge");
  // Reasoning support is false by default, so no options are added.
  EXPECT_TRUE(r->opts.empty());
}

TEST(Runner, ThinkingFollowsSupportAndEffort) {
  EXPECT_EQ(detail::resolveThinking(false, "high"), detail::Thinking::Off);
  EXPECT_EQ(detail::resolveThinking(true, ""), detail::Thinking::Off);
  EXPECT_EQ(detail::resolveThinking(true, "none"), detail::Thinking::Disabled);
  EXPECT_EQ(detail::resolveThinking(true, "low"), detail::Thinking::Enabled);
  // "max" is in the budget table, so every protocol yields exactly one option once support is on.
  for (const auto& f : SupportedFormats()) {
    EXPECT_TRUE(detail::reasoningOptions(f, false, "max").empty()) << f;
    EXPECT_EQ(detail::reasoningOptions(f, true, "max").size(), 1u) << f;
  }
}

TEST(Runner, ChatReasoningDeltaReadsTheFirstPresentField) {
  auto update = [](json::Value chunk) {
    agent::ResponseUpdate u;
    u.RawRepresentation = std::move(chunk);
    return u;
  };
  // Wraps a delta in the shape of a stream chunk, {"choices":[{"delta":...}]}.
  auto chunk = [](json::Value delta) {
    return json::Value::object({{"choices", json::Value::array({json::Value::object({{"delta", delta}})})}});
  };
  EXPECT_EQ(chatReasoningDelta(update(chunk(json::Value::object({{"reasoning_content", ""}, {"reasoning", "想"}})))),
            "想");
  EXPECT_EQ(chatReasoningDelta(update(chunk(json::Value::object({{"reasoning", "想"}})))), "想");
  EXPECT_EQ(chatReasoningDelta(update(chunk(json::Value::object({{"reasoning_content", "先"}, {"reasoning", "后"}})))),
            "先");
  // A number in a reasoning field is passed over, as only non-empty strings count.
  EXPECT_EQ(chatReasoningDelta(update(chunk(json::Value::object({{"reasoning", 3}})))), "");
  EXPECT_EQ(chatReasoningDelta(update(json::Value::object({{"choices", json::Value::array()}}))), "");
  // A default update holds no JSON value, so the any_cast gives null and the result is empty.
  EXPECT_EQ(chatReasoningDelta(agent::ResponseUpdate{}), "");
}

// One request is filled in field by field, so each call passes the previous check and stops at the
// next. The last error comes from protocolAgent, which runs before the model is asked.
TEST(Runner, CompleteChecksItsSettingsBeforeAnyCall) {
  CompleteRequest r;
  EXPECT_EQ(Complete(Context::background(), r).error().message(), "缺少服务端地址");
  r.ServerBaseURL = "http://127.0.0.1:1";
  EXPECT_EQ(Complete(Context::background(), r).error().message(), "登录已失效，请重新登录");
  r.Token = "t";
  EXPECT_EQ(Complete(Context::background(), r).error().message(), "未选择推理模型");
  r.ModelID = 3;
  r.ModelFormat = "x";
  EXPECT_EQ(Complete(Context::background(), r).error().message(), "未知的模型协议格式 \"x\"");
}

}  // namespace
}  // namespace corvanta::runner
