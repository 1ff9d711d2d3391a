// The Responses provider against a real devcloud over HTTP: streamed updates, the tool loop
// with and without server-side storage, and background responses resumed by token.
#include <gtest/gtest.h>

#include "agent/provider/openaiprovider/responses.h"
#include "agent/provider/testing.h"
#include "agent/testing/testing.h"
#include "agent/tool/functool/functool.h"
#include "base/testing/testing.h"

namespace agent::openaiprovider {
namespace {

using corvanta::Context;
using corvanta::json::Value;
namespace http = corvanta::http;
namespace modelapi = corvanta::modelapi;

using corvanta::testkit::ParseJSON;

// Adapts the shared model cloud to the Responses endpoint: requests are narrowed to
// "/v1/responses", and the client it hands out talks to the same server, so a test scripts the
// answers, runs the provider and then reads back what was sent.
class Cloud : public provider::testing::ModelCloud {
 public:
  // Model requests received, oldest first: path and body.
  std::vector<std::pair<std::string, Value>> requests() {
    std::vector<std::pair<std::string, Value>> out;
    for (const Value& r : ModelCloud::requests("/v1/responses")) {
      std::string path = r.get_string("path");
      // The query is joined to the path so a test can compare a resume address as one string, such
      // as "/v1/responses/<id>?stream=true&starting_after=4".
      if (std::string q = r.get_string("query"); !q.empty()) path += "?" + q;
      // A body that does not parse is kept as a null Value, so the list still has one entry per
      // request and its indexes follow the order of arrival.
      auto body = corvanta::json::parse(r.get_string("body"));
      out.emplace_back(path, body ? *body : Value());
    }
    return out;
  }
  // Builds a new client at each call; scripts and recorded requests belong to the cloud, so
  // clients can be thrown away between runs.
  Responses client() const { return Responses(std::make_shared<modelapi::Client>(options("/v1/"))); }
};

// One cloud is shared by the tests of this file and built at first use. Scripts and recorded
// requests outlive a test, so each test resets it before scripting answers or counting requests.
Cloud& cloud() {
  static Cloud c;
  return c;
}

AgentConfig config() {
  AgentConfig c;
  c.Model = "qx-7";
  return c;
}

using agent::testing::Pull;
using agent::testing::Pulled;

// Runs one streamed answer that has both text and a tool call, and checks what must stay constant
// over the stream against what belongs to the last update alone.
TEST(OpenAIProviderResponsesDevcloud, StreamedCreateFillsIdsAndEndsWithToolCallsAndUsage) {
  cloud().reset();
  cloud().script(R"([{"text":["Hel","lo"],"tool_calls":[{"name":"lookup","arguments":"{}","fragments":2}],
                      "usage":{"input":11,"output":7}}])");
  auto run = detail::responsesRun(cloud().client(), config());
  auto got = Pull(run({}, {message::NewText("user", "hi")}, {Stream(true)}));
  // Guards the front() and back() calls below, which need a list that is not empty.
  ASSERT_GT(got.size(), 5u);
  for (auto& [u, e] : got) ASSERT_FALSE(e) << e->message();
  const auto& first = got.front().first;
  EXPECT_TRUE(first->ResponseID.starts_with("resp_"));
  EXPECT_NE(first->CreatedAt, Timestamp{});
  ASSERT_TRUE(first->ConversationID);
  // With storage left on, the conversation id is the response id: it is what a following request
  // can continue from.
  EXPECT_EQ(*first->ConversationID, first->ResponseID);
  std::string text;
  int calls = 0;
  // Background responses were not allowed in this run, so createContinuationToken gives an empty
  // token for each event.
  for (auto& [u, e] : got) {
    EXPECT_EQ(u->ResponseID, first->ResponseID);
    EXPECT_EQ(u->CreatedAt, first->CreatedAt);
    EXPECT_TRUE(u->ContinuationToken.empty());
    text += u->String();
    // The arguments arrive in two fragments, yet one call is expected: the call content is built
    // when its item is done, not from the argument fragments.
    for (auto& c : u->Contents) calls += dynamic_cast<message::FunctionCallContent*>(c.get()) != nullptr;
  }
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(calls, 1);
  const auto& last = got.back().first;
  // The server reports the response as completed, which maps to "stop"; having seen a function
  // call turns that into "tool_calls".
  EXPECT_EQ(last->FinishReason, "tool_calls");
  EXPECT_EQ(last->Usage().InputTokenCount, 11);
  EXPECT_EQ(last->Usage().OutputTokenCount, 7);
}

