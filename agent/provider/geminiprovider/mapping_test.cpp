/*
 * Checks how the framework's messages and options become a generate-content request, and how the
 * parts of an answer become message contents again. On the request side, buildParams gets
 * ready-made conversations, and its contents and config are compared with literal JSON. The answer
 * side runs through buildResponsePart and responseContents with a responsePartState, which has to
 * live as long as one answer because it carries call ids and the current text from part to part.
 * Two tests go full circle: they coalesce the received contents, pass them to buildRequestParts
 * and expect the signature on the matching part. Nothing here contacts the service.
 */
#include <gtest/gtest.h>

#include "agent/provider/geminiprovider/geminiprovider.h"
#include "agent/testing/testing.h"
#include "agent/tool/functool/functool.h"
#include "agent/tool/hostedtool/hostedtool.h"
#include "base/testing/testing.h"

namespace agent::geminiprovider {
namespace {

using agent::testing::Make;
using agent::testing::Text;
using corvanta::testkit::ParseJSON;

using corvanta::json::Value;

// The name is derived from the ID, so "a" becomes "f_a". Expected output can thereby show that a
// name was found through the call ID, as result() carries none. Empty args leave Arguments empty,
// which makes the request omit "args".
message::ContentPtr call(std::string id, std::string args = "") {
  return Make<message::FunctionCallContent>([&](auto& c) {
    c.CallID = id;
    c.Name = "f_" + id;
    c.Arguments = args;
  });
}
message::ContentPtr result(std::string id, Value v) {
  return Make<message::FunctionResultContent>([&](auto& c) {
    c.CallID = id;
    c.Result = v;
  });
}

// buildParams reads only the name, the description and the two schemas, so Call is not reached in
// these tests. The null ReturnSchema keeps "responseJsonSchema" out of the declaration.
struct Lookup : tool::FuncTool {
  std::string Name() const override { return "lookup"; }
  std::string Description() const override { return "查"; }
  Value Schema() const override { return ParseJSON(R"({"type":"object"})"); }
  Value ReturnSchema() const override { return Value(); }
  corvanta::Result<std::any> Call(const Context&, std::string_view) override { return std::any(Value()); }
};

TEST(GeminiProviderParams, LaysOutTheConversationAndTheConfiguration) {
  // The two neighbouring tool messages must end up in one user content. The user message with
  // empty text yields no part and so no content, and call "b" has no arguments, so its part lacks
  // "args".
  agent::Messages msgs = {
      message::New("system", {Text("系统")}),
      message::New("user", {Text("问")}),
      message::New("assistant", {Make<message::TextReasoningContent>([](auto& c) { c.ProtectedData = "c2ln"; }),
                                 call("a", R"({"x":1})"), call("b")}),
      message::New("tool", {result("a", Value(7))}),
      message::New("tool", {result("b", ParseJSON(R"({"ok":true})")), result("a", ParseJSON("[1]"))}),
      message::New("user", {Text("")}),
      message::New("user", {Text("再问")}),
  };
  // The base brings a tool of its own, which must stay ahead of the tools added by options.
  Value base = ParseJSON(R"({"temperature":0.5,"tools":[{"googleSearch":{}}]})");
  // Lookup is given before the code interpreter, yet its declaration must come out last, because
  // declarations are collected and appended after the other tools.
  auto p = buildParams(
      msgs, {GenerateContentConfig(base), WithInstructions("一"), WithInstructions("二"),
             WithTool(std::make_shared<Lookup>()), WithTool(std::make_shared<tool::hostedtool::CodeInterpreter>()),
             WithToolMode(tool::ToolMode{"required:lookup"})});
  ASSERT_TRUE(p) << p.error().message();
  // The results show how a response is shaped: the number 7 is wrapped as the text "7" under
  // "output", the object {"ok":true} passes unchanged, and the list is wrapped as the text "[1]".
  EXPECT_EQ(
      p->contents.dump(),
      R"([{"parts":[{"text":"问"}],"role":"user"},{"parts":[{"text":"","thought":true,"thoughtSignature":"c2ln"},{"functionCall":{"args":{"x":1},"id":"a","name":"f_a"}},{"functionCall":{"id":"b","name":"f_b"}}],"role":"model"},{"parts":[{"functionResponse":{"id":"a","name":"f_a","response":{"output":"7"}}},{"functionResponse":{"id":"b","name":"f_b","response":{"ok":true}}},{"functionResponse":{"id":"a","name":"f_a","response":{"output":"[1]"}}}],"role":"user"},{"parts":[{"text":"再问"}],"role":"user"}])");
  // The joined instructions form the first system part and the system message the second. Since
  // built-in tools and a function declaration are both present, includeServerSideToolInvocations
  // must be set.
  EXPECT_EQ(
      p->config.dump(),
      R"({"systemInstruction":{"parts":[{"text":"一\n二"},{"text":"系统"}],"role":"user"},"temperature":0.5,"toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["lookup"],"mode":"ANY"},"includeServerSideToolInvocations":true},"tools":[{"googleSearch":{}},{"codeExecution":{}},{"functionDeclarations":[{"description":"查","name":"lookup","parametersJsonSchema":{"type":"object"}}]}]})");
  // buildParams edits its own copy of the configuration, so a caller can reuse the base for
  // further runs.
  EXPECT_EQ(base.dump(), R"({"temperature":0.5,"tools":[{"googleSearch":{}}]})");
  // Of the assembled configuration only the temperature belongs under generationConfig; the system
  // instruction, the tools and the tool configuration must not show up there.
  EXPECT_EQ(corvanta::modelapi::GeminiModels::requestBody(p->contents, p->config).find("generationConfig")->dump(),
            R"({"temperature":0.5})");

  // An empty mode counts as AUTO, "required:" without a name gives ANY with no list of allowed
  // names, and an unknown mode still sets functionCallingConfig, but as an empty object.
  struct Mode {
    std::string mode, want;
  } modes[] = {
      {"", R"({"mode":"AUTO"})"}, {"none", R"({"mode":"NONE"})"}, {"required:", R"({"mode":"ANY"})"}, {"odd", "{}"}};
  for (const auto& m : modes)
    EXPECT_EQ(buildParams({}, {WithToolMode(tool::ToolMode{m.mode})})->config.find("toolConfig")->dump(),
              R"({"functionCallingConfig":)" + m.want + "}")
        << m.mode;
}

