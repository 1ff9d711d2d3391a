/*
 * Checks the request mapping by building requests in memory and comparing their JSON; no model is
 * called. Conversation cases go through one helper that reduces a request to its "messages" text,
 * while option cases look at single members of the built record. Expected JSON is often passed
 * through the same parser and dump as the result, so spacing in the literals does not matter.
 * Failures are compared by their full message, which makes the wording part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "agent/provider/openaiprovider/openaiprovider.h"
#include "agent/testing/testing.h"
#include "agent/tool/hostedtool/hostedtool.h"
#include "base/testing/testing.h"

namespace agent::openaiprovider {
namespace {

using agent::testing::Make;
using agent::testing::Text;
using corvanta::testkit::ParseJSON;

using corvanta::json::Value;

// Returns a failure as text instead of reading an empty result, so a failed build shows up as a
// readable mismatch in the comparison.
std::string messagesOf(const Messages& msgs, const Options& opts = {}) {
  auto r = buildCompletionParams("m", msgs, opts);
  if (!r) return "error: " + r.error().message();
  return r->fields.find("messages")->dump();
}

TEST(OpenAIProviderParams, MapsContentsOfEachRole) {
  auto wav = Make<message::DataContent>([](auto& c) {
    c.Data = "UklG";
    c.MediaType = "audio/wav";
  });
  auto xwav = Make<message::DataContent>([](auto& c) {
    c.Data = "UklG";
    c.MediaType = "audio/x-wav";
  });
  auto png = Make<message::DataContent>([](auto& c) {
    c.Data = "iVBO";
    c.MediaType = "image/png";
    c.Header().AdditionalProperties = message::Properties{{"detail", Value("low")}};
  });
  auto pdfWeb = Make<message::URIContent>([](auto& c) {
    c.URI = "https://x.test/a.pdf";
    c.MediaType = "application/pdf";
  });
  // The upper-case scheme checks that the prefix is matched without regard to case; the rebuilt
  // URI is expected with a lower-case "data:".
  auto pdfData = Make<message::URIContent>([](auto& c) {
    c.URI = "DATA:application/pdf;base64,JVBE";
    c.MediaType = "application/pdf";
  });
  auto hosted = Make<message::HostedFileContent>([](auto& c) { c.FileID = "file-9"; });
  // Reasoning text has no mapping in the user, system or assistant branch, so a message holding
  // only this content must disappear.
  auto reasoning = Make<message::TextReasoningContent>([](auto& c) { c.Text = "想"; });
  auto refusalEmpty = Make<message::ErrorContent>([](auto& c) { c.ErrorCode = "Refusal"; });
  auto refusal = Make<message::ErrorContent>([](auto& c) {
    c.ErrorCode = "Refusal";
    c.Message = "不行";
  });
  auto failure = Make<message::ErrorContent>([](auto& c) { c.Message = "出错"; });
  // Both fields are set on purpose: the error text must win and "ignored" must not appear.
  auto errResult = Make<message::FunctionResultContent>([](auto& c) {
    c.CallID = "a";
    c.Error = corvanta::Error("工具失败");
    c.Result = Value("ignored");
  });
  auto textResult = Make<message::FunctionResultContent>([](auto& c) {
    c.CallID = "b";
    c.Result = Value("原文");
  });

  // A null `want` marks the case whose file name is generated and differs on each run; the loop
  // checks that one piece by piece.
  struct Case {
    const char* name;
    Messages messages;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"audio: exactly audio/wav is wav, the rest mp3",
       {message::New("user", {wav, xwav})},
       R"([{"content":[{"input_audio":{"data":"UklG","format":"wav"},"type":"input_audio"},{"input_audio":{"data":"UklG","format":"mp3"},"type":"input_audio"}],"role":"user"}])"},
      {"an image alone is still an array; detail kept",
       {message::New("user", {png})},
       R"([{"content":[{"image_url":{"detail":"low","url":"data:image/png;base64,iVBO"},"type":"image_url"}],"role":"user"}])"},
      {"a web pdf is dropped, a data pdf rebuilt, a hosted file by id",
       {message::New("user", {pdfWeb, pdfData, hosted})},
       nullptr},
      {"dropped messages keep their neighbours in order",
       {message::NewText("user", "1"), message::New("user", {reasoning}), message::New("system", {reasoning}),
        message::New("assistant", {reasoning}), message::New("assistant", {refusalEmpty}),
        message::NewText("user", "2")},
       R"([{"content":"1","role":"user"},{"content":"2","role":"user"}])"},
      {"refusal without content; another error as text; developer kept",
       {message::New("assistant", {refusal}), message::New("assistant", {failure, Text("x")}),
        message::New("developer", {Text("a"), Text("b")})},
       R"([{"refusal":"不行","role":"assistant"},{"content":[{"text":"出错","type":"text"},{"text":"x","type":"text"}],"role":"assistant"},{"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"role":"developer"}])"},
      {"one tool message with two results gives two, the error first",
       {message::New("tool", {errResult, textResult})},
       R"([{"content":"工具失败","role":"tool","tool_call_id":"a"},{"content":"原文","role":"tool","tool_call_id":"b"}])"},
  };
  for (const auto& c : cases) {
    std::string got = messagesOf(c.messages);
    if (c.want) {
      EXPECT_EQ(got, ParseJSON(c.want).dump()) << c.name;
      continue;
    }
    Value parts = ParseJSON(got).as_array().at(0).find("content")->as_array();
    // Three contents went in and two parts come out, because the PDF behind a web address is
    // dropped. ASSERT stops the test here, before the indexing below could run past the end.
    ASSERT_EQ(parts.size(), 2u) << got;
    const Value* file = parts.as_array()[0].find("file");
    EXPECT_EQ(file->get_string("file_data"), "data:application/pdf;base64,JVBE");
    EXPECT_TRUE(file->get_string("filename").starts_with("file_"));
    EXPECT_TRUE(file->get_string("filename").ends_with(".pdf"));
    // The length is that of "file_" (5), a UUID's 32 hex digits without dashes, and ".pdf" (4), 41
    // in all.
    EXPECT_EQ(file->get_string("filename").size(), 5u + 32u + 4u);
    EXPECT_EQ(parts.as_array()[1].dump(), R"({"file":{"file_id":"file-9"},"type":"file"})");
  }
}

TEST(OpenAIProviderParams, SanitisesAuthorNames) {
  EXPECT_EQ(detail::sanitizeAuthorName("Dr. Jane-Doe 2"), "DrJaneDoe2");
  // One hundred allowed characters are cut to the limit of 64.
  EXPECT_EQ(detail::sanitizeAuthorName(std::string(100, 'a')), std::string(64, 'a'));
  // Each byte of these characters lies outside the ASCII ranges, so nothing is left, and the
  // message would carry no "name".
  EXPECT_EQ(detail::sanitizeAuthorName("张三"), "");
  EXPECT_EQ(detail::sanitizeAuthorName("  \t"), "");
}

// A minimal function tool with a settable schema. Left alone, the schema is a null value, which
// stands for a tool that declares no parameters.
struct SchemaTool : tool::SchemaTool {
  Value schema;
  std::string Name() const override { return "t"; }
  std::string Description() const override { return ""; }
  Value Schema() const override { return schema; }
  Value ReturnSchema() const override { return Value(); }
};

TEST(OpenAIProviderParams, BuildsOptionsOverTheBaseRecord) {
  ChatRequest base;
  // Each member tests a different rule: the model must survive the argument "m", tool_choice must
  // give way to the option, and the listed tool must stay ahead of the added ones.
  base.fields =
      ParseJSON(R"({"model":"qx-9","tool_choice":"none","tools":[{"type":"function","function":{"name":"base"}}]})");
  auto web = std::make_shared<tool::hostedtool::WebSearch>();
  // All members are text, so the location is accepted, but the empty region must not show up in
  // the result.
  web->AdditionalProperties =
      message::Properties{{"user_location", ParseJSON(R"({"city":"杭州","country":"CN","region":""})")},
                          {"search_context_size", Value("low")}};
  auto plain = std::make_shared<SchemaTool>();
  auto withSchema = std::make_shared<SchemaTool>();
  withSchema->schema = ParseJSON(R"({"type":"object"})");
  auto r = buildCompletionParams("m", {message::NewText("user", "x")},
                                 {ChatCompletionNewParams(base), WithTool(web), WithTool(plain), WithTool(withSchema),
                                  WithToolMode(tool::ToolMode{"auto"})});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model(), "qx-9");
  EXPECT_EQ(r->fields.find("tool_choice")->dump(), R"("auto")");
  EXPECT_EQ(
      r->fields.find("tools")->dump(),
      ParseJSON(
          R"([{"type":"function","function":{"name":"base"}},{"type":"function","function":{"name":"t","description":""}},
                      {"type":"function","function":{"name":"t","description":"","parameters":{"type":"object"}}}])")
          .dump());
  EXPECT_EQ(
      r->fields.find("web_search_options")->dump(),
      R"({"search_context_size":"low","user_location":{"approximate":{"city":"杭州","country":"CN"},"type":"approximate"}})");
  // Building works on a copy, so the record still has its one tool after a request with three was
  // made from it.
  EXPECT_EQ(base.fields.find("tools")->size(), 1u) << "the option's record is not changed";

  // A web-search tool whose properties ask for nothing adds no options.
  auto bareWeb = std::make_shared<tool::hostedtool::WebSearch>();
  // An empty size and an unknown property both ask for nothing, so the member must be absent
  // rather than an empty object.
  bareWeb->AdditionalProperties = message::Properties{{"search_context_size", Value("")}, {"other", Value(1)}};
  auto bare = buildCompletionParams("m", {message::NewText("user", "x")}, {WithTool(bareWeb)});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->fields.find("web_search_options")) << bare->fields.dump();

  // The base says "none", which makes an ignored mode visible: "sometimes" matches no branch and
  // leaves "none", while the other three replace it. "required:" names no tool and so becomes
  // "required".
  for (auto [mode, want] : {std::pair{"required:", R"("required")"},
                            {"required", R"("required")"},
                            {"", R"("auto")"},
                            {"sometimes", R"("none")"}}) {
    auto m = buildCompletionParams("m", {}, {ChatCompletionNewParams(base), WithToolMode(tool::ToolMode{mode})});
    EXPECT_EQ(m->fields.find("tool_choice")->dump(), want) << mode;
  }

  auto badTool = std::make_shared<SchemaTool>();
  // An array is valid JSON but not an object, so schemaToMap fails and the error passes through
  // toolErr to the caller.
  badTool->schema = ParseJSON("[1]");
  auto bad = buildCompletionParams("m", {}, {WithTool(badTool)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to convert function tool schema to JSON format: json: expected an object, found an array");
}

TEST(OpenAIProviderParams, SendsStrictResponseFormats) {
  // The schema goes in with neither "required" nor "additionalProperties". Strict conversion is
  // expected to add both, listing "a" as required and setting the other to false.
  format::ResponseFormat rf{"json", "answer", "回答", true, ParseJSON(R"({"type":"object","properties":{"a":{}}})")};
  auto r = buildCompletionParams("m", {}, {WithResponseFormat(rf)});
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->fields.find("response_format")->dump(),
      R"({"json_schema":{"description":"回答","name":"answer","schema":{"additionalProperties":false,"properties":{"a":{}},"required":["a"],"type":"object"},"strict":true},"type":"json_schema"})");
  // An object schema with no properties and no additionalProperties is refused in strict mode, and
  // the message names the schema's type as well as the place.
  rf.Schema = ParseJSON(R"({"type":"object"})");
  auto bad = buildCompletionParams("m", {}, {WithResponseFormat(rf)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      "failed to convert response format schema (type map[string]interface {}) to JSON format: strict JSON schema "
      "at <root>: object schema must declare properties or set additionalProperties to false");
  rf.Schema = ParseJSON(R"([1])");
  EXPECT_EQ(buildCompletionParams("m", {}, {WithResponseFormat(rf)}).error().message(),
            "failed to convert response format schema (type []interface {}) to JSON format: strict JSON schema at "
            "<root>: root schema must have type object");
  // The schema is still the invalid array, yet the build succeeds: with another kind the format is
  // never looked at, and no member is set.
  rf.Kind = "text";
  EXPECT_EQ(buildCompletionParams("m", {}, {WithResponseFormat(rf)})->fields.find("response_format"), nullptr);
}

}  // namespace
}  // namespace agent::openaiprovider
