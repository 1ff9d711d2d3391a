// The chat-completions provider against a real devcloud over HTTP: request bodies as the
// server receives them, streamed updates, the tool-calling loop, cancellation and retries.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/provider/openaiprovider/openaiprovider.h"
#include "agent/provider/testing.h"
#include "agent/testing/testing.h"
#include "base/testing/testing.h"

namespace agent::openaiprovider {
namespace {

using agent::testing::Text;

using corvanta::Context;
using corvanta::json::Value;
namespace http = corvanta::http;
namespace modelapi = corvanta::modelapi;

using corvanta::testkit::ParseJSON;

// Binds the scripted model server to the chat-completions path, so the tests can force answers,
// read back the requests received and make clients without repeating the path.
class Cloud : public provider::testing::ModelCloud {
 public:
  void force(int status, int times, std::string body = "") {
    ModelCloud::force("/v1/chat/completions", status, times, body);
  }
  // Headers of the last model request (names in lower case).
  Value lastHeaders() { return *ModelCloud::requests("").back().find("headers"); }
  // Bodies of the model requests received, oldest first.
  std::vector<Value> bodies() {
    std::vector<Value> out;
    // The server records each body as text, so it is parsed here to let tests look at single
    // fields.
    for (const Value& r : ModelCloud::requests("/v1/chat/completions")) out.push_back(ParseJSON(r.get_string("body")));
    return out;
  }

  // Retries are off by default, so one call means one recorded request unless a test asks
  // otherwise. The 10 ms backoff keeps the retry test short.
  ChatCompletions client(int retries = 0) const {
    modelapi::ClientOptions o = options("/v1/");
    o.max_retries = retries;
    o.initial_backoff = std::chrono::milliseconds(10);
    return ChatCompletions(std::make_shared<modelapi::Client>(o));
  }
};

// One server is started on first use and shared by all tests in this file. That is why each test,
// or each round of its loop, calls reset before it scripts or counts anything; leftovers would
// spoil the request counts.
Cloud& cloud() {
  static Cloud c;
  return c;
}

AgentConfig config(std::string model = "qx-7") {
  AgentConfig c;
  c.Model = std::move(model);
  return c;
}

using agent::testing::Pull;
using agent::testing::Pulled;

// message::New takes only the role and the contents, so the author is set afterwards; the
// author-name case below depends on it.
message::MessagePtr msg(message::Role role, message::Contents contents, std::string author = "") {
  auto m = message::New(std::move(role), std::move(contents));
  m->AuthorName = std::move(author);
  return m;
}
// Sends the output of buildCompletionParams through a plain client, without the agent or chatRun,
// so each body shows the mapping alone. This also proves that the built record survives the trip
// over HTTP.
TEST(OpenAIProviderChat, SendsTheMappedRequestBodies) {
  auto image = std::make_shared<message::URIContent>();
  image->URI = "https://example.com/a.png";
  image->MediaType = "image/png";
  auto call = std::make_shared<message::FunctionCallContent>();
  call->CallID = "call_1";
  call->Name = "lookup";
  call->Arguments = R"({"q":"x"})";
  auto result = std::make_shared<message::FunctionResultContent>();
  result->CallID = "call_1";
  // The result is a JSON object, but a tool message carries text, so the expected content is the
  // string {"ok":true} and not a nested object.
  result->Result = ParseJSON(R"({"ok":true})");

  ChatRequest base;
  // Conflicts on purpose with the tool mode given in the same case: the expected body has the
  // named function as tool_choice, which shows that the run option beats the base request.
  base.fields.set("tool_choice", "none");
  base.fields.set("messages", ParseJSON(R"([{"role":"developer","content":"base"}])"));

  struct Case {
    const char* name;
    Messages messages;
    Options opts;
    const char* want;
  };
  // In the instructions case the two texts are joined by a newline into one system message, placed
  // after the base message and before the user's. In the author case "Dr. Jane-Doe 2" loses its
  // dot, spaces and hyphen to become "DrJaneDoe2", while "张三" has nothing left and the name field
  // is omitted.
  const std::vector<Case> cases = {
      {"plain text",
       {msg("user", {Text("你好")})},
       {},
       R"({"messages":[{"content":"你好","role":"user"}],"model":"qx-7"})"},
      {"text and image",
       {msg("user", {Text("看图"), image})},
       {},
       R"({"messages":[{"content":[{"text":"看图","type":"text"},{"image_url":{"url":"https://example.com/a.png"},"type":"image_url"}],"role":"user"}],"model":"qx-7"})"},
      {"tool results",
       {msg("assistant", {call}), msg("tool", {result})},
       {},
       R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":\"x\"}","name":"lookup"},"id":"call_1","type":"function"}]},{"content":"{\"ok\":true}","role":"tool","tool_call_id":"call_1"}],"model":"qx-7"})"},
      {"instructions after the base messages, tool mode required:X",
       {msg("user", {Text("hi")})},
       {ChatCompletionNewParams(base), WithInstructions("一"), WithInstructions("二"),
        WithToolMode(tool::ToolMode{"required:canvas_read_summary"})},
       R"({"messages":[{"content":"base","role":"developer"},{"content":"一\n二","role":"system"},{"content":"hi","role":"user"}],"model":"qx-7","tool_choice":{"function":{"name":"canvas_read_summary"},"type":"function"}})"},
      {"json object",
       {msg("user", {Text("hi")})},
       {WithResponseFormat(format::ResponseFormat{"json", "", "", false, Value()})},
       R"({"messages":[{"content":"hi","role":"user"}],"model":"qx-7","response_format":{"type":"json_object"}})"},
      {"author names sanitised",
       {msg("user", {Text("a")}, "Dr. Jane-Doe 2"), msg("user", {Text("b")}, "张三")},
       {},
       R"({"messages":[{"content":"a","name":"DrJaneDoe2","role":"user"},{"content":"b","role":"user"}],"model":"qx-7"})"},
  };
  auto client = cloud().client();
  for (const auto& c : cases) {
    // Clears the previous case's request, so exactly one body is expected below.
    cloud().reset();
    auto req = buildCompletionParams("qx-7", c.messages, c.opts);
    ASSERT_TRUE(req) << c.name << ": " << req.error().message();
    ASSERT_TRUE(client.New({}, *req)) << c.name;
    auto got = cloud().bodies();
    ASSERT_EQ(got.size(), 1u) << c.name;
    // Both sides are parsed and dumped the same way, so spacing in the expected text does not
    // matter.
    EXPECT_EQ(got[0].dump(), ParseJSON(c.want).dump()) << c.name;
  }
}

