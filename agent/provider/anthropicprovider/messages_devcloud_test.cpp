// The Anthropic messages provider against a real devcloud over HTTP: request
// bodies and headers as the server receives them, whole and streamed answers,
// in-band stream errors and the tool-calling loop.
#include <gtest/gtest.h>

#include "agent/provider/anthropicprovider/anthropicprovider.h"
#include "agent/provider/testing.h"
#include "agent/testing/testing.h"
#include "agent/tool/functool/functool.h"
#include "base/testing/testing.h"

namespace agent::anthropicprovider {
namespace {

using corvanta::Context;
using corvanta::json::Value;
namespace http = corvanta::http;
namespace modelapi = corvanta::modelapi;

using corvanta::testkit::ParseJSON;

// Narrows the shared test cloud to the messages endpoint and hands out clients that use the
// Anthropic key style, under which the token is expected in "x-api-key".
class Cloud : public provider::testing::ModelCloud {
 public:
  // The qualified call is needed: this overload hides the base class's requests, so an unqualified
  // call with a path would not compile.
  std::vector<Value> requests() { return ModelCloud::requests("/v1/messages"); }
  MessagesClient client() const {
    modelapi::ClientOptions o = options("/v1");
    o.key_style = modelapi::KeyStyle::Anthropic;
    return MessagesClient(std::make_shared<modelapi::Client>(o));
  }
};

// One server for all the tests here, started on first use. Scripts and recorded requests outlive a
// single test, so each test calls reset() before it scripts an answer; otherwise the request
// counts below would include earlier traffic.
Cloud& cloud() {
  static Cloud c;
  return c;
}

using agent::testing::Pull;
using agent::testing::Pulled;

// The kinds of an update's contents joined by commas, or an empty string when the update carries
// none, as with pings and block boundaries.
std::string kinds(const ResponseUpdatePtr& u) {
  std::string out;
  for (const auto& c : u->Contents) out += (out.empty() ? "" : ",") + std::string(c->kind());
  return out;
}

// A configuration naming only the model.
AgentConfig model(std::string name) {
  AgentConfig c;
  c.Model = std::move(name);
  return c;
}

TEST(AnthropicProviderMessages, StreamsTextDeltasAndClosesWithFinishAndUsage) {
  cloud().reset();
  // Two text pieces give two deltas. The cached count is kept apart from the input count here,
  // which matters for the usage check further down.
  cloud().script(R"([{"text":["Hel","lo"],"usage":{"input":10,"output":4,"cached":2}}])");
  auto run = detail::messagesRun(cloud().client(), model("qx-5"));
  auto got = Pull(run({}, {message::NewText("user", "hi")}, {Stream(true)}));
  // message_start, ping, block start, two deltas, block stop, message_delta,
  // message_stop, usage.
  ASSERT_EQ(got.size(), 9u);
  // One entry per update in stream order. Events without content still produce an update, so a
  // consumer sees the whole protocol and must be ready for empty contents.
  std::vector<std::string> want = {"", "", "text", "text", "text", "", "", "", "usage"};
  for (size_t i = 0; i < got.size(); ++i) {
    // Stops at the first error, since the lines after it dereference the update.
    ASSERT_FALSE(got[i].second) << got[i].second->message();
    EXPECT_EQ(kinds(got[i].first), want[i]) << i;
    EXPECT_EQ(got[i].first->Role, "assistant");
  }
  std::string text;
  for (auto& [u, e] : got) text += u->String();
  EXPECT_EQ(text, "Hello");
  // The closing update is the provider's own addition after message_stop. It has no response id,
  // but its message id repeats the response id of the first update, which lets a consumer tie the
  // usage to the answer.
  const auto& last = got.back().first;
  EXPECT_EQ(last->FinishReason, "stop");
  EXPECT_TRUE(last->ResponseID.empty());
  EXPECT_EQ(last->MessageID, got[0].first->ResponseID);
  EXPECT_TRUE(got[0].first->ResponseID.starts_with("msg_"));
  auto* usage = dynamic_cast<message::UsageContent*>(last->Contents[0].get());
  // Cached tokens count as input: 10 + 2 = 12. The 2 is reported again below as the cached share.
  EXPECT_EQ(usage->Details.InputTokenCount, 12);
  EXPECT_EQ(usage->Details.OutputTokenCount, 4);
  EXPECT_EQ(usage->Details.CachedInputTokenCount, 2);

  auto reqs = cloud().requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Value& headers = *reqs[0].find("headers");
  EXPECT_EQ(headers.get_string("x-api-key"), cloud().token());
  EXPECT_EQ(headers.get_string("anthropic-version"), "2023-06-01");
  // The body is parsed and dumped again so that the comparison does not depend on the member order
  // on the wire. "stream" is not set by buildMessageParams; it is added on the way to the server.
  EXPECT_EQ(
      ParseJSON(reqs[0].get_string("body")).dump(),
      R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"qx-5","stream":true})");