TEST(GeminiProviderParams, RequestPartsAndTheirErrors) {
  // The upper-case scheme checks that "data:" is matched without regard to case. MediaType stays
  // unset, so image/png has to come from the URI itself.
  auto dataURI = Make<message::URIContent>([](auto& c) { c.URI = "DATA:image/png;base64,iVBO"; });
  auto web = Make<message::URIContent>([](auto& c) {
    c.URI = "https://x.test/a.mp4";
    c.MediaType = "video/mp4";
  });
  // A want that starts with "error: " describes a failure; otherwise it is the full dump of the
  // contents.
  struct Case {
    const char* name;
    agent::Messages msgs;
    std::string want;
  } cases[] = {
      {"data URI inline, web URI as file data",
       {message::New("user", {dataURI, web})},
       R"([{"parts":[{"inlineData":{"data":"iVBO","mimeType":"image/png"}},{"fileData":{"fileUri":"https://x.test/a.mp4","mimeType":"video/mp4"}}],"role":"user"}])"},
      {"unknown call id",
       {message::New("tool", {result("zz", Value(1))})},
       R"(error: geminiprovider: missing function name for result with call ID "zz")"},
      {"developer role",
       {message::New("developer", {Text("x")})},
       R"(error: geminiprovider: unsupported message role "developer")"},
      {"bad arguments",
       {message::New("assistant", {call("a", "[1]")})},
       "error: geminiprovider: failed to unmarshal function call arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = buildParams(c.msgs, {});
    std::string got = p ? p->contents.dump() : "error: " + p.error().message();
    // Errors are compared by prefix, as the message may go on with a detail: for the arguments
    // "[1]" it continues with ": not a JSON object".
    if (c.want.starts_with("error: "))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

// The signature must survive the round trip on the first call, while the second call, which came
// without one, stays unsigned.
TEST(GeminiProviderResponse, ASignedFunctionCallGoesBackWithItsSignatureOnItsOwnPart) {
  detail::responsePartState state;
  message::Contents contents;
  for (const char* part : {R"({"text":"想","thought":true})",
                           R"({"functionCall":{"id":"c1","name":"f_a","args":{"x":1}},"thoughtSignature":"c2ln"})",
                           R"({"functionCall":{"id":"c2","name":"f_b"}})"})
    ASSERT_TRUE(detail::buildResponsePart(ParseJSON(part), contents, state));
  ASSERT_EQ(contents.size(), 3u);  // no reasoning content of its own for the signature
  auto reply = message::New("assistant", contents);
  message::Coalesce(reply->Contents);
  // The empty name map suffices because the reply holds no function result, the one content that
  // needs a name looked up.
  auto parts = detail::buildRequestParts(reply, {});
  ASSERT_TRUE(parts) << parts.error().message();
  // The second call came without args and was stored with the arguments "{}", so it goes back with
  // an empty object rather than with no "args" at all.
  EXPECT_EQ(
      parts->dump(),
      R"([{"text":"想","thought":true},{"functionCall":{"args":{"x":1},"id":"c1","name":"f_a"},"thoughtSignature":"c2ln"},{"functionCall":{"args":{},"id":"c2","name":"f_b"}}])");

  // "%%" is not base64, so the request must fail while it is being built instead of carrying a
  // broken signature.
  auto bad = message::New("assistant", {Make<message::FunctionCallContent>([](auto& c) {
                            c.CallID = "c3";
                            c.Name = "f";
                            c.Header().AdditionalProperties = message::Properties{{"thoughtSignature", Value("%%")}};
                          })});
  auto failed = detail::buildRequestParts(bad, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message().starts_with("geminiprovider: failed to decode function call thought signature: "));
}

// Joins the JSON of the contents into one string, so that a test can search it for text that must
// be absent. A content that fails to marshal shows up as "?".
std::string describe(const message::Contents& contents) {
  std::string out;
  for (const auto& c : contents) {
    auto j = c->MarshalJSON();
    out += (out.empty() ? "" : " | ") + (j ? *j : std::string("?"));
  }
  return out;
}

TEST(GeminiProviderResponse, MapsPartsCitationsGroundingAndBlockedPrompts) {
  // The first candidate has five parts, of which the empty unsigned thought is dropped, so four
  // contents come from parts. The second candidate is there to be ignored.
  Value response = ParseJSON(
      R"({"candidates":[{"finishReason":"MALFORMED_FUNCTION_CALL","content":{"parts":[
      {"text":"","thought":true,"thoughtSignature":"c2ln"},{"text":"","thought":true},
      {"text":"答"},{"functionCall":{"name":"f","id":"c1"}},
      {"codeExecutionResult":{"outcome":"OUTCOME_FAILED","output":"boom"}}]},
      "citationMetadata":{"citations":[{"startIndex":1,"endIndex":3,"uri":"https://c.test","title":"C"}]},
      "groundingMetadata":{"webSearchQueries":["q"],"groundingChunks":[{"web":{"uri":"https://g.test/d/a.pdf?x=1","title":"G"}},{"web":{"uri":"https://g.test/v1.2/page"}}]}},
      {"content":{"parts":[{"text":"second"}]}}],
    "promptFeedback":{"blockReason":"SAFETY"}})");
  detail::responsePartState state;
  // Stands for an executable-code part seen earlier; the code result in this answer has no id and
  // must take this one.
  state.pendingCodeCallID = "code-1";
  std::string finish;
  auto contents = detail::responseContents(response, state, finish);
  ASSERT_TRUE(contents);
  EXPECT_EQ(finish, "tool_calls");
  const std::string got = describe(*contents);
  EXPECT_EQ(got.find("second"), std::string::npos);
  std::vector<std::string> kinds;
  for (const auto& c : *contents) kinds.emplace_back(c->kind());
  // The order is part of the contract: contents from the parts come first, then the web search
  // call and its result, and the blocked prompt's error last. The casts by index below rely on it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"reasoning", "text", "functionCall", "codeInterpreterToolResult",
                                             "webSearchToolCall", "webSearchToolResult", "error"}));
  auto* reasoning = dynamic_cast<message::TextReasoningContent*>((*contents)[0].get());
  EXPECT_EQ(reasoning->ProtectedData, "c2ln");
  // The citation lands on the content at index 1, since the reasoning content before it does not
  // count as text.
  EXPECT_EQ((*contents)[1]->Header().Annotations.size(), 1u);
  EXPECT_EQ(dynamic_cast<message::FunctionCallContent*>((*contents)[2].get())->Arguments, "{}");
  auto* code = dynamic_cast<message::CodeInterpreterToolResultContent*>((*contents)[3].get());
  EXPECT_EQ(code->CallID, "code-1");
  auto* err = dynamic_cast<message::ErrorContent*>(code->Outputs.at(0).get());
  EXPECT_EQ(err->ErrorCode, "OUTCOME_FAILED");
  auto* search = dynamic_cast<message::WebSearchToolResultContent*>((*contents)[5].get());
  ASSERT_EQ(search->Outputs.size(), 2u);
  // In the first path the query is cut before the extension is read, which leaves ".pdf". In the
  // second the last dot lies in the directory "v1.2", ahead of the final slash, so no type is
  // inferred.
  EXPECT_EQ(dynamic_cast<message::URIContent*>(search->Outputs[0].get())->MediaType, "application/pdf");
  EXPECT_EQ(dynamic_cast<message::URIContent*>(search->Outputs[1].get())->MediaType, "application/octet-stream");
  EXPECT_TRUE(
      dynamic_cast<message::WebSearchToolCallContent*>((*contents)[4].get())->CallID.starts_with("web-search-"));
  auto* blocked = dynamic_cast<message::ErrorContent*>((*contents)[6].get());
  // The feedback has a blockReason but no blockReasonMessage, so the default text is used.
  EXPECT_EQ(blocked->Message, "prompt blocked by Gemini content filter");
  EXPECT_EQ(blocked->ErrorCode, "SAFETY");

  // An executable-code part without id and its later result share one generated
  // id.
  detail::responsePartState stream;
  message::Contents parts;
  ASSERT_TRUE(detail::buildResponsePart(
      ParseJSON(R"json({"executableCode":{"code":"print(1)","language":"PYTHON"}})json"), parts, stream));
  ASSERT_TRUE(detail::buildResponsePart(ParseJSON(R"({"codeExecutionResult":{"outcome":"OUTCOME_OK","output":"1"}})"),
                                        parts, stream));
  auto* callPart = dynamic_cast<message::CodeInterpreterToolCallContent*>(parts[0].get());
  EXPECT_TRUE(callPart->CallID.starts_with("code-call-"));
  EXPECT_EQ(dynamic_cast<message::CodeInterpreterToolResultContent*>(parts[1].get())->CallID, callPart->CallID);
}