TEST(OpenAIProviderChat, StreamsTextChunksAndClosesWithTheWholeToolCall) {
  cloud().reset();
  // Three fragments force the arguments to arrive in pieces, so only the accumulator can produce
  // the complete text checked at the end.
  cloud().script(R"([{"text":["Hel","lo"],"tool_calls":[{"name":"lookup","arguments":"{\"q\":\"上海\"}","fragments":3}],
                      "usage":{"input":11,"output":7}}])");
  auto run = detail::chatRun(cloud().client(), config());
  auto got = Pull(run({}, {msg("user", {Text("hi")})}, {Stream(true)}));

  std::vector<std::string> texts;
  for (auto& [u, e] : got) {
    ASSERT_FALSE(e) << e->message();
    // One entry is stored per update, even for those without text, so the positions in texts match
    // those in got.
    texts.push_back(u->String());
  }
  // role chunk, two text chunks, three argument fragments, finish chunk, usage chunk, closing update
  ASSERT_EQ(got.size(), 9u);
  // Entry 0 is the role chunk, so the two text pieces sit at 1 and 2.
  EXPECT_EQ(texts[1] + texts[2], "Hello");
  EXPECT_EQ(got[6].first->FinishReason, "tool_calls");
  const auto& usage = got[7].first;
  // The usage chunk has no choice to map: its only content is the usage, the finish reason stays
  // empty and the role is the assistant default.
  ASSERT_EQ(usage->Contents.size(), 1u);
  EXPECT_EQ(usage->Usage().InputTokenCount, 11);
  EXPECT_EQ(usage->Role, "assistant");
  EXPECT_EQ(usage->FinishReason, "");
  const auto& closing = got[8].first;
  // Only the tool call is in the closing update; "Hello" is not sent a second time.
  ASSERT_EQ(closing->Contents.size(), 1u);
  auto* fc = dynamic_cast<message::FunctionCallContent*>(closing->Contents[0].get());
  ASSERT_TRUE(fc);
  EXPECT_EQ(fc->Name, "lookup");
  EXPECT_EQ(fc->Arguments, R"({"q":"上海"})");
  EXPECT_TRUE(fc->CallID.starts_with("call_"));
  EXPECT_EQ(closing->FinishReason, "tool_calls");
  EXPECT_FALSE(closing->RawRepresentation.has_value());
  // The accumulator carries over the id of the chunks, so a consumer can tie the closing update to
  // the same response.
  EXPECT_EQ(closing->ResponseID, got[0].first->ResponseID);

  auto body = cloud().bodies().at(0);
  // The test sets no stream options, so this value was added by runStreamed.
  EXPECT_EQ(body.find("stream_options")->dump(), R"({"include_usage":true})");
  EXPECT_TRUE(body.find("stream")->as_bool());
}

