/*
 * Checks how Responses API JSON becomes response updates, once as a sequence of streamed events
 * and once as complete response objects. Most expectations flatten an update's contents into a
 * short string through `describe`, so one string comparison covers kinds, order and key fields
 * together. The streaming table feeds one shared state object row after row, which makes the row
 * order part of the test, while complete responses go through `whole`, which collects the updates
 * handed to a callback. The later tests cover hosted tool items, function outputs given as lists,
 * and the tokens used to resume a background response.
 */
#include <gtest/gtest.h>

#include "agent/provider/openaiprovider/responses.h"
#include "base/testing/testing.h"

namespace agent::openaiprovider {
namespace {

using corvanta::testkit::ParseJSON;

using corvanta::json::Value;

// A short description of contents: kind letters and their texts.
std::string describe(const message::Contents& cs) {
  // The first cast that matches names the item, so a content type derived from one tested earlier
  // would be reported under the earlier label. An empty list gives an empty string, which is how
  // the tables below state that an update carries no contents. Suffixes mark presence only: a
  // reasoning item with no text but with protected data reads `reasoning:+enc`.
  std::string out;
  for (const auto& c : cs) {
    // Testing `out` instead of an index is enough because each branch appends at least a label, so
    // it is empty only before the first item.
    if (!out.empty()) out += " ";
    if (auto* t = dynamic_cast<const message::TextContent*>(c.get()))
      out += "text:" + t->Text + (t->Header().Annotations.empty() ? "" : "+ann");
    else if (auto* r = dynamic_cast<const message::TextReasoningContent*>(c.get()))
      out += "reasoning:" + r->Text + (r->ProtectedData.empty() ? "" : "+enc");
    else if (auto* f = dynamic_cast<const message::FunctionCallContent*>(c.get()))
      out += "call:" + f->CallID + ":" + f->Name;
    else if (auto* fr = dynamic_cast<const message::FunctionResultContent*>(c.get()))
      out += "result:" + fr->CallID;
    else if (auto* e = dynamic_cast<const message::ErrorContent*>(c.get()))
      out += "error:" + e->ErrorCode + ":" + e->Message;
    else if (auto* u = dynamic_cast<const message::UsageContent*>(c.get()))
      out += "usage:" + std::to_string(u->Details.TotalTokenCount);
    else if (dynamic_cast<const message::ToolApprovalRequestContent*>(c.get()))
      out += "approval-request";
    else if (dynamic_cast<const message::ToolApprovalResponseContent*>(c.get()))
      out += "approval-response";
    else if (dynamic_cast<const message::MCPServerToolCallContent*>(c.get()))
      out += "mcp-call";
    else if (dynamic_cast<const message::MCPServerToolResultContent*>(c.get()))
      out += "mcp-result";
    else if (auto* ci = dynamic_cast<const message::CodeInterpreterToolCallContent*>(c.get()))
      out += "code:" + (ci->Inputs.empty() ? std::string()
                                           : dynamic_cast<const message::DataContent*>(ci->Inputs[0].get())->Data);
    else if (auto* cr = dynamic_cast<const message::CodeInterpreterToolResultContent*>(c.get()))
      out += "code-result:" + std::to_string(cr->Outputs.size());
    else if (dynamic_cast<const message::WebSearchToolCallContent*>(c.get()))
      out += "web-call";
    else if (auto* wr = dynamic_cast<const message::WebSearchToolResultContent*>(c.get()))
      out += "web-result:" + std::to_string(wr->Outputs.size());
    else if (dynamic_cast<const message::ImageGenerationToolCallContent*>(c.get()))
      out += "image-call";
    else if (auto* ir = dynamic_cast<const message::ImageGenerationToolResultContent*>(c.get()))
      out += "image:" + dynamic_cast<const message::DataContent*>(ir->Outputs.at(0).get())->MediaType;
    else if (dynamic_cast<const message::RawContent*>(c.get()))
      out += "raw";
    else
      out += "other";
  }
  return out;
}

// Runs a whole conversation's worth of events through the streaming converter and checks contents,
// finish reason, message id and token after each one.
TEST(OpenAIProviderResponsesOutput, StreamingEvents) {
  // `contents` is in the notation of `describe`, and `token` only says whether a non-empty
  // continuation token is expected. `background` is passed to the converter and is a precondition
  // for a token in these rows.
  struct Case {
    std::string event;
    bool background;
    std::string contents, finish, messageID;
    bool token;
  };
  // Holds only the `response` member, without the outer braces, so a row supplies the event type
  // before it and the closing brace after it.
  const std::string created = R"("response":{"id":"resp_1","status":"in_progress","created_at":100})";
  // Rows depend on earlier ones. The text delta for `msg_2` sets the message id, and later
  // reasoning or tool events keep it until a finished message brings `msg_3`. A finished message
  // does not repeat its text: without annotations it yields nothing, and with one it yields an
  // empty text that carries the annotation. Image `ig` has already sent a partial image, so its
  // finished item adds nothing, whereas `ig2` had none and yields its image. Terminal events and
  // errors expect no token even when `background` is true.
  std::vector<Case> cases = {
      {R"({"type":"response.created","sequence_number":0,)" + created + "}", true, "", "", "", true},
      {R"({"type":"response.in_progress","sequence_number":1,)" + created + "}", false, "", "", "", false},
      {R"({"type":"response.queued","sequence_number":1,)" + created + "}", true, "", "", "", true},
      {R"({"type":"response.output_item.added","sequence_number":2,"item":{"type":"message","id":"msg_1"}})", true, "",
       "", "msg_1", true},
      {R"({"type":"response.output_text.delta","sequence_number":3,"item_id":"msg_2","delta":"你"})", false, "text:你",
       "", "msg_2", false},
      {R"({"type":"response.output_text.annotation.added","sequence_number":4})", true, "", "", "msg_2", true},
      {R"({"type":"response.refusal.done","sequence_number":5,"refusal":"不"})", false, "error:Refusal:不", "", "msg_2",
       false},
      {R"({"type":"response.reasoning_summary_text.delta","sequence_number":6,"item_id":"rs_1","delta":"想"})", false,
       "reasoning:想", "", "msg_2", false},
      {R"({"type":"response.reasoning_text.delta","sequence_number":6,"item_id":"rs_1","delta":"想"})", false,
       "reasoning:想", "", "msg_2", false},
      {R"({"type":"response.output_item.done","sequence_number":7,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f","arguments":"{}"}})",
       false, "call:call_1:f", "", "msg_2", false},
      {R"({"type":"response.output_item.done","sequence_number":8,"item":{"type":"reasoning","id":"rs_1"}})", false, "",
       "", "msg_2", false},
      {R"({"type":"response.output_item.done","sequence_number":8,"item":{"type":"reasoning","id":"rs_1","encrypted_content":"E"}})",
       false, "reasoning:+enc", "", "msg_2", false},
      {R"({"type":"response.output_item.done","sequence_number":9,"item":{"type":"message","id":"msg_3","role":"assistant","content":[{"type":"output_text","text":"x","annotations":[]}]}})",
       false, "", "", "msg_3", false},
      {R"({"type":"response.output_item.done","sequence_number":9,"item":{"type":"message","id":"msg_3","role":"assistant","content":[{"type":"output_text","text":"x","annotations":[{"type":"url_citation","url":"https://a.test","start_index":0,"end_index":1}]}]}})",
       false, "text:+ann", "", "msg_3", false},
      {R"({"type":"response.output_item.done","sequence_number":10,"item":{"type":"function_call_output","call_id":"call_1","output":"ok"}})",
       false, "result:call_1", "", "msg_3", false},
      {R"({"type":"response.output_item.done","sequence_number":10,"item":{"type":"mcp_call","id":"m","output":"ok"}})",
       false, "mcp-call mcp-result", "", "msg_3", false},
      {R"({"type":"response.output_item.done","sequence_number":10,"item":{"type":"unknown_call"}})", false, "raw", "",
       "msg_3", false},
      {R"({"type":"response.web_search_call.in_progress","sequence_number":10,"item_id":"ws"})", false, "web-call", "",
       "msg_3", false},
      {R"({"type":"response.image_generation_call.in_progress","sequence_number":10,"item_id":"ig"})", false,
       "image-call", "", "msg_3", false},
      {R"({"type":"response.image_generation_call.partial_image","sequence_number":10,"item_id":"ig","partial_image_b64":"AA","output_format":"webp"})",
       false, "image:image/webp", "", "msg_3", false},
      {R"({"type":"response.output_item.done","sequence_number":10,"item":{"type":"image_generation_call","id":"ig","result":"AAA"}})",
       false, "", "", "msg_3", false},
      {R"({"type":"response.output_item.done","sequence_number":10,"item":{"type":"image_generation_call","id":"ig2","result":"AAA"}})",
       false, "image:image/png", "", "msg_3", false},
      {R"({"type":"response.output_item.done","sequence_number":10,"item":{"type":"code_interpreter_call","id":"ci","outputs":[{"type":"logs","logs":"1"}]}})",
       false, "code-result:1", "", "msg_3", false},
      {R"({"type":"error","sequence_number":11,"message":" ","code":""})", true, "error:failed:The agent run failed.",
       "", "msg_3", false},
      {R"({"type":"response.completed","sequence_number":12,"response":{"id":"resp_1","status":"completed","usage":{"input_tokens":2,"output_tokens":3,"total_tokens":5}}})",
       true, "usage:5", "tool_calls", "", false},
      {R"({"type":"response.incomplete","sequence_number":12,"response":{"id":"resp_1","status":"incomplete","incomplete_details":{"reason":"content_filter"}}})",
       false, "", "content_filter", "", false},
      {R"({"type":"response.failed","sequence_number":12,"response":{"id":"resp_1","status":"failed","error":{"code":"server_error","message":"坏了"}}})",
       true, "error:server_error:坏了", "", "", false},
  };
  // Declared outside the loop so that it remembers the function call seen midway; that is why the
  // completed event later expects `tool_calls` instead of `stop`. Creating it anew for each row
  // would break that and the carried-over message ids.
  detail::responsesStreamingState state;
  for (const auto& c : cases) {
    // The response id is passed in because events such as text deltas do not contain one, yet each
    // update is expected to report `resp_1`.
    auto u = detail::responsesProcessStreamingUpdate("resp_1", c.background, state, ParseJSON(c.event));
    // Even an event that yields no contents must return an update. The assertion is fatal because
    // the checks below dereference the pointer.
    ASSERT_TRUE(u) << c.event;
    EXPECT_EQ(describe(u->Contents), c.contents) << c.event;
    EXPECT_EQ(u->FinishReason, c.finish) << c.event;
    EXPECT_EQ(u->MessageID, c.messageID) << c.event;
    EXPECT_EQ(!u->ContinuationToken.empty(), c.token) << c.event;
    EXPECT_EQ(u->ResponseID, "resp_1") << c.event;
  }
  // The response-level updates carry the response's properties, empty ones included.
  auto created0 = detail::responsesProcessStreamingUpdate(
      "", false, state, ParseJSON(R"({"type":"response.created","sequence_number":0,)" + created + "}"));
  // Properties that are present but empty are distinct from properties that are absent, so
  // presence is asserted first and guards the dereference on the next line.
  ASSERT_TRUE(created0->AdditionalProperties);
  EXPECT_TRUE(created0->AdditionalProperties->empty());
  // `created_at` is read as seconds since the epoch, so the 100 in the shared fragment becomes a
  // timestamp of 100 seconds.
  EXPECT_EQ(created0->CreatedAt, Timestamp(std::chrono::seconds(100)));
  // A new state has seen no function call, so a completed event now finishes with `stop`. The
  // event has no usage either, which leaves the contents empty.
  detail::responsesStreamingState fresh;
  auto plain = detail::responsesProcessStreamingUpdate(
      "resp_1", false, fresh,
      ParseJSON(
          R"({"type":"response.completed","sequence_number":3,"response":{"id":"resp_1","status":"completed"}})"));
  EXPECT_EQ(plain->FinishReason, "stop");
  EXPECT_EQ(describe(plain->Contents), "");
}