// A signature on a plain text part stays with that text, also when the text came in pieces
// and the signature on a later one, and goes back on the same part.
TEST(GeminiProviderResponse, ATextPartsSignatureGoesBackOnThatPart) {
  struct Case {
    const char* name;
    std::vector<const char*> chunks;  // the parts of each streamed chunk
    const char* sent;                 // the model's parts when the answer is sent back
  } cases[] = {
      {"one signed part",
       {R"([{"text":"答","thoughtSignature":"c2ln"}])"},
       R"([{"text":"答","thoughtSignature":"c2ln"}])"},
      {"signed last piece",
       {R"([{"text":"A"}])", R"([{"text":"B","thoughtSignature":"c2ln"}])"},
       R"([{"text":"AB","thoughtSignature":"c2ln"}])"},
      {"signature alone after the text",
       {R"([{"text":"A"}])", R"([{"text":"","thoughtSignature":"c2ln"}])"},
       R"([{"text":"A","thoughtSignature":"c2ln"}])"},
      {"signature alone", {R"([{"text":"","thoughtSignature":"c2ln"}])"}, R"([{"text":"","thoughtSignature":"c2ln"}])"},
      {"a call between two texts",
       {R"([{"text":"A"},{"functionCall":{"name":"f_a","id":"c1"}}])", R"([{"text":"B","thoughtSignature":"c2ln"}])"},
       R"([{"text":"A"},{"functionCall":{"args":{},"id":"c1","name":"f_a"}},{"text":"B","thoughtSignature":"c2ln"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::responsePartState state;
    message::Contents answer;
    // The chunks share one state, as in a stream, but each call returns its own contents. A
    // signature in a later chunk therefore has to reach a text that was already handed out.
    for (const char* parts : c.chunks) {
      Value chunk = Value::object(
          {{"candidates", Value::array({Value::object({{"content", Value::object({{"parts", ParseJSON(parts)}})}})})}});
      std::string finish;
      auto got = detail::responseContents(chunk, state, finish);
      ASSERT_TRUE(got);
      answer.insert(answer.end(), got->begin(), got->end());
    }
    // Joins the streamed pieces, so "A" and "B" become "AB". In that case the signature was stored
    // on the piece "A" and must still be there on the joined text.
    message::Coalesce(answer);
    auto sent = detail::buildRequestParts(message::New("assistant", answer), {});
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, ParseJSON(c.sent));
  }
}