// A failure reported in band is content of the last updates and the stream ends as the server
// closes it; a stream that ends before any closing event is an answer cut short.
TEST(OpenAIProviderResponsesDevcloud, AFailureIsContentAndACutStreamAnError) {
  // The run function holds no state of a single answer, so it serves both halves of the test,
  // across the reset between them.
  auto run = detail::responsesRun(cloud().client(), config());
  cloud().reset();
  cloud().script(R"([{"text":["a"],"error":"upstream busy"}])");
  auto failed = Pull(run({}, {message::NewText("user", "hi")}, {Stream(true)}));
  ASSERT_FALSE(failed.empty());
  std::vector<std::string> errors;
  for (auto& [u, e] : failed) {
    // The scripted failure has to come through as content, so an error beside an update fails the
    // test here.
    ASSERT_FALSE(e) << e->message();
    for (auto& c : u->Contents)
      if (auto* err = dynamic_cast<message::ErrorContent*>(c.get())) errors.push_back(err->Message);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"upstream busy"});

  cloud().reset();
  cloud().script(R"([{"text":["a","b"],"end_after":3}])");
  auto cut = Pull(run({}, {message::NewText("user", "hi")}, {Stream(true)}));
  // Three events pass before the stream ends, giving three updates, and the fourth entry carries
  // the error: 3 + 1 = 4.
  ASSERT_EQ(cut.size(), 4u);
  ASSERT_TRUE(cut.back().second);
  EXPECT_EQ(cut.back().second->message(), "模型回复不完整");
}

// Without the Stream option the answer is a single JSON document, and responsesProcessResponse
// puts its one message, finish reason and usage on one update.
TEST(OpenAIProviderResponsesDevcloud, WholeCreateGivesOneUpdateWithTheMessage) {
  cloud().reset();
  cloud().script(R"([{"text":"你好","usage":{"input":3,"output":2}}])");
  auto got = Pull(detail::responsesRun(cloud().client(), config())({}, {message::NewText("user", "hi")}, {}));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].second);
  const auto& u = got[0].first;
  EXPECT_EQ(u->String(), "你好");
  EXPECT_EQ(u->FinishReason, "stop");
  EXPECT_TRUE(u->MessageID.starts_with("msg_"));
  // The total is read from the response's own "total_tokens", not added up by the provider; here
  // it must agree with 3 + 2 = 5.
  EXPECT_EQ(u->Usage().TotalTokenCount, 5);
  EXPECT_EQ(*u->ConversationID, u->ResponseID);
}

struct Weather : tool::FuncTool {
  std::string Name() const override { return "get_weather"; }
  std::string Description() const override { return "查天气"; }
  // "city" is left out of any "required" list on purpose for the test below, which expects the
  // tool to be declared with "strict" false.
  Value Schema() const override { return ParseJSON(R"({"type":"object","properties":{"city":{"type":"string"}}})"); }
  Value ReturnSchema() const override { return Value(); }
  corvanta::Result<std::any> Call(const Context&, std::string_view) override {
    // An object result without a "Type" key is not taken for a framework content, so it is sent
    // back as the plain JSON text {"sky":"晴"}.
    return std::any(Value::object({{"sky", "晴"}}));
  }
};

// Drives the agent through two scripted turns, a tool call and then the final answer, and compares
// how the second request carries the conversation in both storage modes.
TEST(OpenAIProviderResponsesDevcloud, ToolLoopContinuesByIdOrResendsTheConversationWithoutStorage) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "storage off" : "storage on");
    // Reset for each mode, so that reqs[0] and reqs[1] are this round's requests.
    cloud().reset();
    cloud().script(R"([{"tool_calls":[{"name":"get_weather","arguments":{"city":"北京"}}]},{"text":"北京晴"}])");
    AgentConfig c = config();
    c.DisableStoreOutput = disable;
    c.Config.Tools = {std::make_shared<Weather>()};
    auto agent = NewResponsesAgent(cloud().client(), c);
    auto resp = Collect(agent->RunText({}, "北京天气？", {Stream(true)}));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->String(), "北京晴");
    auto reqs = cloud().requests();
    // One request brings the tool call and one returns its result; a third would mean the loop did
    // not stop at the text answer.
    ASSERT_EQ(reqs.size(), 2u);
    const Value& second = reqs[1].second;
    // The tool's optional "city" stays optional: the tool goes out of strict mode.
    EXPECT_EQ(
        reqs[0].second.find("tools")->dump(),
        R"([{"description":"查天气","name":"get_weather","parameters":{"properties":{"city":{"type":"string"}},"type":"object"},"strict":false,"type":"function"}])");
    const auto& input = second.find("input")->as_array();
    // With storage the server already holds the question and its own call, so the second request
    // names the earlier response and adds the tool output alone.
    if (!disable) {
      EXPECT_TRUE(second.get_string("previous_response_id").starts_with("resp_"));
      ASSERT_EQ(input.size(), 1u);
      EXPECT_EQ(input[0].get_string("type"), "function_call_output");
      EXPECT_EQ(input[0].get_string("output"), R"({"sky":"晴"})");
      EXPECT_EQ(second.find("store"), nullptr);
    } else {
      // Without storage there is nothing to refer to: the question, the call and its output are
      // all resent in order. Encrypted reasoning is asked for so that it can be replayed the same
      // way.
      EXPECT_EQ(second.find("previous_response_id"), nullptr);
      EXPECT_EQ(second.find("store")->dump(), "false");
      EXPECT_EQ(second.find("include")->dump(), R"(["reasoning.encrypted_content"])");
      ASSERT_EQ(input.size(), 3u);
      EXPECT_EQ(input[0].get_string("role"), "user");
      EXPECT_EQ(input[1].get_string("type"), "function_call");
      EXPECT_EQ(input[2].get_string("type"), "function_call_output");
    }
  }
}