// Collects the updates in the order the callback receives them. The callback returns true each
// time, and the cases expecting two updates depend on being called again after the first. `seq`
// matters to the case that checks the sequence number inside a continuation token.
std::vector<ResponseUpdatePtr> whole(std::string_view response, int64_t seq = 0) {
  std::vector<ResponseUpdatePtr> out;
  detail::responsesProcessResponse(ParseJSON(response), seq, [&](const ResponseUpdatePtr& u, const auto&) {
    out.push_back(u);
    return true;
  });
  return out;
}

TEST(OpenAIProviderResponsesOutput, WholeResponses) {
  // Reasoning and a function call without any message share a single update, and the call turns
  // the completed status into a `tool_calls` finish.
  auto a = whole(
      R"({"id":"r","status":"completed","output":[{"type":"reasoning","id":"rs","summary":[{"text":"想"}],"encrypted_content":"E"},)"
      R"({"type":"function_call","id":"fc","call_id":"c1","name":"f","arguments":"{}"}]})");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(describe(a[0]->Contents), "reasoning:想+enc call:c1:f");
  EXPECT_EQ(a[0]->FinishReason, "tool_calls");

  // Updates are split by message id: both `m1` items merge into the first update, `m2` opens a
  // second, and the function call that follows joins `m2`. Usage with zero input and output tokens
  // produces no usage content, even though the total says 9.
  auto b = whole(
      R"({"id":"r","status":"completed","output":[{"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"a"}]},)"
      R"({"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"b"}]},)"
      R"({"type":"message","id":"m2","role":"assistant","content":[{"type":"refusal","refusal":"不"}]},)"
      R"({"type":"function_call","call_id":"c2","name":"g"}],"usage":{"input_tokens":0,"output_tokens":0,"total_tokens":9}})");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(describe(b[0]->Contents), "text:a text:b");
  EXPECT_EQ(b[0]->MessageID, "m1");
  EXPECT_EQ(describe(b[1]->Contents), "error:Refusal:不 call:c2:g");

  // The incomplete reason decides the finish here, giving `length` although a function call is
  // present. Usage is appended after the output items. The `user` value travels in a second update
  // that has no contents, which is why one message still produces two updates.
  auto c = whole(
      R"({"id":"r","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"user":"u1",)"
      R"("output":[{"type":"message","id":"m1","role":"assistant","content":[{"type":"output_text","text":"a"}]},)"
      R"({"type":"function_call","call_id":"c","name":"f"}],"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]->FinishReason, "length");
  EXPECT_EQ(describe(c[0]->Contents), "text:a call:c:f usage:2");
  EXPECT_EQ(describe(c[1]->Contents), "");
  EXPECT_EQ(c[1]->AdditionalProperties->at("EndUserId").as_string(), "u1");

  // A null error still has to surface as an error content, with the default code and message, and
  // the finish reason stays empty.
  auto failed = whole(R"({"id":"r","status":"failed","error":null})");
  EXPECT_EQ(describe(failed[0]->Contents), "error:failed:The agent run failed.");
  EXPECT_EQ(failed[0]->FinishReason, "");

  // The sequence number 7 passed to `whole` ends up in the token. The next check shows that a
  // completed response gets none, background or not.
  auto queued = whole(R"({"id":"r","status":"queued","background":true,"output":[]})", 7);
  EXPECT_EQ(queued[0]->ContinuationToken, R"({"response_id":"r","sequence_number":7})");
  EXPECT_TRUE(whole(R"({"id":"r","status":"completed","background":true})")[0]->ContinuationToken.empty());

  // An approval request can be answered once. The first response with id `ap` pairs with it, and
  // the second finds no request left to match and is kept as raw content.
  auto approvals = whole(
      R"({"id":"r","status":"completed","output":[{"type":"mcp_approval_request","id":"ap","name":"n","server_label":"s"},)"
      R"({"type":"mcp_approval_response","approval_request_id":"ap","approve":true},)"
      R"({"type":"mcp_approval_response","approval_request_id":"ap","approve":true}]})");
  EXPECT_EQ(describe(approvals[0]->Contents), "approval-request approval-response raw");

  // The error text of a remote tool call: its message, else its content, else its JSON.
  struct Case {
    // Raw JSON text, spliced unquoted into the tool call below, so a string error must bring its
    // own quotes.
    const char* error;
    std::string want;
  };
  // When both keys exist, `message` wins, giving `m`. A `content` object is written out as JSON, a
  // plain string is used as it is, and an object with neither key is dumped whole, except that an
  // empty object gives an empty text.
  for (const auto& c : std::vector<Case>{{R"({"message":"m","content":"c"})", "m"},
                                         {R"({"content":{"a":1}})", R"({"a":1})"},
                                         {R"("坏")", "坏"},
                                         {R"({})", ""},
                                         {R"({"code":7})", R"({"code":7})"}}) {
    // The item also has an `output` of `ok`, so these rows show that the error takes the first
    // place among the result's outputs. The result sits at index 1 because the call itself comes
    // first.
    auto u = whole(
        std::string(R"({"id":"r","status":"completed","output":[{"type":"mcp_call","id":"m","output":"ok","error":)") +
        c.error + "}]}");
    auto* res = dynamic_cast<message::MCPServerToolResultContent*>(u[0]->Contents.at(1).get());
    ASSERT_TRUE(res) << c.error;
    auto* e = dynamic_cast<message::ErrorContent*>(res->Outputs.at(0).get());
    // A first output that is not an error content counts as an empty string here.
    EXPECT_EQ(e ? e->Message : std::string(), c.want) << c.error;
  }
}

