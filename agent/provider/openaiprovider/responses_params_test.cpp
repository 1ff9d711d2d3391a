/*
 * Checks how run options, tools and chat messages turn into the JSON of a Responses call, without
 * sending anything. Most tests go through one of two helpers: `build` makes a whole request body
 * from messages and options, and `items` runs messages through the message mapping alone,
 * optionally behind some earlier items. Both return text, with a failure as "error: " plus its
 * message, so results and errors are compared in the same way. EXPECT_JSON normalizes both sides
 * first, which leaves member order out of the comparison but keeps array order in it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "agent/provider/openaiprovider/responses.h"
#include "agent/testing/testing.h"
#include "agent/tool/hostedtool/hostedtool.h"
#include "base/testing/testing.h"

namespace agent::openaiprovider {
namespace {

using agent::testing::Make;
using agent::testing::Text;
using corvanta::testkit::ParseJSON;

using corvanta::json::Value;
using detail::responsesBuildCompletionParams;

// JSON text with its members in one order, so that expectations may be written
// in wire order; any other text as it is.
std::string J(const std::string &s) {
  auto v = corvanta::json::parse(s);
  return v ? v->dump() : s;
}
// Ends in EXPECT_EQ, so a case name can be streamed after it. Texts such as "absent" or "error:
// ..." do not parse and are therefore compared exactly.
#define EXPECT_JSON(a, b) EXPECT_EQ(J(a), J(b))

// A base request holding just the given members, to be passed to ResponsesNewParams.
ResponsesRequest baseOf(std::string_view json) {
  ResponsesRequest r;
  r.fields = ParseJSON(json);
  return r;
}

// The request body as JSON text, or the error's message.
std::string build(const Messages &msgs, const Options &opts, bool disableStore = false) {
  AgentConfig cfg;
  // Every expected body that names no other model carries this one, since the base requests used
  // here set none.
  cfg.Model = "qx-1";
  cfg.DisableStoreOutput = disableStore;
  auto r = responsesBuildCompletionParams(cfg, msgs, opts);
  // Returned as text rather than failing here, so a test can expect an error message.
  if (!r) return "error: " + r.error().message();
  return r->body().dump();
}

// `hi` and `hiItem` are two sides of one mapping, the message and the "input" array it becomes;
// change them together.
const Messages hi = {message::NewText("user", "hi")};
const std::string hiItem = R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}])";

// Crosses the config flag with the base's "store" and the encrypted-content option. The "include"
// entry is expected where storage ends up off and the option does not decline it; in the "include
// once" row the base already holds the entry and it must not appear twice.
TEST(OpenAIProviderResponses, StorageAndIncludeRules) {
  struct Case {
    const char *name;
    Options opts;
    bool disable;
    std::string want;
  };
  // A bare member without commas around it, so each row can place it where it needs it.
  const std::string enc = R"("include":["reasoning.encrypted_content"])";
  std::vector<Case> cases = {
      {"plain", {}, false, R"({"model":"qx-1","input":)" + hiItem + "}"},
      {"disabled", {}, true, R"({"store":false,)" + enc + R"(,"model":"qx-1","input":)" + hiItem + "}"},
      {"disabled without encrypted",
       {ResponsesIncludeReasoningEncryptedContent(false)},
       true,
       R"({"store":false,"model":"qx-1","input":)" + hiItem + "}"},
      {"include once",
       {ResponsesNewParams(baseOf(R"({"include":["reasoning.encrypted_content"]})"))},
       true,
       R"({"include":["reasoning.encrypted_content"],"store":false,"model":"qx-1","input":)" + hiItem + "}"},
      {"store true beats config",
       {ResponsesNewParams(baseOf(R"({"store":true})"))},
       true,
       R"({"store":true,"model":"qx-1","input":)" + hiItem + "}"},
      {"store false turns off",
       {ResponsesNewParams(baseOf(R"({"store":false})"))},
       false,
       R"({"store":false,)" + enc + R"(,"model":"qx-1","input":)" + hiItem + "}"},
      {"store null keeps on",
       {ResponsesNewParams(baseOf(R"({"store":null})"))},
       true,
       R"({"store":null,"model":"qx-1","input":)" + hiItem + "}"},
  };
  for (const auto &c : cases) EXPECT_JSON(build(hi, c.opts, c.disable), c.want) << c.name;
}

TEST(OpenAIProviderResponses, InstructionsBackgroundAndServiceID) {
  // No messages are passed, so the body holds just what the options produce and, as checked below,
  // no "input".
  auto body = [](const Options &opts) { return ParseJSON(build({}, opts)); };
  // The base text comes first, then the options in the order given, each on its own line.
  Value v = body({ResponsesNewParams(baseOf(R"({"instructions":"基础"})")), WithInstructions("一"),
                  WithInstructions("二"), AllowBackgroundResponses(false)});
  EXPECT_EQ(v.get_string("instructions"), "基础\n一\n二");
  // False must be sent when the option says so; the next line checks that without the option the
  // member is missing, which is a different request.
  EXPECT_EQ(v.find("background")->dump(), "false");
  EXPECT_EQ(body({}).find("background"), nullptr);
  EXPECT_EQ(body({}).find("input"), nullptr);

  struct Case {
    Options opts;
    std::string conversation, previous;
  };
  Session s = Session::Make();
  // The session's id differs from the ids given as options, so a row shows which source was used.
  s.SetServiceID("resp_session");
  // The rows cover the prefix rule ("conv" lacks the underscore and counts as a response id), a
  // base id beating the option, the session as fallback, and an empty explicit id that hides the
  // session's id.
  std::vector<Case> cases = {
      {{WithServiceID("conv_abc")}, "conv_abc", ""},
      {{WithServiceID("resp_1")}, "", "resp_1"},
      {{WithServiceID("conv")}, "", "conv"},
      {{ResponsesNewParams(baseOf(R"({"previous_response_id":"resp_0"})")), WithServiceID("resp_1")}, "", "resp_0"},
      {{WithSession(s)}, "", "resp_session"},
      {{WithSession(s), WithServiceID("")}, "", ""},
  };
  for (const auto &c : cases) {
    Value r = body(c.opts);
    // An empty expectation stands for a member that was not set, as get_string gives an empty text
    // then. Checking both members in each row also catches an id sent under the two names at once.
    EXPECT_EQ(r.get_string("conversation"), c.conversation) << r.dump();
    EXPECT_EQ(r.get_string("previous_response_id"), c.previous) << r.dump();
  }
}

TEST(OpenAIProviderResponses, FormatAndToolChoice) {
  // Gives one member of the body as JSON text, or "absent" when there is none, so a missing member
  // can be told from a null one.
  auto field = [](const Options &opts, const char *key) {
    const Value v = ParseJSON(build({}, opts));
    const Value *f = v.find(key);
    return f ? f->dump() : std::string("absent");
  };
  // The base starts with "none", so each case shows whether the mode replaced it. The unknown
  // "sometimes" must leave it standing, while "required:" without a name must become "required".
  const auto base = ResponsesNewParams(baseOf(R"({"tool_choice":"none"})"));
  EXPECT_JSON(field({base, WithToolMode(tool::ToolMode{"required:canvas_read_summary"})}, "tool_choice"),
              R"({"type":"function","name":"canvas_read_summary"})");
  EXPECT_JSON(field({base, WithToolMode(tool::ToolMode{"auto"})}, "tool_choice"), R"("auto")");
  EXPECT_JSON(field({base, WithToolMode(tool::ToolMode{"required:"})}, "tool_choice"), R"("required")");
  EXPECT_JSON(field({base, WithToolMode(tool::ToolMode{"sometimes"})}, "tool_choice"), R"("none")");

  // The same format object is reused and filled step by step: without a schema it asks for
  // json_object, with one for json_schema, and last its schema is made unusable.
  format::ResponseFormat json;
  json.Kind = "json";
  EXPECT_JSON(field({WithResponseFormat(json)}, "text"), R"({"format":{"type":"json_object"}})");
  format::ResponseFormat text;
  // Any kind but "json" adds nothing, so "text" does not even appear as an empty object.
  text.Kind = "text";
  EXPECT_JSON(field({WithResponseFormat(text)}, "text"), "absent");
  json.Name = "out";
  json.Schema = ParseJSON(R"({"type":"object"})");
  EXPECT_JSON(field({WithResponseFormat(json)}, "text"),
              R"({"format":{"type":"json_schema","name":"out","schema":{"type":"object"}}})");
  // A plain text is not a schema, so the conversion fails and the whole build with it.
  json.Schema = Value("x");
  // rfind with position 0 matches at the start alone, so 0 means the message begins this way; the
  // converter's own wording after it is left open.
  EXPECT_EQ(
      build({}, {WithResponseFormat(json)}).rfind("error: failed to convert response format schema (type string)", 0),
      0u);
}

// The smallest function tool. Its schema is null until a test sets it, and its empty description
// shows that the member is sent regardless.
struct FnTool : tool::SchemaTool {
  Value schema;
  std::string Name() const override { return "f"; }
  std::string Description() const override { return ""; }
  Value Schema() const override { return schema; }
  Value ReturnSchema() const override { return Value(); }
};

// Puts hosted and function tools into one request, so it checks the order of the list and the
// shared "include" as well as each entry.
TEST(OpenAIProviderResponses, ToolList) {
  namespace ht = tool::hostedtool;
  auto store = Make<message::HostedVectorStoreContent>([](auto &c) { c.VectorStoreID = "vs_1"; });
  auto fs = Make<ht::FileSearch>([&](auto &t) {
    t.Inputs = {store};
    t.MaximumResultCount = 3;
  });
  auto file = [](std::string id) { return Make<message::HostedFileContent>([&](auto &c) { c.FileID = id; }); };
  // The three interpreters have no file, one file and two files: the container is an object of
  // type "auto" in each case, and "file_ids" appears once there is a file.
  auto ci0 = std::make_shared<ht::CodeInterpreter>();
  auto ci1 = Make<ht::CodeInterpreter>([&](auto &t) { t.Inputs = {file("f1")}; });
  auto ci2 = Make<ht::CodeInterpreter>([&](auto &t) { t.Inputs = {file("f1"), file("f2")}; });
  auto mcp = Make<ht::MCPServer>([](auto &t) {
    t.ServerName = "s";
    // Not a web address, so entry 5 is expected without "server_url".
    t.ServerAddress = "stdio:server";
  });
  auto mcpWeb = Make<ht::MCPServer>([](auto &t) {
    t.ServerName = "w";
    // The upper-case scheme is accepted and must come out unchanged.
    t.ServerAddress = "HTTPS://mcp.test/x";
    t.ApprovalMode = "never";
  });
  auto web = Make<ht::WebSearch>([&](auto &t) {
    // No "user_location" is given, and none is expected in entry 7.
    t.AdditionalProperties = message::Properties{{"search_context_size", Value("low")},
                                                 {"filters", ParseJSON(R"({"allowed_domains":["a.test"]})")}};
  });
  auto fn = std::make_shared<FnTool>();
  // The file search is passed twice on purpose: both copies become entries, giving 9 tools, while
  // "include" names its results once.
  Value v = ParseJSON(build({}, {WithTool(fs), WithTool(fs), WithTool(ci0), WithTool(ci1), WithTool(ci2), WithTool(mcp),
                                 WithTool(mcpWeb), WithTool(web), WithTool(fn)}));
  EXPECT_JSON(v.find("include")->dump(), R"(["file_search_call.results","code_interpreter_call.outputs"])");
  // Refers into `v`, which must outlive the checks below.
  const auto &tools = v.find("tools")->as_array();
  ASSERT_EQ(tools.size(), 9u);
  EXPECT_JSON(tools[0].dump(), R"({"type":"file_search","vector_store_ids":["vs_1"],"max_num_results":3})");
  EXPECT_JSON(tools[2].dump(), R"({"type":"code_interpreter","container":{"type":"auto"}})");
  EXPECT_JSON(tools[3].dump(), R"({"type":"code_interpreter","container":{"type":"auto","file_ids":["f1"]}})");
  EXPECT_JSON(tools[4].dump(), R"({"type":"code_interpreter","container":{"type":"auto","file_ids":["f1","f2"]}})");
  EXPECT_JSON(tools[5].dump(), R"({"type":"mcp","server_label":"s"})");
  EXPECT_JSON(tools[6].dump(),
              R"({"type":"mcp","server_label":"w","server_url":"HTTPS://mcp.test/x","require_approval":"never"})");
  EXPECT_JSON(tools[7].dump(),
              R"({"type":"web_search","search_context_size":"low","filters":{"allowed_domains":["a.test"]}})");
  // A null schema leaves "parameters" out, but "strict" is still sent as false.
  EXPECT_JSON(tools[8].dump(), R"({"type":"function","name":"f","description":"","strict":false})");

  // The tool is shared, so the new schema is seen by the next build. The error names the type as
  // float64, the name goTypeName gives a JSON number.
  fn->schema = Value(3);
  EXPECT_JSON(build({}, {WithTool(fn)}),
              "error: failed to convert schema for function tool \"f\" (type "
              "float64) to JSON format: json: expected an object, found the number 3");
}

TEST(OpenAIProviderResponses, AnMCPAllowListOrHeadersGoOutWheneverTheyAreThereEvenEmpty) {
  namespace ht = tool::hostedtool;
  struct Case {
    const char *name;
    // Changes the tool after its name is set, so a row states just what differs from a bare
    // server.
    std::function<void(ht::MCPServer &)> set;
    std::string want;
  };
  std::vector<Case> cases = {
      {"absent", [](ht::MCPServer &) {}, R"({"type":"mcp","server_label":"s"})"},
      // An empty allow-list allows no tool; leaving it out would allow them all.
      {"empty",
       [](ht::MCPServer &t) {
         // Empty() makes a list that is present with no entries, unlike the untouched list of the
         // "absent" row.
         t.AllowedTools = message::List<std::string>::Empty();
         // Puts an empty map into the optional; headers that are there but empty must come out as
         // {}.
         t.Headers.emplace();
       },
       R"({"type":"mcp","server_label":"s","allowed_tools":[],"headers":{}})"},
      {"filled",
       [](ht::MCPServer &t) {
         t.AllowedTools = {"a", "b"};
         t.Headers = std::map<std::string, std::string>{{"X-K", "v"}};
       },
       R"({"type":"mcp","server_label":"s","allowed_tools":["a","b"],"headers":{"X-K":"v"}})"},
  };
  for (const auto &c : cases) {
    auto mcp = Make<ht::MCPServer>([&](auto &t) {
      t.ServerName = "s";
      c.set(t);
    });
    Value v = ParseJSON(build({}, {WithTool(mcp)}));
    // at(0) throws if the list has no entry, so a dropped tool fails the test instead of reading
    // past the end.
    EXPECT_JSON(v.find("tools")->as_array().at(0).dump(), c.want) << c.name;
  }
}

// The rows follow the order of decisions: storage off by flag, storage off by the response itself,
// the response id alone, the response's conversation above it, the request's conversation above
// both, and nothing to go by.
TEST(OpenAIProviderResponses, ConversationID) {
  struct Case {
    const char *response;
    std::string request;
    bool off;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {R"({"id":"resp_1"})", "", true, std::nullopt},
      {R"({"id":"resp_1","store":false})", "", false, std::nullopt},
      {R"({"id":"resp_1"})", "", false, "resp_1"},
      {R"({"id":"resp_1","conversation":{"id":"conv_2"}})", "", false, "conv_2"},
      {R"({"id":"resp_1","conversation":{"id":"conv_2"}})", "conv_req", false, "conv_req"},
      {R"({})", "", false, std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(detail::responsesConversationID(ParseJSON(c.response), c.request, c.off), c.want) << c.response;
}

// Maps messages as a build would, with `earlier` placeholder items in front, and returns the new
// items alone. The placeholders matter because local ids count from the start of the whole list.
std::string items(const Messages &msgs, size_t earlier = 0) {
  std::vector<Value> list(earlier, Value::object({{"type", "message"}}));
  for (const auto &m : msgs) {
    // The list is moved away here and assigned again below; in between, on the error path, it is
    // not read.
    auto r = detail::responsesBuildMessageParam(m, std::move(list));
    if (!r) return "error: " + r.error().message();
    list = std::move(*r);
  }
  // The placeholders are cut off again, so an expectation lists what the messages added, though
  // ids still reflect their positions.
  list.erase(list.begin(), list.begin() + static_cast<long>(earlier));
  return Value(list).dump();
}

TEST(OpenAIProviderResponses, UserAndInstructionItems) {
  // The approval answers a call to an MCP server, which is why it is expected as an
  // mcp_approval_response under the request's id.
  auto mcpCall = Make<message::MCPServerToolCallContent>([](auto &c) { c.CallID = "m1"; });
  auto approval = Make<message::ToolApprovalResponseContent>([&](auto &c) {
    c.RequestID = "apr_1";
    c.Approved = true;
    c.ToolCall = mcpCall;
  });
  auto img = Make<message::URIContent>([](auto &c) {
    c.URI = "https://x.test/a.png";
    c.MediaType = "image/png";
    // Both properties are expected on the image part, beside the address.
    c.Header().AdditionalProperties = message::Properties{{"detail", Value("high")}, {"file_id", Value("file-1")}};
  });
  auto pdf = Make<message::DataContent>([](auto &c) {
    c.Data = "JVBE";
    c.MediaType = "application/pdf";
  });
  auto hosted = Make<message::HostedFileContent>([](auto &c) { c.FileID = "file-9"; });
  // An approval is an item of its own and cannot sit inside a message, so the user message is
  // split around it into two and the order a, approval, b is kept.
  EXPECT_JSON(items({message::New("user", {Text("a"), approval, Text("b")})}),
              R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"a"}]},)"
              R"({"type":"mcp_approval_response","approval_request_id":"apr_1","approve":true},)"
              R"({"type":"message","role":"user","content":[{"type":"input_text","text":"b"}]}])");
  EXPECT_JSON(items({message::New("user", {img, hosted})}),
              R"([{"type":"message","role":"user","content":[{"type":"input_image","image_url":"https://x.test/a.png",)"
              R"("detail":"high","file_id":"file-1"},{"type":"input_file","file_id":"file-9"}]}])");
  // An image whose properties name no detail is sent with the protocol's "auto".
  auto plainImg = Make<message::DataContent>([](auto &c) {
    c.Data = "iVBORw==";
    c.MediaType = "image/png";
  });
  EXPECT_JSON(items({message::New("user", {plainImg})}),
              R"([{"type":"message","role":"user","content":[{"type":"input_image",)"
              R"("image_url":"data:image/png;base64,iVBORw==","detail":"auto"}]}])");
  // The file name is checked by prefix and suffix and the data on its own, so the text between
  // "file_" and ".pdf" stays free.
  Value withPdf = ParseJSON(items({message::New("user", {pdf})}));
  const Value &part = withPdf.as_array()[0].find("content")->as_array()[0];
  EXPECT_EQ(part.get_string("file_data"), "data:application/pdf;base64,JVBE");
  EXPECT_TRUE(part.get_string("filename").starts_with("file_"));
  EXPECT_TRUE(part.get_string("filename").ends_with(".pdf"));
  // Content with nothing to send must yield no item at all, not a message with an empty content
  // list.
  EXPECT_JSON(items({message::New("user", {std::make_shared<message::UsageContent>()})}), "[]");
  EXPECT_JSON(items({message::NewText("developer", "规则")}),
              R"([{"type":"message","role":"developer","content":[{"type":"input_text","text":"规则"}]}])");
  // An unknown role is an error, not a message sent under some default role.
  EXPECT_JSON(items({message::NewText("critic", "x")}), R"(error: openaiprovider: unsupported message role "critic")");
}

TEST(OpenAIProviderResponses, AssistantItems) {
  auto call = Make<message::FunctionCallContent>([](auto &c) {
    c.CallID = "call_1";
    c.Name = "f";
    c.Arguments = "{}";
  });
  auto reasoning = [](std::string data) {
    return Make<message::TextReasoningContent>([&](auto &c) {
      c.Text = "想";
      // Whether this is empty decides if the reasoning is replayed; the readable text is never
      // expected in the output, where "summary" stays empty.
      c.ProtectedData = data;
      c.Header().AdditionalProperties = message::Properties{{"reasoningItemId", Value("rs_1")}};
    });
  };
  auto m = message::New("assistant", {Text("a"), call, Text("b")});
  // One message id must serve two text items, so the first text takes it and the later one needs a
  // local id.
  m->ID = "msg_1";
  // The expected item for one assistant text, with the fixed members the mapping adds.
  auto out = [](const char *id, const char *t) {
    return std::string(R"({"type":"message","role":"assistant","id":")") + id +
           R"(","status":"completed","content":[{"type":"output_text","text":")" + t + R"(","annotations":[]}]})";
  };
  const std::string fc = R"({"type":"function_call","call_id":"call_1","name":"f","arguments":"{}"})";
  // With two earlier items the first text lands at index 2, the call at 3 and the second text at
  // 4, hence "msg_local_4".
  EXPECT_JSON(items({m}, 2), "[" + out("msg_1", "a") + "," + fc + "," + out("msg_local_4", "b") + "]");
  // Without a message id even the first text gets a local one, here from index 3.
  EXPECT_JSON(items({message::NewText("assistant", "x")}, 3), "[" + out("msg_local_3", "x") + "]");
  EXPECT_JSON(items({message::New("assistant", {Text("a"), reasoning("enc"), Text("b")})}),
              "[" + out("msg_local_0", "a") +
                  R"(,{"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc"},)" +
                  out("msg_local_2", "b") + "]");
  // Reasoning without protected data is dropped and takes no place: the second text is item 1
  // here, where it was item 2 above.
  EXPECT_JSON(items({message::New("assistant", {Text("a"), reasoning(""), Text("b")})}),
              "[" + out("msg_local_0", "a") + "," + out("msg_local_1", "b") + "]");

  // One file-search call yields several contents carrying the same item:
  // replayed once.
  auto fsc = [] {
    auto c = std::make_shared<message::TextContent>();
    // A raw output item attached to a content is sent back as it was received, in place of an item
    // built from the content's text.
    c->Header().RawRepresentation = ResponsesOutputItem{ParseJSON(R"({"type":"file_search_call","id":"fs_1"})")};
    return c;
  };
  EXPECT_JSON(items({message::New("assistant", {fsc(), fsc(), fsc()})}),
              R"([{"type":"file_search_call","id":"fs_1"}])");

  auto mcpCall = Make<message::MCPServerToolCallContent>([](auto &c) {
    c.CallID = "mc_1";
    c.Name = "n";
    c.ServerName = "s";
    c.Arguments = "{}";
  });
  auto mcpResult = [](message::ContentPtr o) {
    return Make<message::MCPServerToolResultContent>([&](auto &c) {
      c.CallID = "mc_1";
      c.Outputs = {o};
    });
  };
  auto failed = Make<message::ErrorContent>([](auto &c) { c.Message = "坏"; });
  // The call waits for its result and is written at the result's place, so the text between them
  // comes first and takes index 0. The second result for "mc_1" finds the call already answered
  // and adds nothing.
  EXPECT_JSON(items({message::New("assistant", {mcpCall, Text("t"), mcpResult(Text("ok")), mcpResult(Text("again"))})}),
              "[" + out("msg_local_0", "t") +
                  R"(,{"type":"mcp_call","id":"mc_1","arguments":"{}","name":"n","server_label":"s","output":"ok"}])");
  // A result holding an error fills "error" instead of "output".
  EXPECT_JSON(items({message::New("assistant", {mcpCall, mcpResult(failed)})}),
              R"([{"type":"mcp_call","id":"mc_1","arguments":"{}","name":"n","server_label":"s",)"
              R"("error":{"type":"mcp_tool_execution_error","content":"坏"}}])");
}

// A function result becomes one output item, and the rows settle whether its value goes out as
// text or as a list of content parts.
TEST(OpenAIProviderResponses, ToolOutputForms) {
  auto result = [](std::function<void(message::FunctionResultContent &)> fill) {
    auto r = Make<message::FunctionResultContent>(fill);
    return message::New("tool", {r});
  };
  struct Case {
    const char *name;
    message::MessagePtr m;
    std::string want;
  };
  std::vector<Case> cases = {
      {"error wins", result([](auto &r) {
         r.CallID = "c";
         r.Error = corvanta::Error("boom");
         // Set as well as the error, to show that the value is not sent when there is one.
         r.Result = Value("ignored");
       }),
       R"([{"type":"function_call_output","call_id":"c","output":"Error: boom"}])"},
      {"text", result([](auto &r) {
         r.CallID = "c";
         r.Result = Value("好");
       }),
       R"([{"type":"function_call_output","call_id":"c","output":"好"}])"},
      {"json", result([](auto &r) {
         r.CallID = "c";
         // A value that is neither text nor content goes out as its JSON in a string, hence the
         // escaped quotes in the expectation.
         r.Result = ParseJSON(R"({"a":1})");
       }),
       R"([{"type":"function_call_output","call_id":"c","output":"{\"a\":1}"}])"},
      {"no call id, no result", result([](auto &) {}), R"([{"type":"function_call_output","output":""}])"},
      {"one content", result([](auto &r) {
         r.CallID = "c";
         // The capitalized "Type" and "Text" members mark a serialized content, so it becomes an
         // input part in a list.
         r.Result = ParseJSON(R"({"Text":"好","Type":"text"})");
       }),
       R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"好"}]}])"},
      {"a list of contents", result([](auto &r) {
         r.CallID = "c";
         // Text and image keep their order, and the image without a detail gets "auto" here too.
         r.Result = ParseJSON(
             R"([{"Text":"看","Type":"text"},{"URI":"https://x.test/a.png","MediaType":"image/png","Type":"uri"}])");
       }),
       R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"看"},)"
       R"({"type":"input_image","image_url":"https://x.test/a.png","detail":"auto"}]}])"},
      {"a record whose own type names a kind", result([](auto &r) {
         r.CallID = "c";
         // A lower-case "type" belongs to the tool's own data, even with the value "text". Taking
         // this record for a content would lose its "id", so it is sent as JSON text.
         r.Result = ParseJSON(R"({"id":"text-1","type":"text"})");
       }),
       R"([{"type":"function_call_output","call_id":"c","output":"{\"id\":\"text-1\",\"type\":\"text\"}"}])"},
      {"a list of records", result([](auto &r) {
         r.CallID = "c";
         // The same rule inside an array: a list of such records stays one string.
         r.Result = ParseJSON(R"([{"id":"text-1","type":"text"}])");
       }),
       R"([{"type":"function_call_output","call_id":"c","output":"[{\"id\":\"text-1\",\"type\":\"text\"}]"}])"},
  };
  for (const auto &c : cases) EXPECT_JSON(items({c.m}), c.want) << c.name;
}

}  // namespace
}  // namespace agent::openaiprovider
