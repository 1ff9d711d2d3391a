// The assistant's protocol runners and the one-shot completion against devcloud's scripted
// model over HTTP: the address forms, the model name, the token as key and the reasoning
// settings each protocol's requests carry.
#include <gtest/gtest.h>

#include "agent/message/content.h"
#include "agent/provider/testing.h"
#include "agent/tool/functool/functool.h"
#include "base/testing/testing.h"
#include "internal/canvasagent/runner/complete.h"
#include "internal/canvasagent/runner/runner.h"

namespace corvanta::runner {
namespace {

using corvanta::testkit::ParseJSON;

// Arguments of the node tool in the last test. The omitempty on the note leaves it out of the JSON
// when it is empty.
struct AddNodeIn {
  std::string Type;
  std::string Note;
};
inline auto json_fields(const AddNodeIn*) {
  return json::fields(json::field(&AddNodeIn::Type, "type"), json::field(&AddNodeIn::Note, "note").omitempty());
}
struct AddNodeOut {
  std::string ID;
};
inline auto json_fields(const AddNodeOut*) { return json::fields(json::field(&AddNodeOut::ID, "id")); }

::agent::provider::testing::ModelCloud& cloud() {
  // One server for the whole test program, created on first use. Requests and scripts would carry
  // over between tests, so each test or loop pass calls reset before it starts.
  static ::agent::provider::testing::ModelCloud c;
  return c;
}

// The protocol's request path for model 7, as the server sees it.
std::string path_of(const std::string& format) {
  // The Gemini path carries the model name and stops at the colon, because the method name after
  // it differs between streamed and whole answers.
  if (format == "openai") return "/v1/chat/completions";
  if (format == "openai-responses") return "/v1/responses";
  if (format == "anthropic") return "/v1/messages";
  return "/v1beta/models/qx-7:";
}

// Returns the latest request body on the protocol's path. A missing request is recorded as a
// failure and gives an empty value, so that back() is not called on an empty list.
json::Value last_body(const std::string& format) {
  auto reqs = cloud().requests(path_of(format));
  EXPECT_FALSE(reqs.empty()) << format;
  if (reqs.empty()) return {};
  return ParseJSON(reqs.back().get_string("body"));
}

// Drives one turn to its end and joins the text of its updates. An error in the stream fails the
// test without stopping it, and returning true asks for the next update.
std::string streamed_text(const Runner& r, const std::string& text) {
  std::string out;
  r.Run(Context::background(), text)([&](const agent::ResponseUpdatePtr& u, const std::optional<Error>& e) {
    EXPECT_FALSE(e) << e->message();
    if (u) out += u->String();
    return true;
  });
  return out;
}

RunnerConfig config(const std::string& format, const std::string& effort, bool support) {
  RunnerConfig c;
  // The surplus slashes prove that the address is trimmed: a request sent to a path with doubled
  // slashes would not be found under path_of.
  c.ServerBaseURL = cloud().url() + "///";
  c.Token = cloud().token();
  c.ModelID = 7;
  c.ModelFormat = format;
  c.ReasoningEffort = effort;
  c.SupportReasoning = support;
  c.Instructions = "你是画布助理";
  return c;
}

// Each case scripts a two-piece answer, runs one turn and inspects the request body the server
// recorded. The table holds one enabled and one disabled effort for each protocol.
TEST(RunnerDevcloud, EveryProtocolStreamsWithItsReasoningSettings) {
  struct Case {
    std::string format, effort;
    std::string key;  // where the settings sit in the body
    json::Value want;
  };
  // The two "openai" cases look at different keys because that protocol sends both
  // reasoning_effort and thinking.
  std::vector<Case> cases{
      {"openai", "none", "reasoning_effort", "none"},
      {"openai", "high", "thinking", json::Value::object({{"type", "enabled"}})},
      {"openai-responses", "low", "reasoning", json::Value::object({{"effort", "low"}, {"summary", "auto"}})},
      {"openai-responses", "none", "reasoning", json::Value::object({{"effort", "none"}})},
      {"anthropic", "max", "thinking", json::Value::object({{"type", "enabled"}, {"budget_tokens", 32768}})},
      {"anthropic", "none", "thinking", json::Value::object({{"type", "disabled"}})},
      {"gemini", "max", "generationConfig",
       json::Value::object(
           {{"thinkingConfig", json::Value::object({{"includeThoughts", true}, {"thinkingLevel", "HIGH"}})}})},
      {"gemini", "none", "generationConfig",
       json::Value::object({{"thinkingConfig", json::Value::object({{"thinkingBudget", 0}})}})},
  };
  for (const auto& c : cases) {
    cloud().reset();
    cloud().script(R"([{"text":["你","好"]}])");
    auto r = NewRunner(config(c.format, c.effort, true));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(streamed_text(*r, "加一张图片节点"), "你好") << c.format;
    json::Value body = last_body(c.format);
    const json::Value* got = body.find(c.key);
    ASSERT_TRUE(got) << c.format << " " << body.dump();
    // Only the thinkingConfig member is compared, so other generation settings in the same object
    // do not matter.
    if (c.format == "gemini") {
      EXPECT_EQ(got->find("thinkingConfig")->dump(), c.want.find("thinkingConfig")->dump()) << c.effort;
    } else {
      EXPECT_EQ(got->dump(), c.want.dump()) << c.format << " " << c.effort;
    }
    // Gemini has no model check here because its model name is part of the path that last_body has
    // already matched.
    if (c.format != "gemini") {
      EXPECT_EQ(body.get_string("model"), "qx-7");
    }
    if (c.format == "anthropic") {
      // With "max" the options raise the limit to 32768 + 8192 = 40960. With "none" they set no
      // limit, and 4096 is the value the request carries without one.
      EXPECT_EQ(body.find("max_tokens")->as_int(), c.effort == "max" ? 40960 : 4096);
    }
    if (c.format == "openai" && c.effort == "none") {
      // The table compared reasoning_effort for this case; this covers the second field sent along
      // with it.
      EXPECT_EQ(body.find("thinking")->dump(), R"({"type":"disabled"})");
    }
  }
}

// A configured effort of "high" has no effect without reasoning support: resolveThinking gives Off
// and the option list stays empty.
TEST(RunnerDevcloud, NoReasoningSupportSendsNoSettings) {
  for (const auto& format : SupportedFormats()) {
    cloud().reset();
    cloud().script(R"([{"text":"好"}])");
    auto r = NewRunner(config(format, "high", false));
    ASSERT_TRUE(r);
    EXPECT_EQ(streamed_text(*r, "hi"), "好");
    std::string body = last_body(format).dump();
    // The quotes around thinking and reasoning restrict the search to whole JSON strings, so
    // longer names containing these words do not match.
    for (const char* key : {"reasoning_effort", "\"thinking\"", "\"reasoning\"", "thinkingConfig"})
      EXPECT_EQ(body.find(key), std::string::npos) << format << " " << key;
  }
}

// The request asks for reasoning at "high" to show that Complete ignores it, and the script
// includes reasoning text that must not appear in the answer.
TEST(RunnerDevcloud, CompleteJoinsTheTextOnEveryProtocolWithoutReasoning) {
  for (const auto& format : SupportedFormats()) {
    cloud().reset();
    cloud().script(R"([{"reasoning":"想一想","text":["  标题：", "春日", "  \n"]}])");
    CompleteRequest req;
    req.ServerBaseURL = cloud().url() + "/";
    req.Token = cloud().token();
    req.ModelID = 7;
    req.ModelFormat = format;
    req.ReasoningEffort = "high";
    req.SupportReasoning = true;
    req.Instructions = "只输出 JSON";
    req.Prompt = "填写模板";
    auto got = Complete(Context::background(), req);
    ASSERT_TRUE(got) << format << ": " << got.error().message();
    // The pieces are joined and then trimmed at both ends: "  标题：", "春日" and "  \n" become
    // "标题：春日".
    EXPECT_EQ(*got, "标题：春日") << format;
    std::string body = last_body(format).dump();
    for (const char* key : {"reasoning_effort", "\"thinking\"", "\"reasoning\"", "thinkingConfig"})
      EXPECT_EQ(body.find(key), std::string::npos) << format << " " << key;
    // Complete collects a whole answer and does not add the streaming option that Runner::Run puts
    // first.
    EXPECT_EQ(body.find("\"stream\":true"), std::string::npos) << format;
  }
}

TEST(RunnerDevcloud, CompleteFailures) {
  CompleteRequest req;
  req.ServerBaseURL = cloud().url();
  req.Token = cloud().token();
  req.ModelID = 7;
  req.Prompt = "x";

  cloud().reset();
  // The model does answer, but only with whitespace, so nothing is left after trimming.
  cloud().script(R"([{"text":"   \n "}])");
  EXPECT_EQ(Complete(Context::background(), req).error().message(), "模型未返回文本");

  cloud().reset();
  cloud().script(R"([{"status":400,"error":"坏了"}])");
  auto failed = Complete(Context::background(), req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("模型调用失败: ")) << failed.error().message();

  // The context has ended before the call starts. Complete wraps the cause with %w, so is() still
  // finds the cancellation beneath the added prefix.
  auto cancelled = with_cancel(Context::background());
  cancelled.cancel();
  auto gone = Complete(cancelled.ctx, req);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrCanceled())) << gone.error().message();
}