// One answer exercises the branches of wholeUpdate together: the older finish reason, a refusal,
// empty text with citations, tool calls, usage details and a second choice that must be ignored.
TEST(OpenAIProviderChat, MapsAWholeCompletion) {
  cloud().reset();
  // Of the three annotations only the first should survive: the second has an empty URL and the
  // third is not a URL citation. The zero audio_tokens should vanish from the extra counts.
  cloud().force(200, 1, R"({"id":"c1","created":1700000000,"model":"qx-7","choices":[
      {"index":0,"finish_reason":"function_call","message":{"role":"assistant","content":"","refusal":"不答",
       "annotations":[{"type":"url_citation","url_citation":{"url":"https://a.test","title":"A","start_index":1,"end_index":4}},
                      {"type":"url_citation","url_citation":{"url":""}},{"type":"file_citation"}],
       "tool_calls":[{"id":"k1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}},
      {"index":1,"message":{"content":"ignored"}}],
    "usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13,"prompt_tokens_details":{"cached_tokens":2,"audio_tokens":0},
             "completion_tokens_details":{"reasoning_tokens":1,"accepted_prediction_tokens":3}}})");
  AgentConfig c = config();
  // A name other than "microsoft.foundry" selects the standard telemetry variant, which the header
  // checks at the end rely on.
  c.ProviderName = "tarnbridge";
  auto got = Pull(detail::chatRun(cloud().client(), c)({}, {msg("user", {Text("hi")})}, {}));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].second) << got[0].second->message();
  const auto& u = *got[0].first;
  // The four are the call, the text, the refusal and the usage, in that order. The casts to
  // references below throw if the order changes, which fails the test.
  ASSERT_EQ(u.Contents.size(), 4u);
  EXPECT_EQ(dynamic_cast<message::FunctionCallContent&>(*u.Contents[0]).Arguments, R"({"a":1})");
  auto& t = dynamic_cast<message::TextContent&>(*u.Contents[1]);
  // The text content exists despite its empty text because it carries the citation.
  EXPECT_EQ(t.Text, "");
  ASSERT_EQ(t.Header().Annotations.size(), 1u);
  auto& cit = dynamic_cast<message::CitationAnnotation&>(*t.Header().Annotations[0]);
  EXPECT_EQ(cit.URL, "https://a.test");
  auto& region = dynamic_cast<message::TextSpanAnnotatedRegion&>(*cit.AnnotatedRegions.at(0));
  EXPECT_EQ(region.StartIndex, 1);
  EXPECT_EQ(region.EndIndex, 4);
  auto& refusal = dynamic_cast<message::ErrorContent&>(*u.Contents[2]);
  EXPECT_EQ(refusal.Message, "不答");
  EXPECT_EQ(refusal.ErrorCode, "Refusal");
  auto& usage = dynamic_cast<message::UsageContent&>(*u.Contents[3]).Details;
  EXPECT_EQ(usage.TotalTokenCount, 13);
  EXPECT_EQ(usage.CachedInputTokenCount, 2);
  EXPECT_EQ(usage.ReasoningTokenCount, 1);
  ASSERT_TRUE(usage.AdditionalCounts);
  // The whole map is compared, so an entry for the zero audio count would fail here.
  EXPECT_EQ(*usage.AdditionalCounts,
            (std::map<std::string, int64_t>{{"CompletionTokensDetails.AcceptedPredictionTokens", 3}}));
  EXPECT_EQ(u.FinishReason, "tool_calls");
  EXPECT_EQ(u.ResponseID, "c1");
  EXPECT_EQ(u.MessageID, "c1");
  EXPECT_EQ(u.CreatedAt, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

  // The framework's User-Agent goes out; the maker's server gets no feature comment.
  Value headers = cloud().lastHeaders();
  EXPECT_TRUE(headers.get_string("user-agent").ends_with(" Corvanta")) << headers.get_string("user-agent");
  EXPECT_EQ(headers.get_string("user-agent").find("feat="), std::string::npos);
  EXPECT_EQ(headers.get_string("authorization"), "Bearer " + cloud().token());
}