  // A consumer that stops early gets nothing more, not even the usage.
  EXPECT_EQ(Pull(run({}, {message::NewText("user", "hi")}, {Stream(true)}), 1).size(), 1u);
}

TEST(AnthropicProviderMessages, AStreamedToolCallArrivesWholeAtItsBlockStop) {
  cloud().reset();
  // The arguments are sent in three fragments, none of which needs to be valid JSON alone, so the
  // provider has to gather them before it can hand out a call.
  cloud().script(R"([{"tool_calls":[{"name":"lookup","arguments":"{\"q\":\"上海\"}","fragments":3}]}])");
  auto got =
      Pull(detail::messagesRun(cloud().client(), model("qx-5"))({}, {message::NewText("user", "hi")}, {Stream(true)}));
  std::vector<std::shared_ptr<message::FunctionCallContent>> calls;
  for (auto& [u, e] : got) {
    ASSERT_FALSE(e);
    for (const auto& c : u->Contents)
      if (auto f = std::dynamic_pointer_cast<message::FunctionCallContent>(c)) {
        EXPECT_EQ(u->RawRepresentation.type(), typeid(Value));
        // The raw event behind the call is the block's stop, which shows that nothing was handed
        // out while fragments were still arriving.
        EXPECT_EQ(std::any_cast<Value>(u->RawRepresentation).get_string("type"), "content_block_stop");
        calls.push_back(f);
      }
  }
  // One call for three fragments; handing out each piece would make this three.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->Name, "lookup");
  EXPECT_EQ(calls[0]->Arguments, R"({"q":"上海"})");
  EXPECT_TRUE(calls[0]->CallID.starts_with("toolu_"));
  EXPECT_EQ(got.back().first->FinishReason, "tool_calls");
}

TEST(AnthropicProviderMessages, AnInBandErrorEndsTheStreamOnce) {
  cloud().reset();
  cloud().script(R"([{"text":["a","b"],"error":"服务繁忙"}])");
  auto got =
      Pull(detail::messagesRun(cloud().client(), model("qx-5"))({}, {message::NewText("user", "hi")}, {Stream(true)}));
  // Guards the back() below, which is undefined on an empty vector.
  ASSERT_FALSE(got.empty());
  size_t errors = 0;
  for (auto& [u, e] : got) errors += e ? 1 : 0;
  // One error, and the next check finds it in the last item, so no update, finish or usage follows
  // a failed stream. Text that came before the error may still have been delivered.
  EXPECT_EQ(errors, 1u);
  ASSERT_TRUE(got.back().second);
  // Searches inside the message, because the server's text may be wrapped in more words.
  EXPECT_NE(got.back().second->message().find("服务繁忙"), std::string::npos);
}

