/*
 * Checks the pure mapping between agent messages and Anthropic JSON in both directions; no server
 * takes part. The request half passes messages and options through buildMessageParams and compares
 * the dumped JSON, which comes out with sorted keys, so an expected string must list its members
 * alphabetically whatever order the mapper set them in. The answer half passes content blocks
 * through detail::buildBlock and compares what the resulting contents marshal to, where the member
 * order is the marshaller's own. Most checks are table rows, and SCOPED_TRACE puts the row's name
 * into a failure.
 */
#include <gtest/gtest.h>

#include "agent/provider/anthropicprovider/anthropicprovider.h"
#include "agent/testing/testing.h"
#include "agent/tool/functool/functool.h"
#include "base/testing/testing.h"

namespace agent::anthropicprovider {
namespace {

using agent::testing::Make;
using agent::testing::Text;
using corvanta::testkit::ParseJSON;

using corvanta::json::Value;

// Builds a tool result under the fixed id "toolu_1", which the expected "tool_use_id" members
// repeat. A null v leaves Result unset instead of storing a null, so the mapper sees a result that
// was never given; with err set as well, the error text is what gets sent.
message::ContentPtr result(Value v, std::optional<corvanta::Error> err = std::nullopt) {
  return Make<message::FunctionResultContent>([&](auto& c) {
    c.CallID = "toolu_1";
    if (!v.is_null()) c.Result = v;
    c.Error = err;
  });
}

// Folds success and failure into one string, so a table row needs a single expected column. The
// "messages" member can be dereferenced unchecked because buildMessageParams sets it on each
// successful return, even when the list is empty.
std::string messagesOf(const agent::Messages& msgs) {
  auto r = buildMessageParams("qx-3", msgs, {});
  if (!r) return "error: " + r.error().message();
  return r->find("messages")->dump();
}

TEST(AnthropicProviderParams, MapsEveryContentKindToItsBlock) {
  // DataContent already holds base64 text, so "iVBO" must reach the block unchanged, neither
  // decoded nor encoded a second time.
  auto png = Make<message::DataContent>([](auto& c) {
    c.Data = "iVBO";
    c.MediaType = "image/png";
  });
  // Audio has no block kind in this mapping. It stands between two contents that do map, which
  // shows that dropping it disturbs neither neighbour.
  auto wav = Make<message::DataContent>([](auto& c) {
    c.Data = "UklG";
    c.MediaType = "audio/wav";
  });
  // No MediaType is set, so the type has to come from the URI itself. The payload is decoded to
  // three bytes and encoded again, which gives the same "JVBE".
  auto pdfData = Make<message::URIContent>([](auto& c) { c.URI = "data:application/pdf;base64,JVBE"; });
  auto jpegWeb = Make<message::URIContent>([](auto& c) {
    c.URI = "https://x.test/a.jpg";
    c.MediaType = "image/jpeg";
  });
  // "@" is outside the base64 alphabet, so decoding fails, and that fails the whole request
  // instead of dropping one content.
  auto badData = Make<message::URIContent>([](auto& c) { c.URI = "data:image/png;base64,@@@"; });
  // The three reasoning contents cover the combinations that matter: text with protected data
  // becomes "thinking", protected data alone becomes "redacted_thinking", and text alone is
  // dropped because there is no signature to send with it.
  auto thinking = Make<message::TextReasoningContent>([](auto& c) {
    c.Text = "想";
    c.ProtectedData = "sig";
  });
  auto textOnlyReasoning = Make<message::TextReasoningContent>([](auto& c) { c.Text = "想"; });
  auto redacted = Make<message::TextReasoningContent>([](auto& c) { c.ProtectedData = "enc"; });
  auto call = Make<message::FunctionCallContent>([](auto& c) {
    c.CallID = "toolu_1";
    c.Name = "f";
    c.Arguments = R"({"a":1})";
  });
  // Neither arguments nor a call id are set: the block must still carry "input" as an empty
  // object, and "id" as an empty string.
  auto noArgs = Make<message::FunctionCallContent>([](auto& c) { c.Name = "g"; });
  // "[1]" is valid JSON but not an object, so it gets past the parser and is refused by the check
  // that follows.
  auto badArgs = Make<message::FunctionCallContent>([](auto& c) { c.Arguments = "[1]"; });
  auto hosted = Make<message::HostedFileContent>([](auto& c) { c.FileID = "file-9"; });

  // One conversation and what messagesOf should return for it. A want that begins with "error: "
  // expects a failure, and any other is the exact dump of "messages".
  struct Case {
    const char* name;
    agent::Messages msgs;
    std::string want;
  } cases[] = {
      {"image and pdf data, audio dropped",
       {message::New("user", {png, wav, pdfData})},
       R"([{"content":[{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"},{"source":{"data":"JVBE","media_type":"application/pdf","type":"base64"},"type":"document"}],"role":"user"}])"},
      {"image by URL",
       {message::New("user", {jpegWeb})},
       R"([{"content":[{"source":{"type":"url","url":"https://x.test/a.jpg"},"type":"image"}],"role":"user"}])"},
      {"thinking, redacted, text-only reasoning dropped, calls",
       {message::New("assistant", {thinking, textOnlyReasoning, redacted, Text("好"), call, noArgs})},
       R"([{"content":[{"signature":"sig","thinking":"想","type":"thinking"},{"data":"enc","type":"redacted_thinking"},{"text":"好","type":"text"},{"id":"toolu_1","input":{"a":1},"name":"f","type":"tool_use"},{"id":"","input":{},"name":"g","type":"tool_use"}],"role":"assistant"}])"},
      {"tool results travel as user",
       {message::New("tool", {result(Value(3)), result(Value(), corvanta::Error("boom"))})},
       R"([{"content":[{"content":[{"text":"3","type":"text"}],"is_error":false,"tool_use_id":"toolu_1","type":"tool_result"},{"content":[{"text":"Error: boom","type":"text"}],"is_error":true,"tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}])"},
      {"an empty result text is sent without content",
       {message::New("tool", {result(Value(""))})},
       R"([{"content":[{"is_error":false,"tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}])"},
      {"a message that maps to nothing is not sent",
       {message::New("user", {wav, Text("")}), message::New("user", {Text("hi")})},
       R"([{"content":[{"text":"hi","type":"text"}],"role":"user"}])"},
      {"bad data URI",
       {message::New("user", {badData})},
       "error: anthropicprovider: failed to decode data URI content: "},
      {"arguments not an object",
       {message::New("assistant", {badArgs})},
       "error: failed to unmarshal tool arguments: "},
      {"hosted file",
       {message::New("user", {hosted})},
       R"(error: anthropic: hosted file references (file id "file-9") are not supported by the Messages API; use DataContent or URIContent instead)"},
      {"unknown role",
       {message::New("critic", {Text("x")})},
       R"(error: anthropicprovider: unsupported message role "critic")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = messagesOf(c.msgs);
    // Failures are matched by prefix, because some messages end in the text of a wrapped cause.
    // The data URI row, for example, stops right after the colon and leaves the decoder's own
    // wording open.
    if (c.want.starts_with("error: "))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

// A function tool whose schema has a stray 7 in "required" and an extra "additionalProperties"
// member, to show what the mapper filters and what it passes on. Building a request reads the
// name, description and schema; it does not run Call.
struct Lookup : tool::FuncTool {
  std::string Name() const override { return "lookup"; }
  std::string Description() const override { return ""; }
  Value Schema() const override {
    return ParseJSON(
        R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q",7],"additionalProperties":false})");
  }
  Value ReturnSchema() const override { return Value(); }
  corvanta::Result<std::any> Call(const Context&, std::string_view) override { return std::any(Value()); }
};

TEST(AnthropicProviderParams, BuildsTheRequestAroundTheBaseRecord) {
  // With no options and no messages the request holds just three members. "messages" is present
  // though empty, while "system", "tools" and "tool_choice" are absent, since they are set when
  // there is something to put in them.
  auto defaults = buildMessageParams("qx-3", {}, {});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->dump(), R"({"max_tokens":4096,"messages":[],"model":"qx-3"})");

  // This base record sets members that the later options also touch, so the checks below show
  // which side wins: its model, max_tokens and thinking survive, its tools are replaced, and its
  // tool_choice stays until a tool mode is given.
  Value base = ParseJSON(R"({"model":"own","max_tokens":100,"thinking":{"type":"disabled"},
    "tools":[{"name":"a"},{"name":"b"}],"tool_choice":{"type":"none"}})");
  // The system message must leave the conversation and become a block of "system". Its empty text
  // gives no block.
  agent::Messages msgs = {message::New("system", {Text("third"), Text("")}), message::New("user", {Text("hi")})};
  auto req = buildMessageParams("qx-3", msgs,
                                {MessageNewParams(base), WithInstructions("first"), WithInstructions(""),
                                 WithInstructions("second"), WithTool(std::make_shared<Lookup>())});
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->get_string("model"), "own");
  EXPECT_EQ(req->find("max_tokens")->dump(), "100");
  EXPECT_EQ(req->find("thinking")->dump(), R"({"type":"disabled"})");
  // The instructions are joined with a newline into a single block, and the empty one adds no
  // blank line. System messages follow as blocks of their own, so two blocks come from five texts.
  EXPECT_EQ(req->find("system")->dump(), R"([{"text":"first\nsecond","type":"text"},{"text":"third","type":"text"}])");
  // One WithTool replaces both tools of the base record; nothing is merged. The 7 is gone from
  // "required", and "additionalProperties" has come through.
  EXPECT_EQ(
      req->find("tools")->dump(),
      R"([{"description":"","input_schema":{"additionalProperties":false,"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"},"name":"lookup"}])");
  EXPECT_EQ(req->find("tool_choice")->dump(), R"({"type":"none"})");

  // Without a tool option the base record's two tools stay as they were.
  auto kept = buildMessageParams("qx-3", {}, {MessageNewParams(base)});
  EXPECT_EQ(kept->find("tools")->size(), 2u);

  // Each row sets a mode over a base record whose choice is already "none". That is why
  // "sometimes", a mode the mapper does not know, ends as "none": the choice is left alone.
  // "required:" names no tool and so means any tool, and an empty mode counts as "auto".
  struct Choice {
    std::string mode, want;
  } choices[] = {{"", R"({"type":"auto"})"},
                 {"none", R"({"type":"none"})"},
                 {"required", R"({"type":"any"})"},
                 {"required:", R"({"type":"any"})"},
                 {"required:lookup", R"({"name":"lookup","type":"tool"})"},
                 {"sometimes", R"({"type":"none"})"}};
  for (const auto& c : choices) {
    auto r = buildMessageParams("m", {}, {MessageNewParams(base), WithToolMode(tool::ToolMode{c.mode})});
    EXPECT_EQ(r->find("tool_choice")->dump(), c.want) << c.mode;
  }
}