TEST(OpenAIProviderResponsesOutput, HostedToolItems) {
  // Each hosted tool item expands into a call followed by its result. Of the two web sources, the
  // one with an empty URL is dropped, leaving `web-result:1`. The code is stored as base64, so
  // `x=1` appears as `eD0x`, and the empty file entry adds nothing to the three code outputs. The
  // image type follows `output_format`.
  auto u = whole(
      R"({"id":"r","status":"completed","output":[)"
      R"({"type":"web_search_call","id":"ws","action":{"type":"search","query":"q","sources":[{"url":"https://a.test"},{"url":""}]}},)"
      R"({"type":"code_interpreter_call","id":"ci","code":"x=1","container_id":"cn","outputs":[{"type":"logs","logs":"1"},)"
      R"({"type":"image","url":"https://x.test/b.JPEG?x=1"},{"type":"files","files":[{"id":"f1","mime_type":"text/csv"},{}]}]},)"
      R"({"type":"image_generation_call","id":"ig","result":"AAA","output_format":"jpeg"}]})");
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(describe(u[0]->Contents), "web-call web-result:1 code:eD0x code-result:3 image-call image:image/jpeg");
  auto* found = dynamic_cast<message::WebSearchToolResultContent*>(u[0]->Contents.at(1).get());
  auto* page = dynamic_cast<message::URIContent*>(found->Outputs.at(0).get());
  EXPECT_EQ(page->URI, "https://a.test");
  EXPECT_EQ(page->MediaType, "text/html");
  for (auto [uri, want] :
       std::vector<std::pair<const char*, const char*>>{{"https://x.test/a/b.JPEG?x=1", "image/jpeg"},
                                                        {"photos.d/file", "image/*"},
                                                        {"c.webp", "image/webp"},
                                                        {"https://x.test/", "image/*"}})
    EXPECT_EQ(detail::imageURIToMediaType(uri), want) << uri;
}