// Checks two promises of runStreamed: an include_usage of false set by the caller is kept, and the
// request waits for the first read.
TEST(OpenAIProviderChat, KeepsAnExplicitIncludeUsageAndSendsNothingBeforeTheStreamIsRead) {
  cloud().reset();
  ChatRequest base;
  base.fields.set("stream_options", ParseJSON(R"({"include_usage":false})"));
  auto run = detail::chatRun(cloud().client(), config());
  auto stream = run({}, {msg("user", {Text("hi")})}, {ChatCompletionNewParams(base), Stream(true)});
  // The run has returned its stream but nobody has read it, so the server must not have seen a
  // request yet; Pull on the next line triggers it.
  EXPECT_TRUE(cloud().bodies().empty());
  auto got = Pull(stream);
  EXPECT_FALSE(got.back().second);
  EXPECT_EQ(cloud().bodies().at(0).find("stream_options")->dump(), R"({"include_usage":false})");
}

// The request is built before run looks at the stream option, so both modes fail alike: a single
// entry with a null update and the error.
TEST(OpenAIProviderChat, AnUnsupportedRoleSendsNothing) {
  cloud().reset();
  auto run = detail::chatRun(cloud().client(), config());
  for (bool streamed : {false, true}) {
    auto got = Pull(run({}, {msg("critic", {Text("x")})}, {Stream(streamed)}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].first);
    EXPECT_EQ(got[0].second->message(), R"(openaiprovider: unsupported message role "critic")");
  }
  // Checked after both rounds, with one reset at the start, so a request from either mode would
  // show.
  EXPECT_TRUE(cloud().bodies().empty());
}

// Runs the complete agent in both modes. The streamed round depends on the closing update, since
// the chunk updates carry no tool calls for the loop to execute.
TEST(OpenAIProviderChat, AnAgentRunCallsTheToolAndSendsItsResultBack) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    cloud().reset();
    // Two scripted answers for two model calls: the first asks for the tool, the second gives the
    // text once the result has been sent back.
    cloud().script(R"([{"tool_calls":[{"name":"get_weather","arguments":{"city":"北京"}}]},{"text":"北京晴"}])");
    // A new tool for each round, so its call counter starts from zero.
    auto weather = std::make_shared<agent::testing::WeatherTool>();
    AgentConfig c = config();
    // The outer spaces should be trimmed and the inner line break kept, as the first request's
    // system message shows below.
    c.Instructions = "  你是助手\n请简短  ";
    c.Config.Tools = {weather};
    auto agent = NewChatCompletionsAgent(cloud().client(), c);
    EXPECT_EQ(agent->ProviderName(), "openai");
    auto resp = Collect(agent->RunText({}, "北京天气？", {Stream(streamed)}));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->String(), "北京晴");
    EXPECT_EQ(weather->calls, 1);

    auto bodies = cloud().bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].find("messages")->as_array().at(0).dump(), R"({"content":"你是助手\n请简短","role":"system"})");
    EXPECT_EQ(
        bodies[0].find("tools")->dump(),
        R"([{"function":{"description":"查天气","name":"get_weather","parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}},"type":"function"}])");
    const auto& second = bodies[1].find("messages")->as_array();
    // The second request repeats the conversation and extends it: system, user, the assistant's
    // call, then the tool result.
    ASSERT_EQ(second.size(), 4u);
    const Value& assistant = second[2];
    EXPECT_EQ(assistant.get_string("role"), "assistant");
    const Value& callOut = assistant.find("tool_calls")->as_array().at(0);
    EXPECT_EQ(callOut.find("function")->get_string("arguments"), R"({"city":"北京"})");
    // The call id is chosen by the server, so the expected message takes it from the assistant
    // message sent back; the test thus checks that the two ids match.
    EXPECT_EQ(second[3].dump(), Value::object({{"content", R"({"city":"北京","sky":"晴"})"},
                                               {"role", "tool"},
                                               {"tool_call_id", callOut.get_string("id")}})
                                    .dump());
  }
}