TEST(AnthropicProviderMessages, AWholeAnswerPutsCallsAfterTheOtherBlocksAndUsageLast) {
  cloud().reset();
  cloud().script(
      R"([{"reasoning":"想","text":"好","tool_calls":[{"name":"a","arguments":"{}"},{"name":"b","arguments":"{\"x\":1}"}],"usage":{"input":3,"output":2}}])");
  auto got =
      Pull(detail::messagesRun(cloud().client(), model("qx-5"))({}, {message::NewText("user", "hi")}, {Stream(false)}));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].second);
  // The whole answer is a single update. Calls come after the other blocks in the order the model
  // made them, and usage closes the list, so a reader can rely on position: index 2 is call "a"
  // and index 3 is call "b".
  EXPECT_EQ(kinds(got[0].first), "reasoning,text,functionCall,functionCall,usage");
  EXPECT_EQ(got[0].first->FinishReason, "tool_calls");
  // Unlike the closing update of a stream, this one carries both ids, and they are equal.
  EXPECT_EQ(got[0].first->MessageID, got[0].first->ResponseID);
  auto* second = dynamic_cast<message::FunctionCallContent*>(got[0].first->Contents[3].get());
  EXPECT_EQ(second->Arguments, R"({"x":1})");
}

TEST(AnthropicProviderMessages, AnAgentRunCallsTheToolAndSendsItsResultBack) {
  // Runs the same conversation whole and streamed, with a fresh script for each, since the tool
  // loop must behave alike in both modes.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    cloud().reset();
    // Two scripted answers make two requests: the first answer asks for the tool, and the second
    // is given once the tool's result has been sent back.
    cloud().script(R"([{"tool_calls":[{"name":"get_weather","arguments":{"city":"北京"}}]},{"text":"北京晴"}])");
    auto weather = std::make_shared<agent::testing::WeatherTool>();
    AgentConfig c;
    c.Model = "qx-7";
    // The surrounding spaces must be gone from the system block checked below. buildMessageParams
    // does not trim, so this happens before the instructions reach it.
    c.Instructions = "  你是助手  ";
    c.Config.Tools = {weather};
    auto agent = NewAgent(cloud().client(), c);
    EXPECT_EQ(agent->ProviderName(), "anthropic");
    auto resp = Collect(agent->RunText({}, "北京天气？", {Stream(streamed)}));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->String(), "北京晴");
    EXPECT_EQ(weather->calls, 1);

    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 2u);
    Value first = ParseJSON(reqs[0].get_string("body"));
    EXPECT_EQ(first.find("system")->dump(), R"([{"text":"你是助手","type":"text"}])");
    EXPECT_EQ(
        first.find("tools")->dump(),
        R"([{"description":"查天气","input_schema":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"},"name":"get_weather"}])");
    Value second = ParseJSON(reqs[1].get_string("body"));
    ASSERT_TRUE(second.find("messages")) << second.dump();
    const auto& msgs = second.find("messages")->as_array();
    // The second request repeats the conversation: the question, the assistant's tool call, and
    // the tool's result as a user message.
    ASSERT_EQ(msgs.size(), 3u);
    // Calls come last in an assistant message, so the final block is the tool use even if other
    // blocks precede it.
    const Value& use = msgs[1].find("content")->as_array().back();
    EXPECT_EQ(use.get_string("type"), "tool_use");
    EXPECT_EQ(use.find("input")->dump(), R"({"city":"北京"})");
    // The call id is made up by the server for each run, so the expected value takes it from the
    // request itself. That also proves the result points back at the call it answers. The tool's
    // result travels as JSON text inside a text block.
    EXPECT_EQ(msgs[2].dump(),
              Value::object(
                  {{"content", Value::array({Value::object(
                                   {{"content", Value::array({Value::object(
                                                    {{"text", R"({"city":"北京","sky":"晴"})"}, {"type", "text"}})})},
                                    {"is_error", false},
                                    {"tool_use_id", use.get_string("id")},
                                    {"type", "tool_result"}})})},
                   {"role", "user"}})
                  .dump());
  }
}