// With nothing scripted, the canvas assistant (known by its node tool) still gets a working
// turn on every protocol: one node added, then a short text.
TEST(RunnerDevcloud, DefaultAssistantTurnAddsANodeThenAnswers) {
  for (const auto& format : SupportedFormats()) {
    cloud().reset();
    std::vector<std::string> added;
    // The handler writes to added by reference. This is sound because streamed_text returns only
    // after the turn has ended, within the same loop pass.
    auto tool = agent::tool::functool::MustNew<AddNodeIn, AddNodeOut>(
        {"canvas_add_node", "添加节点", ""}, [&](const Context&, AddNodeIn in) -> Result<AddNodeOut> {
          added.push_back(in.Type);
          return AddNodeOut{"image-000000000001"};
        });
    RunnerConfig c = config(format, "", false);
    c.Agent.Tools = {tool};
    auto r = NewRunner(c);
    ASSERT_TRUE(r);
    std::string text = streamed_text(*r, "加一张图片节点");
    // A single Run covers the model's tool call, the tool's execution and the closing text; one
    // entry shows that the tool ran exactly once.
    EXPECT_EQ(added, (std::vector<std::string>{"image"})) << format;
    EXPECT_NE(text.find("图片节点"), std::string::npos) << format << ": " << text;
  }
  // Without the node tool the model keeps echoing.
  cloud().reset();
  auto plain = NewRunner(config("openai", "", false));
  EXPECT_NE(streamed_text(*plain, "你好").find("你刚才说：你好"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::runner
