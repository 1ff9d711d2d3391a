// The Gemini provider against a real devcloud over HTTP: the key in its header
// and never in the address, whole and streamed answers, the tool-calling loop,
// and one scripted tool-calling conversation giving the same answer through
// every protocol.
#include <gtest/gtest.h>

#include <functional>

#include "agent/provider/anthropicprovider/anthropicprovider.h"
#include "agent/provider/geminiprovider/geminiprovider.h"
#include "agent/provider/openaiprovider/openaiprovider.h"
#include "agent/provider/openaiprovider/responses.h"
#include "agent/provider/testing.h"
#include "agent/testing/testing.h"
#include "agent/tool/functool/functool.h"
#include "base/testing/testing.h"

namespace agent::geminiprovider {
namespace {

using corvanta::Context;
using corvanta::json::Value;
namespace http = corvanta::http;
namespace modelapi = corvanta::modelapi;

using corvanta::testkit::ParseJSON;

class Cloud : public provider::testing::ModelCloud {
 public:
  // The version becomes the path prefix, so "v1beta" yields requests under "/v1beta", the prefix
  // the tests filter by. The key style is chosen per protocol.
  std::shared_ptr<modelapi::Client> client(modelapi::KeyStyle style, std::string version) const {
    modelapi::ClientOptions o = options("/" + version);
    o.key_style = style;
    return std::make_shared<modelapi::Client>(o);
  }
  GeminiClient gemini() const {
    return std::make_shared<modelapi::GeminiModels>(client(modelapi::KeyStyle::Google, "v1beta"));
  }
};

// A configuration naming only the model.
AgentConfig model(std::string name) {
  AgentConfig c;
  c.Model = std::move(name);
  return c;
}

// One instance, built on first use and shared by all tests here. Each test therefore resets it
// before scripting answers, or requests and scripts of an earlier test would leak into its counts.
Cloud& cloud() {
  static Cloud c;
  return c;
}

using agent::testing::Pull;
using agent::testing::Pulled;

TEST(GeminiProviderGenerate, StreamsChunksThenTheUsageAndKeepsTheKeyInItsHeader) {
  cloud().reset();
  cloud().script(R"([{"reasoning":"想","text":["Hel","lo"],"usage":{"input":10,"output":4}}])");
  // Drives the run function directly, so the updates are seen exactly as the provider yields them,
  // with no tool-calling loop in between.
  auto run = detail::geminiRun(cloud().gemini(), model("qx-9"));
  auto got = Pull(run({}, {message::NewText("user", "hi")}, {Stream(true)}));
  // A thought chunk, two text chunks, the closing chunk with the usage, then
  // the usage alone.
  ASSERT_EQ(got.size(), 5u);
  std::string text;
  for (auto& [u, e] : got) {
    ASSERT_FALSE(e) << e->message();
    EXPECT_EQ(u->Role, "assistant");
    EXPECT_TRUE(u->ResponseID.empty());
    text += u->String();
  }
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(got[0].first->Contents.at(0)->kind(), "reasoning");
  EXPECT_EQ(got[3].first->FinishReason, "stop");
  // The closing chunk is still yielded, though empty, because it carries the finish reason; its
  // usage is held back for the next update.
  EXPECT_TRUE(got[3].first->Contents.empty());
  const auto& last = got.back().first;
  ASSERT_EQ(last->Contents.size(), 1u);
  auto* usage = dynamic_cast<message::UsageContent*>(last->Contents[0].get());
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->Details.InputTokenCount, 10);
  EXPECT_EQ(usage->Details.OutputTokenCount, 4);
  // The usage update is built fresh after the loop, so the finish reason is not reported twice.
  EXPECT_TRUE(last->FinishReason.empty());