TEST(AnthropicProviderMessages, TheRequestRecordsHeaderMembersGoOutAsHeadersUnchanged) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    cloud().reset();
    cloud().script(R"([{"text":"好"}])");
    auto run = detail::messagesRun(cloud().client(), model("qx-5"));
    // Two members are meant for headers and one for the body, in a single record, so the checks
    // can show that the split moves the first two and leaves "temperature" where it was. The space
    // in "wrk 2" must survive unescaped.
    auto params = MessageNewParams(
        ParseJSON(R"({"anthropic-user-profile-id":"up_1","anthropic-workspace-id":"wrk 2","temperature":0.5})"));
    auto got = Pull(run({}, {message::NewText("user", "hi")}, {Stream(streamed), params}));
    ASSERT_FALSE(got.empty());
    ASSERT_FALSE(got.back().second);
    auto reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Value& headers = *reqs[0].find("headers");
    EXPECT_EQ(headers.get_string("anthropic-user-profile-id"), "up_1");
    EXPECT_EQ(headers.get_string("anthropic-workspace-id"), "wrk 2");
    Value body = ParseJSON(reqs[0].get_string("body"));
    EXPECT_EQ(body.find("anthropic-user-profile-id"), nullptr);
    EXPECT_EQ(body.find("anthropic-workspace-id"), nullptr);
    EXPECT_EQ(body.find("temperature")->dump(), "0.5");
  }
  // A value that would break the request's head is refused before anything is sent.
  cloud().reset();
  auto bad = MessageNewParams(ParseJSON(R"({"anthropic-workspace-id":"w\r\nX-Other: 1"})"));
  auto got = Pull(detail::messagesRun(cloud().client(), model("qx-5"))({}, {message::NewText("user", "hi")}, {bad}));
  // The refusal comes through the same channel as a server error: a single item with the error
  // set, not an exception.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].second);
  EXPECT_EQ(got[0].second->message(),
            R"(modelapi: the request header "anthropic-workspace-id" holds a control character)");
  EXPECT_TRUE(cloud().requests().empty());
}

// A tool call's arguments are its input's text as the answer spelled it: members in their
// order, "<", ">" and "&" as they came, and in a stream the very text its pieces made.
TEST(AnthropicProviderMessages, AToolCallsArgumentsAreItsInputTextAsReceived) {
  // Returns the first function call among the items, or null, which the callers assert on. An
  // error is recorded as a test failure without ending the search, and an item without an update
  // is read as one with no contents.
  auto call = [](const Pulled& got) -> std::shared_ptr<message::FunctionCallContent> {
    for (const auto& [u, e] : got) {
      if (e) ADD_FAILURE() << e->message();
      for (const auto& c : u ? u->Contents : message::Contents{})
        if (auto f = std::dynamic_pointer_cast<message::FunctionCallContent>(c)) return f;
    }
    return nullptr;
  };
  cloud().reset();
  // The input is chosen to change under a parse and dump: "z" stands before "a", which sorted keys
  // would swap, and 1.50 would be likely to lose its zero. The arguments must therefore be cut
  // from the received text.
  cloud().force(
      "/v1/messages", 200, 1,
      R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"f","input":{"z":"<b>&","a":1.50}}],"stop_reason":"tool_use"})");
  auto whole =
      call(Pull(detail::messagesRun(cloud().client(), model("qx-5"))({}, {message::NewText("user", "hi")}, {})));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Arguments, R"({"z":"<b>&","a":1.50})");

  // Frames one server-sent event. The blank line at the end is what closes the event; without it
  // the next one would run into it.
  auto event = [](const std::string& type, const std::string& data) {
    return "event: " + type + "\ndata: " + data + "\n\n";
  };
  // The input is cut in the middle of a string value: {"z": "<b> and then &", "a": 1.50}. Neither
  // piece parses alone, and joined they keep the spaces after the colons, which the final check
  // looks for.
  std::string stream =
      event("message_start",
            R"({"type":"message_start","message":{"id":"msg_2","type":"message","role":"assistant","content":[]}})") +
      event(
          "content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_2","name":"f","input":{}}})") +
      event(
          "content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"z\": \"<b>"}})") +
      event(
          "content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"&\", \"a\": 1.50}"}})") +
      event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
      event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") +
      event("message_stop", R"({"type":"message_stop"})");
  cloud().reset();
  cloud().force("/v1/messages", 200, 1, stream);
  auto streamed = call(
      Pull(detail::messagesRun(cloud().client(), model("qx-5"))({}, {message::NewText("user", "hi")}, {Stream(true)})));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->Arguments, R"({"z": "<b>&", "a": 1.50})");
}

}  // namespace
}  // namespace agent::anthropicprovider