TEST(AnthropicProviderParams, SendsAJSONFormatAsAReducedSchema) {
  format::ResponseFormat rf;
  rf.Kind = "json";
  // The name has no place in the request: it does not appear in the expected output_config.
  rf.Name = "ignored";
  // Picked to hit the separate rewrites of the schema. "minimum" and "minItems" move into a
  // description such as "{minimum: 1}", the format "email" stays while "phone" moves to a
  // description, "oneOf" becomes "anyOf", a "$ref" loses the description beside it, and the outer
  // object gains "additionalProperties": false.
  rf.Schema = ParseJSON(R"({"type":"object","description":"回答","properties":{
    "n":{"type":"integer","minimum":1},"tags":{"type":"array","minItems":2,"items":{"type":"string","format":"email"}},
    "v":{"oneOf":[{"$ref":"#/$defs/x","description":"d"},{"type":"string","format":"phone"}]}}})");
  auto req = buildMessageParams("m", {}, {WithResponseFormat(rf)});
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(
      req->find("output_config")->dump(),
      R"({"format":{"schema":{"additionalProperties":false,"description":"回答","properties":{"n":{"description":"{minimum: 1}","type":"integer"},"tags":{"description":"{minItems: 2}","items":{"format":"email","type":"string"},"type":"array"},"v":{"anyOf":[{"$ref":"#/$defs/x"},{"description":"{format: phone}","type":"string"}]}},"type":"object"},"type":"json_schema"}})");

  // Without a schema the format is cleared, and a configuration left empty is not sent; its
  // other members stay.
  format::ResponseFormat bare;
  bare.Kind = "json";
  auto none = buildMessageParams("m", {}, {WithResponseFormat(bare)});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->find("output_config"));
  auto cleared =
      buildMessageParams("m", {},
                         {MessageNewParams(ParseJSON(R"({"output_config":{"format":{"type":"json_schema"}}})")),
                          WithResponseFormat(bare)});
  EXPECT_FALSE(cleared->find("output_config"));
  auto effort = buildMessageParams(
      "m", {},
      {MessageNewParams(ParseJSON(R"({"output_config":{"effort":"low","format":{"type":"json_schema"}}})")),
       WithResponseFormat(bare)});
  EXPECT_EQ(effort->find("output_config")->dump(), R"({"effort":"low"})");

  // A string is neither null nor an object, so it must fail; were it treated like a missing
  // schema, the format would be cleared without notice.
  rf.Schema = Value("not a schema");
  auto bad = buildMessageParams("m", {}, {WithResponseFormat(rf)});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to unmarshal structured output schema: "));
}