  // Read before the second run at the end of this test, which sends another request and would
  // change the count.
  auto reqs = cloud().requests("/v1beta/models/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].get_string("path"), "/v1beta/models/qx-9:streamGenerateContent");
  EXPECT_EQ(reqs[0].get_string("query"), "alt=sse");
  EXPECT_EQ(reqs[0].find("headers")->get_string("x-goog-api-key"), cloud().token());
  // The dump also contains the header, where the key belongs, so a plain search for the key would
  // always match. The key followed by an ampersand is the form it would have inside a query
  // string.
  EXPECT_EQ(reqs[0].dump().find(cloud().token() + "&"), std::string::npos);
  EXPECT_EQ(reqs[0].get_string("query").find(cloud().token()), std::string::npos);

  // A consumer that stops after the first update gets no usage update.
  EXPECT_EQ(Pull(run({}, {message::NewText("user", "hi")}, {Stream(true)}), 1).size(), 1u);
}

TEST(GeminiProviderGenerate, AWholeAnswerCarriesItsCallsAndUsage) {
  cloud().reset();
  cloud().script(R"([{"text":"好","tool_calls":[{"name":"a","arguments":{"x":1}}],"usage":{"input":3,"output":2}}])");
  auto got = Pull(detail::geminiRun(cloud().gemini(), model("qx-9"))({}, {message::NewText("user", "hi")}, {}));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].second);
  std::vector<std::string> kinds;
  for (const auto& c : got[0].first->Contents) kinds.emplace_back(c->kind());
  // Usage comes last because run appends it after the parts of the answer; a whole call has no
  // separate usage update.
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "functionCall", "usage"}));
  // Arguments are kept as JSON text, not as a parsed value.
  EXPECT_EQ(dynamic_cast<message::FunctionCallContent*>(got[0].first->Contents[1].get())->Arguments, R"({"x":1})");
  // An answer that contains a call still reports "stop" here, so a caller must look at the
  // contents, not the finish reason, to find calls.
  EXPECT_EQ(got[0].first->FinishReason, "stop");
}

TEST(GeminiProviderGenerate, UsageOfTheLastChunkClosesTheStreamAndABlockedPromptIsContent) {
  auto run = detail::geminiRun(cloud().gemini(), model("qx-9"));
  // Three chunks, the last two with usage, then one update with the last usage alone.
  cloud().reset();
  // Two scripted answers, taken in order: the first serves the streamed run, the second the whole
  // call further down. A reset between the two runs would lose the second.
  cloud().script(
      R"([{"reasoning":["r"],"text":["a"],"usage":{"input":2,"output":1},"usage_every_chunk":true},{"block_reason":"SAFETY","usage":{"input":5}}])");
  auto got = Pull(run({}, {message::NewText("user", "hi")}, {Stream(true)}));
  ASSERT_EQ(got.size(), 4u);
  // Usage must not show up among the contents of the chunk updates, even when the chunk itself
  // carries it.
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(got[i].second);
    for (const auto& c : got[i].first->Contents) EXPECT_NE(c->kind(), "usage") << i;
  }
  // The raw chunks show where usage really arrived: not with the thought, but already with the
  // text. This proves that the loop above checks something that could fail.
  EXPECT_FALSE(std::any_cast<Value>(got[0].first->RawRepresentation).find("usageMetadata"));
  EXPECT_TRUE(std::any_cast<Value>(got[1].first->RawRepresentation).find("usageMetadata"));
  ASSERT_EQ(got[3].first->Contents.size(), 1u);
  EXPECT_EQ(got[3].first->Contents[0]->kind(), "usage");
  // The closing update refers to the same chunk as the third update, so the usage of the third
  // chunk has replaced that of the second.
  EXPECT_EQ(std::any_cast<Value>(got[3].first->RawRepresentation).dump(),
            std::any_cast<Value>(got[2].first->RawRepresentation).dump());

  auto blocked = Pull(run({}, {message::NewText("user", "hi")}, {}));
  ASSERT_EQ(blocked.size(), 1u);
  // A blocked prompt is no run error: the stream yields a normal update whose first content
  // describes the block, and the usage still follows it.
  ASSERT_FALSE(blocked[0].second);
  const auto& contents = blocked[0].first->Contents;
  ASSERT_EQ(contents.size(), 2u);
  auto* e = dynamic_cast<message::ErrorContent*>(contents[0].get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "prompt blocked by Gemini content filter");
  EXPECT_EQ(e->ErrorCode, "SAFETY");
  EXPECT_EQ(contents[1]->kind(), "usage");
  EXPECT_TRUE(blocked[0].first->FinishReason.empty());
}