TEST(GeminiProviderResponse, FinishReasonsAndUsage) {
  // Reasons without a mapping, here "OTHER" and the empty string, give an empty finish reason.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"STOP", "stop"},
                                                                         {"MAX_TOKENS", "length"},
                                                                         {"SPII", "content_filter"},
                                                                         {"MALFORMED_FUNCTION_CALL", "tool_calls"},
                                                                         {"OTHER", ""},
                                                                         {"", ""}})
    EXPECT_EQ(detail::toFinishReason(in), out);
  // The total is taken from the answer as reported, not summed up from the other counts.
  auto d = detail::toUsageDetails(ParseJSON(
      R"({"promptTokenCount":5,"candidatesTokenCount":3,"totalTokenCount":9,
      "cachedContentTokenCount":2,"thoughtsTokenCount":1,"toolUsePromptTokenCount":12})"));
  EXPECT_EQ(d.InputTokenCount, 5);
  EXPECT_EQ(d.OutputTokenCount, 3);
  EXPECT_EQ(d.TotalTokenCount, 9);
  EXPECT_EQ(d.CachedInputTokenCount, 2);
  EXPECT_EQ(d.ReasoningTokenCount, 1);
  EXPECT_EQ(d.AdditionalCounts, (std::map<std::string, int64_t>{{"ToolUsePromptTokenCount", 12}}));
  // A zero count must leave the map unset instead of storing an entry of 0.
  EXPECT_FALSE(detail::toUsageDetails(ParseJSON(R"({"toolUsePromptTokenCount":0})")).AdditionalCounts);
}

}  // namespace
}  // namespace agent::geminiprovider