// Runs each block through buildBlock with its array position as the block index, which is also the
// key a tool_use block gets in the call table. Without a table from the caller a local one takes
// those calls and is dropped on return, so they do not show up in the contents.
message::Contents blocksOf(const std::string& json, detail::CallTable* calls = nullptr) {
  message::Contents out;
  detail::CallTable own;
  Value blocks = ParseJSON(json);
  for (size_t i = 0; i < blocks.size(); ++i)
    detail::buildBlock(static_cast<int64_t>(i), blocks.as_array()[i], out, calls ? calls : &own);
  return out;
}

// Joins the marshalled contents with " | ", so that one string shows their number, order and
// fields. A content that fails to marshal appears as "?" and the rest are still listed.
std::string describe(const message::Contents& contents) {
  std::string out;
  for (const auto& c : contents) {
    auto j = c->MarshalJSON();
    out += (out.empty() ? "" : " | ") + (j ? *j : std::string("?"));
  }
  return out;
}

TEST(AnthropicProviderBlocks, MapsEachBlockKind) {
  // Blocks as the server sends them and the contents they should give, as describe prints them. An
  // unknown block kind gives no content at all, whereas a result whose inner type belongs to
  // another tool still gives a content with its call id and null "Outputs".
  struct Case {
    const char* name;
    std::string blocks;
    // Some values here are derived. Return code 2 becomes the error code "2" even though stderr is
    // a single space; the command "ls" becomes a Python data URI ending in "bHM="; and a search
    // result ending in ".pdf" gets the PDF type, while one without an extension gets
    // "application/octet-stream".
    std::string want;
  } cases[] = {
      {"text with a char citation and a web citation",
       R"([{"type":"text","text":"答","citations":[{"type":"char_location","cited_text":"c","document_title":"","title":"T","start_char_index":5,"end_char_index":12},{"type":"web_search_result_location","url":"https://w.test","title":"W"}]}])",
       R"({"Annotations":[{"AnnotatedRegions":[{"StartIndex":5,"EndIndex":12,"Type":"textSpan"}],"Snippet":"c","Title":"T","Type":"citation"},{"Title":"W","URL":"https://w.test","Type":"citation"}],"Text":"答","Type":"text"})"},
      {"thinking and redacted",
       R"([{"type":"thinking","thinking":"想","signature":"s"},{"type":"redacted_thinking","data":"enc"}])",
       R"({"ProtectedData":"s","Text":"想","Type":"reasoning"} | {"ProtectedData":"enc","Text":"","Type":"reasoning"})"},
      {"bash result with stdout",
       R"([{"type":"bash_code_execution_tool_result","tool_use_id":"t","content":{"type":"bash_code_execution_result","stdout":"ok\n","stderr":"","return_code":0,"content":[]}}])",
       R"({"CallID":"t","Outputs":[{"Text":"ok\n","Type":"text"}],"Type":"codeInterpreterToolResult"})"},
      {"bash result failing with blank stderr",
       R"([{"type":"bash_code_execution_tool_result","tool_use_id":"t","content":{"type":"bash_code_execution_result","stdout":"","stderr":" ","return_code":2}}])",
       R"({"CallID":"t","Outputs":[{"Message":" ","ErrorCode":"2","Type":"error"}],"Type":"codeInterpreterToolResult"})"},
      {"code result with files only",
       R"([{"type":"code_execution_tool_result","tool_use_id":"t","content":{"type":"code_execution_result","stdout":"","stderr":"","return_code":0,"content":[{"file_id":"f1"},{"file_id":"f2"}]}}])",
       R"({"CallID":"t","Outputs":[{"FileID":"f1","Type":"hostedFile"},{"FileID":"f2","Type":"hostedFile"}],"Type":"codeInterpreterToolResult"})"},
      {"content types of another tool's result give no output",
       R"([{"type":"code_execution_tool_result","tool_use_id":"a","content":{"type":"bash_code_execution_result","stdout":"x","return_code":0}},{"type":"bash_code_execution_tool_result","tool_use_id":"b","content":{"type":"code_execution_tool_result_error","error_code":"unavailable"}},{"type":"bash_code_execution_tool_result","tool_use_id":"c","content":{"type":"text_editor_code_execution_view_result","content":"v"}},{"type":"text_editor_code_execution_tool_result","tool_use_id":"d","content":{"type":"encrypted_code_execution_result","stderr":"e","return_code":1}}])",
       R"({"CallID":"a","Outputs":null,"Type":"codeInterpreterToolResult"} | {"CallID":"b","Outputs":null,"Type":"codeInterpreterToolResult"} | {"CallID":"c","Outputs":null,"Type":"codeInterpreterToolResult"} | {"CallID":"d","Outputs":null,"Type":"codeInterpreterToolResult"})"},
      {"server web search without query, code by command",
       R"([{"type":"server_tool_use","id":"s1","name":"web_search","input":{}},{"type":"server_tool_use","id":"s2","name":"code_execution","input":{"code":"","command":"ls"}}])",
       R"({"CallID":"s1","Queries":null,"Type":"webSearchToolCall"} | {"CallID":"s2","Inputs":[{"URI":"data:text/x-python;base64,bHM=","Type":"data"}],"Type":"codeInterpreterToolCall"})"},
      {"web search results",
       R"([{"type":"web_search_tool_result","tool_use_id":"w","content":[{"url":"https://x.test/a.pdf"},{"url":"https://x.test/page"}]}])",
       R"({"CallID":"w","Outputs":[{"MediaType":"application/pdf","URI":"https://x.test/a.pdf","Type":"uri"},{"MediaType":"application/octet-stream","URI":"https://x.test/page","Type":"uri"}],"Type":"webSearchToolResult"})"},
      {"str replace without lines, container upload, unknown",
       R"([{"type":"text_editor_code_execution_tool_result","tool_use_id":"e","content":{"type":"text_editor_code_execution_str_replace_result"}},{"type":"container_upload","file_id":"f3"},{"type":"mystery"}])",
       R"({"CallID":"e","Outputs":[{"Text":"String replacement applied","Type":"text"}],"Type":"codeInterpreterToolResult"} | {"FileID":"f3","Type":"hostedFile"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(blocksOf(c.blocks)), c.want);
  }
}

TEST(AnthropicProviderBlocks, ToolUseGoesIntoTheCallTableAndUsageAddsItsCounts) {
  // The tool_use block stands at index 1, so contents holds just the text and the call is found
  // under key 1.
  detail::CallTable calls;
  auto contents =
      blocksOf(R"([{"type":"text","text":"a"},{"type":"tool_use","id":"t1","name":"f","input":{"x":1}}])", &calls);
  EXPECT_EQ(contents.size(), 1u);
  // This has to stop the test when the entry is missing, because the next line dereferences
  // calls[1] straight away.
  ASSERT_EQ(calls.count(1), 1u);
  EXPECT_EQ(calls[1]->Arguments, R"({"x":1})");

  // Input is the sum of the three input counters, 10 + 5 + 20 = 35, and the total adds the 7
  // output tokens to give 42. Cache reads are also reported on their own; cache creation goes into
  // the additional counts, where the two zero counters of server_tool_use do not appear.
  auto d = detail::toUsageDetails(ParseJSON(
      R"({"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":20,
    "output_tokens":7,"output_tokens_details":{"thinking_tokens":3},"server_tool_use":{"web_fetch_requests":0,"web_search_requests":0}})"));
  EXPECT_EQ(d.InputTokenCount, 35);
  EXPECT_EQ(d.OutputTokenCount, 7);
  EXPECT_EQ(d.TotalTokenCount, 42);
  EXPECT_EQ(d.CachedInputTokenCount, 20);
  EXPECT_EQ(d.ReasoningTokenCount, 3);
  EXPECT_EQ(d.AdditionalCounts, (std::map<std::string, int64_t>{{"cache_creation_input_tokens", 5}}));
  // With nothing extra to report the additional counts stay unset, which is not the same as an
  // empty map.
  EXPECT_FALSE(detail::toUsageDetails(ParseJSON(R"({"input_tokens":1})")).AdditionalCounts);

  // Several stop reasons share one finish reason, and one without a mapping, the empty one
  // included, passes through unchanged.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"end_turn", "stop"},
                                                                         {"pause_turn", "stop"},
                                                                         {"tool_use", "tool_calls"},
                                                                         {"max_tokens", "length"},
                                                                         {"refusal", "content_filter"},
                                                                         {"odd", "odd"},
                                                                         {"", ""}})
    EXPECT_EQ(detail::mapStopReason(in), out);
}

}  // namespace
}  // namespace agent::anthropicprovider