// Covers the life of a token: refused inputs, a cut background stream, its resumption, and a plain
// fetch of the finished response. Later steps rely on the token and the request count left by
// earlier ones.
TEST(OpenAIProviderResponsesDevcloud, ContinuationTokens) {
  cloud().reset();
  auto run = detail::responsesRun(cloud().client(), config());
  auto withMessages = Pull(run({}, {message::NewText("user", "hi")},
                               {WithContinuationToken(R"({"response_id":"resp_1","sequence_number":2})")}));
  ASSERT_EQ(withMessages.size(), 1u);
  EXPECT_EQ(withMessages[0].second->message(),
            "messages are not allowed when continuing a background response using a continuation token");
  // "{" is not valid JSON. Only the prefix is compared, since the rest is the JSON parser's own
  // wording.
  auto broken = Pull(run({}, {}, {WithContinuationToken("{")}));
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].second->message().starts_with("failed to parse continuation token: "));
  auto notObject = Pull(run({}, {}, {WithContinuationToken("[1]")}));
  ASSERT_EQ(notObject.size(), 1u);
  EXPECT_EQ(notObject[0].second->message(),
            "failed to parse continuation token: json: expected an object, found an array");
  // The three refusals above happen before a request is made, which also means the request indexes
  // below start at zero.
  EXPECT_TRUE(cloud().requests().empty());

  // A background stream cut after a few events, then resumed with the last token seen.
  cloud().script(R"([{"text":["a","b","c","d"],"break_after":5}])");
  auto cut = Pull(run({}, {message::NewText("user", "hi")}, {Stream(true), AllowBackgroundResponses(true)}));
  // Five events get through before the break, followed by one entry for the error, hence 6.
  ASSERT_EQ(cut.size(), 6u);
  ASSERT_TRUE(cut.back().second);
  std::string token;
  // Stops one short of the end, because the last entry holds the error and no update to read a
  // token from.
  for (size_t i = 0; i + 1 < cut.size(); ++i) {
    EXPECT_FALSE(cut[i].first->ContinuationToken.empty()) << i;
    token = cut[i].first->ContinuationToken;
  }
  auto t = detail::parseContinuationToken(token);
  ASSERT_TRUE(t);
  // The sequence numbers start at 0, so the fifth event, the last one seen, is number 4.
  EXPECT_EQ(t->SequenceNumber, 4);
  auto resumed = Pull(run({}, {}, {Stream(true), WithContinuationToken(token)}));
  // Joins the text from the end of the cut stream to that of the resumed one. Getting exactly
  // "abcd" shows that no piece was lost or delivered twice at the seam.
  std::string text = cut[3].first->String() + cut[4].first->String();
  for (auto& [u, e] : resumed) {
    ASSERT_FALSE(e) << e->message();
    text += u->String();
    // An unfinished update must carry a token, so that a second break could be resumed too; the
    // closing update must have none.
    if (u->FinishReason.empty()) {
      EXPECT_FALSE(u->ContinuationToken.empty());
    }
    EXPECT_EQ(u->ResponseID, t->ResponseID);
  }
  EXPECT_EQ(resumed.back().first->FinishReason, "stop");
  EXPECT_TRUE(resumed.back().first->ContinuationToken.empty());
  EXPECT_EQ(text, "abcd");
  auto reqs = cloud().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].second.find("background")->dump(), "true");
  // The token's sequence number becomes "starting_after", so the server goes on with event 5.
  EXPECT_EQ(reqs[1].first, "/v1/responses/" + t->ResponseID + "?stream=true&starting_after=4");

  // The same response fetched whole: its stored answer, under its own id.
  auto fetched = Pull(run({}, {}, {WithContinuationToken(token)}));
  ASSERT_EQ(fetched.size(), 1u);
  ASSERT_FALSE(fetched[0].second) << fetched[0].second->message();
  EXPECT_EQ(fetched[0].first->ResponseID, t->ResponseID);
  EXPECT_EQ(fetched[0].first->String(), "abcd");
  EXPECT_EQ(*fetched[0].first->ConversationID, t->ResponseID);
  EXPECT_EQ(cloud().requests().back().first, "/v1/responses/" + t->ResponseID);

  // An id that would leave the responses path is refused before anything is sent.
  auto hostile = Pull(run({}, {}, {WithContinuationToken(R"({"response_id":"../admin/requests"})")}));
  ASSERT_EQ(hostile.size(), 1u);
  EXPECT_TRUE(hostile[0].second);
  // The three requests are the create, the resume and the fetch; the refused id added none.
  EXPECT_EQ(cloud().requests().size(), 3u);
}

}  // namespace
}  // namespace agent::openaiprovider