TEST(OpenAIProviderResponsesOutput, AFunctionCallOutputListBecomesContents) {
  // The first output lists ten parts covering file ids, inline data and URLs, plus an image and a
  // file with no source and one unknown type. The second output is a plain string for contrast.
  auto u = whole(R"({"id":"r","status":"completed","output":[{"type":"function_call_output","call_id":"c1","output":[)"
                 R"({"type":"input_text","text":"看"},{"type":"input_image","file_id":"file_1"},)"
                 R"({"type":"input_image","image_url":"data:image/png;base64,iVBORw=="},)"
                 R"({"type":"input_image","image_url":"https://x.test/a.webp"},{"type":"input_image"},)"
                 R"({"type":"input_file","file_id":"file_2","filename":"a.pdf"},)"
                 R"({"type":"input_file","file_data":"data:text/plain;base64,aGk=","filename":"b.txt"},)"
                 R"({"type":"input_file","file_url":"https://x.test/c.pdf"},{"type":"input_file"},{"type":"odd"}]},)"
                 R"({"type":"function_call_output","call_id":"c2","output":"好"}]})");
  ASSERT_EQ(u.size(), 1u);
  auto* listed = dynamic_cast<message::FunctionResultContent*>(u[0]->Contents.at(0).get());
  ASSERT_TRUE(listed && listed->Result);
  // The result holds the contents in serialized form, so they are dumped and parsed back to check
  // that the list survives the round trip.
  auto contents = message::UnmarshalContents(listed->Result->dump());
  ASSERT_TRUE(contents) << listed->Result->dump();
  // Each recognised content becomes one line with a kind prefix. Kinds without a branch here add
  // no line, so only these four are compared.
  std::vector<std::string> got;
  for (const auto& c : *contents) {
    if (auto* t = dynamic_cast<const message::TextContent*>(c.get())) got.push_back("text " + t->Text);
    if (auto* h = dynamic_cast<const message::HostedFileContent*>(c.get()))
      got.push_back("hosted " + h->FileID + " " + h->MediaType + " " + h->Name);
    if (auto* d = dynamic_cast<const message::DataContent*>(c.get()))
      got.push_back("data " + d->MediaType + " " + d->Name);
    if (auto* l = dynamic_cast<const message::URIContent*>(c.get()))
      got.push_back("uri " + l->URI + " " + l->MediaType);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"text 看", "hosted file_1 image/* ", "data image/png ",
                                           "uri https://x.test/a.webp image/webp", "hosted file_2  a.pdf",
                                           "data text/plain b.txt", "uri https://x.test/c.pdf application/pdf"}));
  // A string output stays a JSON string and is not wrapped in a content list, hence the quotes in
  // the dump.
  auto* text = dynamic_cast<message::FunctionResultContent*>(u[0]->Contents.at(1).get());
  EXPECT_EQ(text->Result->dump(), R"("好")");
}

TEST(OpenAIProviderResponsesOutput, ContinuationTokens) {
  // These statuses are final, so there is nothing to resume and no token is made even for a
  // background response.
  for (const char* s : {"completed", "failed", "cancelled"})
    EXPECT_EQ(detail::createContinuationToken("r", 3, s, true), "") << s;
  // Any status outside the final three yields a token here, including `incomplete` and an empty
  // status.
  for (const char* s : {"queued", "in_progress", "incomplete", ""})
    EXPECT_EQ(detail::createContinuationToken("r", 3, s, true), R"({"response_id":"r","sequence_number":3})") << s;
  // Without the background flag, a queued response gets no token.
  EXPECT_EQ(detail::createContinuationToken("r", 3, "queued", false), "");
  // Parsing is lenient: an unknown key is ignored and a missing `response_id` leaves the id empty
  // instead of failing.
  auto t = detail::parseContinuationToken(R"({"sequence_number":9,"extra":1})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ResponseID, "");
  EXPECT_EQ(t->SequenceNumber, 9);
}

}  // namespace
}  // namespace agent::openaiprovider