// Cancels from another thread while the reader waits for the next event, so it shows that a
// blocked read is woken, not just that cancellation is noticed between chunks.
TEST(OpenAIProviderChat, CancellingAStreamEndsItPromptlyAndTheServerSeesTheDisconnect) {
  cloud().reset();
  // Ten pieces with a delay of 150 ms leave the stream far from finished after the second update,
  // so an early end can only come from the cancellation.
  cloud().script(R"([{"text":["a","b","c","d","e","f","g","h","i","j"],"event_delay_ms":150}])");
  auto run = detail::chatRun(cloud().client(), config());
  auto cc = corvanta::with_cancel(Context::background());
  int seen = 0;
  std::optional<corvanta::Error> err;
  std::chrono::steady_clock::time_point canceled;
  std::jthread canceler;
  run(cc.ctx, {msg("user", {Text("hi")})},
      {Stream(true)})([&](const ResponseUpdatePtr&, const std::optional<corvanta::Error>& e) {
    // Returning true keeps asking for more, so the stream has to end by itself after reporting the
    // error and not because the callback stopped it.
    if (e) {
      err = e;
      return true;
    }
    if (++seen == 2) {
      // The callback runs on the reading thread and must return for the read to go on, so the
      // cancellation needs its own thread. The 20 ms pause gives the reader time to block again,
      // well inside the 150 ms delay.
      canceler = std::jthread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        canceled = std::chrono::steady_clock::now();
        cc.cancel();
      });
    }
    return true;
  });
  // Taken before the join, so that waiting for the canceler does not count towards the measured
  // time.
  auto ended = std::chrono::steady_clock::now();
  // The join must come before canceled is read: it orders the canceler's write before the
  // comparison below.
  canceler.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(seen, 2);
  EXPECT_LT(ended - canceled, std::chrono::milliseconds(200));
  // The server notices the closed connection on its own schedule, so the test polls every 50 ms
  // for at most five seconds instead of checking once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cloud().disconnects() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(cloud().disconnects(), 1);
}

// One client with two retries allowed serves all three parts, so the single requests in the last
// two come from the retry rules and not from a limit of zero.
TEST(OpenAIProviderChat, RetriesABusyServerButNeverAStreamThatBroke) {
  cloud().reset();
  cloud().force(503, 1);
  auto run = detail::chatRun(cloud().client(2), config());
  auto got = Pull(run({}, {msg("user", {Text("hi")})}, {}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].second);
  // The refused attempt and the successful retry make two requests, yet the caller sees just one
  // update and no error.
  EXPECT_EQ(cloud().bodies().size(), 2u);

  cloud().reset();
  cloud().script(R"([{"text":["a","b"],"break_after":1}])");
  got = Pull(run({}, {msg("user", {Text("hi")})}, {Stream(true)}));
  // The first update had already been handed on when the stream broke, and a retry would repeat it
  // for the consumer. So the break is reported as a second entry with a null update and an error.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].first);
  ASSERT_TRUE(got[1].second);
  EXPECT_FALSE(got[1].first);
  EXPECT_EQ(cloud().bodies().size(), 1u);

  cloud().reset();
  cloud().force(400, 1);
  got = Pull(run({}, {msg("user", {Text("hi")})}, {Stream(true)}));
  // The stream could not be opened, so the error is the only entry and no update precedes it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second->message(), "400 Bad Request");
  EXPECT_EQ(cloud().bodies().size(), 1u) << "a client error is not retried";
}

}  // namespace
}  // namespace agent::openaiprovider