TEST(GeminiProviderGenerate, OneToolConversationGivesTheSameAnswerThroughEveryProtocol) {
  // A factory, not a finished agent, because each run below needs a new agent holding its own tool
  // instance.
  struct Protocol {
    const char* name;
    std::function<AgentPtr(agent::Config)> make;
  } protocols[] = {
      {"chat",
       [](agent::Config c) {
         openaiprovider::AgentConfig a;
         a.Config = std::move(c);
         a.Model = "qx-1";
         a.Instructions = "你是助手";
         return openaiprovider::NewChatCompletionsAgent(
             modelapi::ChatCompletions(cloud().client(modelapi::KeyStyle::Bearer, "v1")), a);
       }},
      {"anthropic",
       [](agent::Config c) {
         anthropicprovider::AgentConfig a;
         a.Config = std::move(c);
         a.Model = "qx-1";
         a.Instructions = "你是助手";
         return anthropicprovider::NewAgent(
             anthropicprovider::MessagesClient(cloud().client(modelapi::KeyStyle::Anthropic, "v1")), a);
       }},
      {"gemini",
       [](agent::Config c) {
         AgentConfig a;
         a.Config = std::move(c);
         a.Model = "qx-1";
         a.Instructions = "你是助手";
         return NewAgent(cloud().gemini(), a);
       }},
  };
  // Three protocols, each whole and streamed, make six runs of the same conversation. The reset in
  // each run starts its script from the first answer.
  for (const auto& p : protocols)
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (streamed ? " streamed" : " whole"));
      cloud().reset();
      // The first answer asks for the tool, the second is the text given after the tool's result,
      // so one run takes two model calls.
      cloud().script(R"([{"tool_calls":[{"name":"get_weather","arguments":{"city":"北京"}}]},{"text":"北京晴"}])");
      auto weather = std::make_shared<agent::testing::WeatherTool>();
      agent::Config c;
      c.Tools = {weather};
      auto resp = Collect(p.make(c)->RunText({}, "北京天气？", {Stream(streamed)}));
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ((*resp)->String(), "北京晴");
      // The tool is created anew for each run, so exactly one call is expected and not a running
      // total.
      EXPECT_EQ(weather->calls, 1);
    }

  // A stream that a server ends cleanly before its closing event ([DONE], message_stop, a
  // finish reason) is an answer cut short, in every protocol: the run ends with an error.
  for (const auto& p : protocols) {
    SCOPED_TRACE(std::string(p.name) + " cut short");
    cloud().reset();
    // The text pieces add up to a full sentence, yet the run must fail: only the protocol's
    // closing event proves that an answer is complete.
    cloud().script(R"([{"text":["北京","晴"],"end_after":2}])");
    auto resp = Collect(p.make({})->RunText({}, "北京天气？", {Stream(true)}));
    ASSERT_FALSE(resp);
    // Checks the error's identity as well as its text, so a caller can recognise a cut-off answer
    // after it has passed through the agent and Collect.
    EXPECT_TRUE(resp.error().is(modelapi::ErrIncompleteAnswer())) << resp.error().message();
    EXPECT_EQ(resp.error().message(), "模型回复不完整");
  }
  // Runs the Gemini conversation once more on a reset cloud, so that the request list read below
  // holds this conversation alone.
  cloud().reset();
  cloud().script(R"([{"tool_calls":[{"name":"get_weather","arguments":{"city":"北京"}}]},{"text":"北京晴"}])");
  {
    auto weather = std::make_shared<agent::testing::WeatherTool>();
    agent::Config c;
    c.Tools = {weather};
    // Index 2 is the Gemini entry; reordering the table above would leave the request checks below
    // without Gemini requests.
    ASSERT_TRUE(Collect(protocols[2].make(c)->RunText({}, "北京天气？", {Stream(false)})));
  }

  // The second Gemini request sends the function response under the call's
  // name.
  auto reqs = cloud().requests("/v1beta/models/");
  ASSERT_EQ(reqs.size(), 2u);
  Value second = ParseJSON(reqs[1].get_string("body"));
  EXPECT_EQ(second.find("systemInstruction")->dump(), R"({"parts":[{"text":"你是助手"}],"role":"user"})");
  const auto& contents = second.find("contents")->as_array();
  // The user's question, the model's call and the tool's response. The instructions are not among
  // them, since they travel in systemInstruction.
  ASSERT_EQ(contents.size(), 3u);
  // The call goes back with the signature devcloud attached to it, on the call's own part
  // (devcloud refuses it otherwise, as the service does).
  const auto& called = contents[1].find("parts")->as_array();
  ASSERT_EQ(called.size(), 1u);
  EXPECT_NE(called[0].find("functionCall"), nullptr);
  EXPECT_FALSE(called[0].get_string("thoughtSignature").empty());
  const Value* fr = contents[2].find("parts")->as_array().at(0).find("functionResponse");
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->get_string("name"), "get_weather");
  // The tool's JSON object becomes the response itself, without a wrapper around it.
  EXPECT_EQ(fr->find("response")->dump(), R"({"city":"北京","sky":"晴"})");
}

// An answer whose list is an object ("candidates" of Gemini, "content" of Anthropic), whole or
// as a stream chunk, ends the turn with an error; the program goes on.
TEST(GeminiProviderGenerate, AnAnswerWhoseListIsAnObjectEndsTheTurnWithAnError) {
  // A factory without tools or instructions: the malformed answer must end the very first model
  // call.
  auto gemini = [] {
    AgentConfig a;
    a.Model = "qx-1";
    return NewAgent(cloud().gemini(), a);
  };
  auto anthropic = [] {
    anthropicprovider::AgentConfig a;
    a.Model = "qx-1";
    return anthropicprovider::NewAgent(
        anthropicprovider::MessagesClient(cloud().client(modelapi::KeyStyle::Anthropic, "v1")), a);
  };
  // The message names the provider, the field and the kind of JSON found, so the cases can tell
  // this failure from any other error.
  const std::string geminiError = R"(geminiprovider: malformed answer: "candidates" is a JSON object, not a list)";
  struct Case {
    const char* name;
    std::function<AgentPtr()> make;
    const char* path;
    bool streamed;
    std::string body, error;
  } cases[] = {
      {"gemini whole", gemini, "/v1beta/models/qx-1:generateContent", false, R"({"candidates":{"a":1}})", geminiError},
      {"gemini streamed", gemini, "/v1beta/models/qx-1:streamGenerateContent", true,
       "data: {\"candidates\":{\"a\":1}}\n\n", geminiError},
      {"anthropic whole", anthropic, "/v1/messages", false, R"({"id":"msg_1","type":"message","content":{"a":1}})",
       R"(anthropicprovider: malformed answer: "content" is a JSON object, not a list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    // The status is 200, so the error has to come from reading the body and not from the HTTP
    // layer.
    cloud().force(c.path, 200, 1, c.body);
    auto resp = Collect(c.make()->RunText({}, "北京天气？", {Stream(c.streamed)}));
    ASSERT_FALSE(resp);
    // Searches for the text instead of comparing it whole, which leaves room for wording added
    // around it on the way up.
    EXPECT_NE(resp.error().message().find(c.error), std::string::npos) << resp.error().message();
    // A single request shows that the malformed answer was neither retried nor followed by another
    // turn of the tool-calling loop.
    EXPECT_EQ(cloud().requests(c.path).size(), 1u);
  }
}

// A creation time in seconds that the clock cannot hold (it would overflow on the way to its
// nanoseconds) leaves the update without a time, in the chat and the Responses protocol.
TEST(GeminiProviderGenerate, ACreationTimeBeyondTheClockLeavesTheTimeOut) {
  openaiprovider::AgentConfig config;
  config.Model = "qx-1";
  // 9223372037 s is 9223372037000000000 ns, just above the signed 64-bit maximum of
  // 9223372036854775807; one second less would still fit. The Responses stream uses this value in
  // its first event and its negative in the last, so both ends of the range are covered.
  struct Case {
    const char* name;
    // Run functions are used instead of agents because the check is on the time of each single
    // update, before anything is collected into one response.
    agent::RunFunc run;
    const char* path;
    bool streamed;
    std::string body;
  } cases[] = {
      {"chat",
       openaiprovider::detail::chatRun(modelapi::ChatCompletions(cloud().client(modelapi::KeyStyle::Bearer, "v1")),
                                       config),
       "/v1/chat/completions", false,
       R"({"id":"c1","created":9223372037,"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"晴"}}]})"},
      {"responses",
       openaiprovider::detail::responsesRun(modelapi::Responses(cloud().client(modelapi::KeyStyle::Bearer, "v1")),
                                            config),
       "/v1/responses", true,
       "event: response.created\ndata: "
       R"({"type":"response.created","sequence_number":0,"response":{"id":"r1","created_at":9223372037,"status":"in_progress","output":[]}})"
       "\n\nevent: response.completed\ndata: "
       R"({"type":"response.completed","sequence_number":1,"response":{"id":"r1","created_at":-9223372037,"status":"completed","output":[]}})"
       "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    cloud().force(c.path, 200, 1, c.body);
    auto got = Pull(c.run({}, {message::NewText("user", "hi")}, {Stream(c.streamed)}));
    // Without this, a run that yields nothing would pass, as the loop below would have no update
    // to check.
    ASSERT_FALSE(got.empty());
    for (const auto& [u, e] : got) {
      // The unusable time must not fail the run either: the update arrives as usual, with its time
      // unset rather than wrapped or clamped.
      ASSERT_FALSE(e) << e->message();
      EXPECT_FALSE(u->CreatedAt.has_value());
    }
  }
}

}  // namespace
}  // namespace agent::geminiprovider
