// Responses answers as response updates: the output items of a whole response, one update per
// output message, and one update for every event of a streamed one. Failures of the model
// arrive as contents and finish reasons, never as errors of the run.
#include <chrono>

#include "agent/internal/jsonx/jsonx.h"
#include "agent/message/datauri.h"
#include "agent/provider/openaiprovider/responses.h"
#include "agent/provider/wire.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/gofmt.h"

namespace agent::openaiprovider::detail {

using corvanta::Result;
using corvanta::json::Value;

// The media type an image address names by its extension; "image/*" when it names none.
std::string imageURIToMediaType(const std::string& uri) {
  // Lower-cased first, so ".JPG" and ".jpg" both give "image/jpeg".
  std::string ext = corvanta::ascii::to_lower(provider::uriExtension(uri));
  if (ext.empty()) return "image/*";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".webp") return "image/webp";
  return "image/*";
}

namespace {

Timestamp createdAt(const Value& response) { return provider::unixTime(provider::count(&response, "created_at")); }

// Null when there is no usage object or when both counts are zero, so callers add no empty usage
// content.
std::shared_ptr<message::UsageContent> usageContent(const Value* usage) {
  if (!usage || !usage->is_object()) return nullptr;
  int64_t in = provider::count(usage, "input_tokens"), out = provider::count(usage, "output_tokens");
  if (in == 0 && out == 0) return nullptr;
  auto u = std::make_shared<message::UsageContent>();
  u->Details.InputTokenCount = in;
  u->Details.OutputTokenCount = out;
  // The total is taken as the server states it, not computed from the two counts above.
  u->Details.TotalTokenCount = provider::count(usage, "total_tokens");
  u->Details.CachedInputTokenCount = provider::count(usage->find("input_tokens_details"), "cached_tokens");
  u->Details.ReasoningTokenCount = provider::count(usage->find("output_tokens_details"), "reasoning_tokens");
  // The framework has no field of its own for cache writes, so a count other than zero goes among
  // the additional counts; zero leaves them unset.
  if (int64_t w = provider::count(usage->find("input_tokens_details"), "cache_write_tokens"))
    u->Details.AdditionalCounts = std::map<std::string, int64_t>{{"InputTokensDetails.CacheWriteTokens", w}};
  return u;
}

// Makes sure an error content has a message and a code: a message of nothing but white space
// becomes the general sentence, and an empty code becomes "failed".
std::shared_ptr<message::ErrorContent> errorContent(const std::string& msg, const std::string& code,
                                                    const std::string& details) {
  auto e = std::make_shared<message::ErrorContent>();
  bool blank = msg.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  e->Message = blank ? std::string("The agent run failed.") : msg;
  e->ErrorCode = code.empty() ? std::string("failed") : code;
  e->Details = details;
  return e;
}

// Null for a response that did not fail. A message or a code is enough to count as a failure even
// if the status says otherwise; a "failed" status without either still gives a content, with the
// default texts of errorContent.
std::shared_ptr<message::ErrorContent> failureContent(const Value& response) {
  const Value* err = response.find("error");
  std::string msg = err ? err->get_string("message") : std::string();
  std::string code = err ? err->get_string("code") : std::string();
  if (response.get_string("status") != "failed" && msg.empty() && code.empty()) return nullptr;
  return errorContent(msg, code, "");
}

// Only values that are present get a key. An empty result matters to responsesProcessResponse,
// which then needs no separate update for properties.
message::Properties responseProperties(const Value& response) {
  message::Properties p;
  if (std::string u = response.get_string("user"); !u.empty()) p["EndUserId"] = Value(u);
  if (std::string s = response.get_string("safety_identifier"); !s.empty()) p["SafetyIdentifier"] = Value(s);
  if (const Value* err = response.find("error");
      err && err->is_object() && (!err->get_string("code").empty() || !err->get_string("message").empty()))
    p["Error"] = *err;
  return p;
}

// Pass the item for just one content per reasoning item. It brings the encrypted data along, and
// assistantItems sends a reasoning item for each content that has such data, so passing it twice
// would replay the item twice.
std::shared_ptr<message::TextReasoningContent> reasoning(const std::string& text, const Value* item) {
  auto r = std::make_shared<message::TextReasoningContent>();
  r->Text = text;
  if (item) {
    r->ProtectedData = item->get_string("encrypted_content");
    r->Header().RawRepresentation = ResponsesOutputItem{*item};
    if (std::string id = item->get_string("id"); !id.empty())
      r->Header().AdditionalProperties = message::Properties{{"reasoningItemId", Value(id)}};
  }
  return r;
}

// Splits one reasoning item into its full text and its summary parts, with the item attached to
// the first content made.
void reasoningContents(const Value& item, message::Contents& out) {
  std::string joined;
  if (const Value* c = item.find("content"))
    for (const Value& e : c->as_array()) joined += e.get_string("text");
  const Value* summary = item.find("summary");
  const bool hasSummary = summary && !summary->as_array().empty();
  bool placed = false;
  // Also runs when there is neither text nor summary, so that an item with only encrypted data
  // still gives a content to carry it.
  if (!joined.empty() || !hasSummary) {
    out.push_back(reasoning(joined, &item));
    placed = true;
  }
  if (!hasSummary) return;
  // With text "x" and summaries "s1", "s2", the item sits on "x" and both summaries go without it.
  // With no text, "s1" takes the item and "s2" does not.
  for (const Value& s : summary->as_array()) {
    out.push_back(reasoning(s.get_string("text"), placed ? nullptr : &item));
    placed = true;
  }
}

// keepRaw is true for whole responses. A streamed call leaves it out, as the update already holds
// the event as its raw form.
std::shared_ptr<message::FunctionCallContent> functionCall(const Value& item, bool keepRaw) {
  auto f = std::make_shared<message::FunctionCallContent>();
  f->CallID = item.get_string("call_id");
  // The call id is what the tool's result will be matched by, so the item id stands in when it is
  // missing.
  if (f->CallID.empty()) f->CallID = item.get_string("id");
  f->Name = item.get_string("name");
  f->Arguments = item.get_string("arguments");
  if (keepRaw) f->Header().RawRepresentation = ResponsesOutputItem{item};
  return f;
}

// One entry of a function call output's "output" list as a content; none for an entry
// that names nothing usable.
message::ContentPtr outputEntryContent(const Value& entry) {
  const std::string type = entry.get_string("type");
  message::ContentPtr out;
  if (type == "input_text") {
    auto t = std::make_shared<message::TextContent>();
    t->Text = entry.get_string("text");
    out = t;
  } else if (type == "input_image") {
    const std::string fileID = entry.get_string("file_id"), url = entry.get_string("image_url");
    if (!fileID.empty()) {
      auto h = std::make_shared<message::HostedFileContent>();
      h->FileID = fileID;
      h->MediaType = "image/*";
      out = h;
    } else if (corvanta::ascii::to_lower(url).starts_with("data:")) {
      if (auto d = message::NewDataContentFromURI(url, "")) out = std::make_shared<message::DataContent>(*d);
    } else if (!url.empty()) {
      auto u = std::make_shared<message::URIContent>();
      u->URI = url;
      u->MediaType = imageURIToMediaType(url);
      out = u;
    }
  } else if (type == "input_file") {
    const std::string fileID = entry.get_string("file_id"), data = entry.get_string("file_data"),
                      url = entry.get_string("file_url");
    // The order is file id, then inline data, then address; just the first one present is used,
    // even if its parsing fails.
    if (!fileID.empty()) {
      auto h = std::make_shared<message::HostedFileContent>();
      h->FileID = fileID;
      h->Name = entry.get_string("filename");
      out = h;
    } else if (!data.empty()) {
      if (auto d = message::NewDataContentFromURI(data, "")) {
        d->Name = entry.get_string("filename");
        out = std::make_shared<message::DataContent>(*d);
      }
    } else if (!url.empty()) {
      if (auto u = message::NewURIContent(url, "")) out = *u;
    }
  }
  // The raw form is the bare entry, not a ResponsesOutputItem, so rawItem in the input conversion
  // does not mistake it for an item that can be replayed.
  if (out) out->Header().RawRepresentation = entry;
  return out;
}

// Keeps the whole item for replay and also turns the output into a framework result. An item
// without an output leaves the result unset, which differs from an empty string.
std::shared_ptr<message::FunctionResultContent> functionResult(const Value& item) {
  auto r = std::make_shared<message::FunctionResultContent>();
  r->CallID = item.get_string("call_id");
  r->Header().RawRepresentation = ResponsesOutputItem{item};
  const Value* out = item.find("output");
  if (!out) return r;
  if (out->is_string()) {
    r->Result = *out;
    return r;
  }
  // A list of output parts becomes the framework contents they name, kept as the result in
  // their JSON form.
  message::Contents contents;
  contents.reserve(out->as_array().size());
  for (const Value& entry : out->as_array())
    if (auto c = outputEntryContent(entry)) contents.push_back(std::move(c));
  // The empty list is the fallback if marshalling or parsing fails. Otherwise the result is the
  // contents' JSON form, which resultContents recognises when the result is sent again as output
  // parts.
  r->Result = Value::array();
  if (auto text = message::MarshalContents(contents))
    if (auto parsed = corvanta::json::parse(*text)) r->Result = *parsed;
  return r;
}

// Carries an item that has no framework content of its own, so that nothing from the answer is
// lost to the caller.
message::ContentPtr rawContent(const Value& item) {
  auto c = std::make_shared<message::RawContent>();
  c->Header().RawRepresentation = ResponsesOutputItem{item};
  return c;
}

// Reads one output text part with its citations. The fields filled here are the ones
// annotationsToOutputText later uses to choose an entry type, so the two have to be changed
// together.
std::shared_ptr<message::TextContent> textWithAnnotations(const Value& part) {
  auto t = std::make_shared<message::TextContent>();
  t->Text = part.get_string("text");
  if (const Value* anns = part.find("annotations"))
    for (const Value& a : anns->as_array()) {
      const std::string type = a.get_string("type");
      auto cit = std::make_shared<message::CitationAnnotation>();
      cit->RawRepresentation = a;
      // Adds the cited range to the current citation. It refers to cit, so it must run before cit
      // is moved into the list at the end of the loop.
      auto span = [&] {
        auto r = std::make_shared<message::TextSpanAnnotatedRegion>();
        r->StartIndex = provider::count(&a, "start_index");
        r->EndIndex = provider::count(&a, "end_index");
        cit->AnnotatedRegions.push_back(r);
      };
      if (type == "url_citation") {
        cit->Title = a.get_string("title");
        cit->URL = a.get_string("url");
        span();
      } else if (type == "container_file_citation") {
        cit->FileID = a.get_string("file_id");
        cit->Title = a.get_string("filename");
        // The framework citation has no field for a container, so its id travels as a property
        // under the key that annotationsToOutputText looks up.
        cit->AdditionalProperties = message::Properties{{"ContainerId", Value(a.get_string("container_id"))}};
        span();
      } else if (type == "file_citation") {
        cit->FileID = a.get_string("file_id");
        // The file name as title is what later separates this type from "file_path", which sets
        // none.
        cit->Title = a.get_string("filename");
      } else if (type == "file_path") {
        cit->FileID = a.get_string("file_id");
      } else {
        // An unknown annotation type is skipped before it is attached, so no empty citation
        // appears.
        continue;
      }
      t->Header().Annotations.push_back(std::move(cit));
    }
  return t;
}

// The request and the call inside it share the item's id: the request id is what an approval
// response refers to, and the call id names the same MCP call.
std::shared_ptr<message::ToolApprovalRequestContent> approvalRequest(const Value& item) {
  auto call = std::make_shared<message::MCPServerToolCallContent>();
  call->Header().RawRepresentation = ResponsesOutputItem{item};
  call->Arguments = item.get_string("arguments");
  call->CallID = item.get_string("id");
  call->Name = item.get_string("name");
  call->ServerName = item.get_string("server_label");
  auto req = std::make_shared<message::ToolApprovalRequestContent>();
  req->Header().RawRepresentation = ResponsesOutputItem{item};
  req->RequestID = item.get_string("id");
  req->ToolCall = call;
  return req;
}

// Data contents hold base64, so the source text is encoded: "print(1)" is stored as
// "cHJpbnQoMSk=".
std::shared_ptr<message::DataContent> pythonCode(const std::string& code) {
  auto d = std::make_shared<message::DataContent>();
  d->Data = corvanta::base64_encode(code);
  d->MediaType = "text/x-python";
  return d;
}

// Collects logs, images and files into one result under the id of the call. With no "outputs" the
// result is still returned, empty but with its raw item.
std::shared_ptr<message::CodeInterpreterToolResultContent> codeInterpreterResult(const Value& item) {
  auto r = std::make_shared<message::CodeInterpreterToolResultContent>();
  r->CallID = item.get_string("id");
  r->Header().RawRepresentation = ResponsesOutputItem{item};
  if (const Value* outs = item.find("outputs"))
    for (const Value& o : outs->as_array()) {
      const std::string type = o.get_string("type");
      if (type == "logs") {
        auto t = std::make_shared<message::TextContent>();
        t->Text = o.get_string("logs");
        t->Header().RawRepresentation = o;
        r->Outputs.push_back(t);
      } else if (type == "image") {
        auto u = std::make_shared<message::URIContent>();
        u->URI = o.get_string("url");
        u->MediaType = imageURIToMediaType(u->URI);
        u->Header().RawRepresentation = o;
        // Any other type counts if it has a "files" list; without one the output is skipped.
        r->Outputs.push_back(u);
      } else if (const Value* files = o.find("files"); files && files->is_array()) {
        for (const Value& f : files->as_array()) {
          std::string id = f.get_string("file_id");
          // The id may be under either key. A file without any id could not be fetched, so it is
          // left out.
          if (id.empty()) id = f.get_string("id");
          if (id.empty()) continue;
          auto h = std::make_shared<message::HostedFileContent>();
          h->FileID = id;
          h->MediaType = f.get_string("mime_type");
          // The file lives in the interpreter's container, so the container id from the enclosing
          // item is kept as its scope.
          h->Scope = item.get_string("container_id");
          h->Header().RawRepresentation = o;
          r->Outputs.push_back(h);
        }
      }
    }
  return r;
}

// Serves both finished and partial images; raw is an output item for the former and a stream event
// for the latter, and only an output item can be replayed later. There is always exactly one
// output.
std::shared_ptr<message::ImageGenerationToolResultContent> imageResult(const std::string& callID,
                                                                       const std::string& data,
                                                                       const std::string& format, std::any raw) {
  auto r = std::make_shared<message::ImageGenerationToolResultContent>();
  r->CallID = callID;
  r->Header().RawRepresentation = std::move(raw);
  auto d = std::make_shared<message::DataContent>();
  d->Data = data;
  // The format is a bare name such as "webp", giving "image/webp"; PNG is assumed when none is
  // stated.
  d->MediaType = format.empty() ? std::string("image/png") : "image/" + format;
  r->Outputs.push_back(d);
  return r;
}

// Gives a call and a result under the same id. Only the result has the raw item, so on replay the
// search is sent once and the call content adds nothing.
void webSearchContents(const Value& item, message::Contents& out) {
  auto call = std::make_shared<message::WebSearchToolCallContent>();
  call->CallID = item.get_string("id");
  auto res = std::make_shared<message::WebSearchToolResultContent>();
  res->CallID = call->CallID;
  res->Header().RawRepresentation = ResponsesOutputItem{item};
  // Other kinds of action have no queries or sources to read; they still give the pair, with both
  // lists empty.
  if (const Value* action = item.find("action"); action && action->get_string("type") == "search") {
    // The list of queries takes precedence, and the single "query" is read only when the list is
    // missing or empty, so one search is not counted twice.
    if (const Value* qs = action->find("queries"); qs && !qs->as_array().empty()) {
      for (const Value& q : qs->as_array()) call->Queries.push_back(q.is_string() ? q.as_string() : std::string());
    } else if (std::string q = action->get_string("query"); !q.empty()) {
      call->Queries.push_back(q);
    }
    if (const Value* sources = action->find("sources"))
      for (const Value& src : sources->as_array())
        if (std::string url = src.get_string("url"); !url.empty()) {
          auto u = std::make_shared<message::URIContent>();
          u->URI = url;
          // The sources are web pages with no media type stated, so HTML is assumed.
          u->MediaType = "text/html";
          u->Header().RawRepresentation = src;
          res->Outputs.push_back(u);
        }
  }
  out.push_back(call);
  out.push_back(res);
}

void fileSearchContents(const Value& item, message::Contents& out) {
  const Value* results = item.find("results");
  // A search without results still gives one text content, empty, because it has to carry the raw
  // item for the search to be replayed.
  if (!results || results->as_array().empty()) {
    auto t = std::make_shared<message::TextContent>();
    t->Header().RawRepresentation = ResponsesOutputItem{item};
    auto cit = std::make_shared<message::CitationAnnotation>();
    cit->ToolName = "file_search";
    cit->RawRepresentation = item;
    t->Header().Annotations.push_back(cit);
    out.push_back(t);
    return;
  }
  for (const Value& r : results->as_array()) {
    auto t = std::make_shared<message::TextContent>();
    t->Text = r.get_string("text");
    // Each result has the same item attached; assistantItems relies on the item's id to replay the
    // search once and skip the rest.
    t->Header().RawRepresentation = ResponsesOutputItem{item};
    auto cit = std::make_shared<message::CitationAnnotation>();
    cit->FileID = r.get_string("file_id");
    cit->Title = r.get_string("filename");
    cit->Snippet = r.get_string("text");
    cit->ToolName = "file_search";
    cit->RawRepresentation = r;
    t->Header().Annotations.push_back(cit);
    out.push_back(t);
  }
}

using Pending = std::map<std::string, std::shared_ptr<message::ToolApprovalRequestContent>>;

// Pairs the response with a request seen earlier. The item itself names only the request, so the
// tool call has to come from pending; without a match the item is kept as raw content.
message::ContentPtr approvalResponse(const Value& item, Pending& pending) {
  auto it = pending.find(item.get_string("approval_request_id"));
  if (it == pending.end()) return rawContent(item);
  auto r = std::make_shared<message::ToolApprovalResponseContent>();
  r->Header().RawRepresentation = ResponsesOutputItem{item};
  r->RequestID = item.get_string("approval_request_id");
  const Value* approve = item.find("approve");
  // A missing "approve", or one that is not a boolean, counts as a refusal.
  r->Approved = approve && approve->is_bool() && approve->as_bool();
  r->Reason = item.get_string("reason");
  r->ToolCall = it->second->ToolCall;
  // Each request is answered once; a second response to it finds no entry and becomes raw content.
  pending.erase(it);
  return r;
}

// Splits the single protocol item into a call and a result with the same id. The raw item goes on
// the result alone, so replay sends the call and its outcome together, once.
void mcpCallContents(const Value& item, message::Contents& out) {
  auto call = std::make_shared<message::MCPServerToolCallContent>();
  call->Arguments = item.get_string("arguments");
  call->CallID = item.get_string("id");
  call->Name = item.get_string("name");
  call->ServerName = item.get_string("server_label");
  auto res = std::make_shared<message::MCPServerToolResultContent>();
  res->CallID = call->CallID;
  res->Header().RawRepresentation = ResponsesOutputItem{item};
  std::string err;
  // The error may be a string or an object. For an object, "message" is tried first, then
  // "content", then its JSON text: {"type":"mcp_tool_execution_error","content":"boom"} gives
  // "boom". An empty object means no error.
  if (const Value* e = item.find("error"); e && !e->is_null()) {
    const Value* content = e->is_object() ? e->find("content") : nullptr;
    if (e->is_string())
      err = e->as_string();
    else if (std::string m = e->get_string("message"); !m.empty())
      err = m;
    else if (content)
      err = content->is_string() ? content->as_string() : content->dump();
    else if (!(e->is_object() && e->as_object().empty()))
      err = e->dump();
  }
  // The result holds either the error or the output text, not both. A call that returned nothing
  // still gets an empty text, so its outputs are not an empty list.
  if (!err.empty()) {
    auto ec = std::make_shared<message::ErrorContent>();
    ec->Message = err;
    res->Outputs.push_back(ec);
  } else {
    auto t = std::make_shared<message::TextContent>();
    t->Text = item.get_string("output");
    res->Outputs.push_back(t);
  }
  out.push_back(call);
  out.push_back(res);
}

// The contents of one output item other than a message, as a whole response gives them.
void itemContents(const Value& item, Pending& pending, message::Contents& out) {
  // Dispatches by type and may add several contents for one item. Approval requests are recorded
  // in pending as they pass, so a response must come after its request to be matched.
  const std::string type = item.get_string("type");
  if (type == "reasoning")
    reasoningContents(item, out);
  else if (type == "function_call")
    out.push_back(functionCall(item, true));
  else if (type == "function_call_output")
    out.push_back(functionResult(item));
  else if (type == "mcp_call")
    mcpCallContents(item, out);
  else if (type == "web_search_call")
    webSearchContents(item, out);
  else if (type == "file_search_call")
    fileSearchContents(item, out);
  else if (type == "code_interpreter_call") {
    auto call = std::make_shared<message::CodeInterpreterToolCallContent>();
    call->CallID = item.get_string("id");
    // Empty code gives a call without inputs rather than one with an empty script.
    if (std::string code = item.get_string("code"); !code.empty()) call->Inputs.push_back(pythonCode(code));
    out.push_back(call);
    out.push_back(codeInterpreterResult(item));
  } else if (type == "image_generation_call") {
    auto call = std::make_shared<message::ImageGenerationToolCallContent>();
    call->CallID = item.get_string("id");
    out.push_back(call);
    out.push_back(imageResult(call->CallID, item.get_string("result"), item.get_string("output_format"),
                              ResponsesOutputItem{item}));
  } else if (type == "mcp_approval_request") {
    // The same object goes into pending and into the contents, so a later response shares the tool
    // call that the caller sees.
    auto req = approvalRequest(item);
    pending[req->RequestID] = req;
    out.push_back(req);
  } else if (type == "mcp_approval_response")
    out.push_back(approvalResponse(item, pending));
  else
    out.push_back(rawContent(item));
}

// A response that waits for tool results is reported as completed like any other, so its output
// has to be searched to tell the two apart.
bool hasFunctionCall(const Value& response) {
  if (const Value* out = response.find("output"))
    for (const Value& i : out->as_array())
      if (i.get_string("type") == "function_call") return true;
  return false;
}

}  // namespace

// The token is plain JSON, for example {"response_id":"resp_1","sequence_number":4}. It is empty
// when background responses were not allowed or when the response has reached one of the final
// statuses below, which tells the caller to stop resuming.
std::string createContinuationToken(const std::string& responseID, int64_t sequenceNumber, const std::string& status,
                                    bool backgroundAllowed) {
  if (!backgroundAllowed) return {};
  if (status == "completed" || status == "failed" || status == "cancelled") return {};
  return Value::object({{"response_id", responseID}, {"sequence_number", sequenceNumber}}).dump();
}

// Reads what createContinuationToken wrote. Text that is not JSON and JSON that is not an object,
// such as [1], fail with the same prefix but different causes.
Result<continuationToken> parseContinuationToken(const std::string& text) {
  auto v = corvanta::json::parse(text);
  if (!v) return corvanta::fail(corvanta::errorf("failed to parse continuation token: %w", v.error()));
  if (!v->is_object())
    return corvanta::fail(
        corvanta::errorf("failed to parse continuation token: %w", agent::internal::jsonx::TypeError(*v, "an object")));
  continuationToken t;
  t.ResponseID = v->get_string("response_id");
  t.SequenceNumber = provider::count(&*v, "sequence_number");
  return t;
}

// Maps the status to a finish reason: "completed" gives "stop", and "incomplete" gives its stated
// reason, with "max_output_tokens" renamed "length" and others passed through. Any other status
// gives an empty reason.
std::string responsesFinishReason(const Value& response) {
  const std::string status = response.get_string("status");
  if (status == "completed") return "stop";
  if (status != "incomplete") return {};
  const Value* d = response.find("incomplete_details");
  std::string reason = d ? d->get_string("reason") : std::string();
  if (reason == "max_output_tokens") return "length";
  return reason;
}

// Walks the output in order and fills a current update, handing it on when a message with another
// id begins. Usage, failure and properties come last, and at least one update is yielded even for
// an empty output.
void responsesProcessResponse(const Value& response, int64_t sequenceNumber, const Yield& yield) {
  std::string token;
  const Value* bg = response.find("background");
  const std::string status = response.get_string("status");
  // A token is given only for a background response still under way; a finished one has nothing
  // left to resume.
  if (bg && bg->is_bool() && bg->as_bool() && (status == "queued" || status == "in_progress"))
    token = Value::object({{"response_id", response.get_string("id")}, {"sequence_number", sequenceNumber}}).dump();
  std::string finish = responsesFinishReason(response);
  if (finish == "stop" && hasFunctionCall(response)) finish = "tool_calls";
  // Each update repeats the response's id, finish reason, time and token, so a caller can read
  // them from whichever update it holds.
  auto fresh = [&] {
    auto u = std::make_shared<ResponseUpdate>();
    u->ResponseID = response.get_string("id");
    u->FinishReason = finish;
    u->CreatedAt = createdAt(response);
    u->Role = message::RoleAssistant;
    u->ContinuationToken = token;
    return u;
  };
  ResponseUpdatePtr cur = fresh();
  Pending pending;
  if (const Value* out = response.find("output"))
    for (const Value& item : out->as_array()) {
      // Items other than messages join the current update, whether they come before or after its
      // message.
      if (item.get_string("type") != "message") {
        itemContents(item, pending, cur->Contents);
        continue;
      }
      const std::string id = item.get_string("id");
      // The first message takes over the update already begun. The items reasoning, msg_1, msg_2
      // give two updates: the reasoning with msg_1, then msg_2 alone.
      if (!cur->MessageID.empty() && cur->MessageID != id) {
        // A false return from yield means the caller wants no more, so the walk ends without a
        // final update.
        if (!yield(cur, std::nullopt)) return;
        cur = fresh();
      }
      cur->MessageID = id;
      cur->RawRepresentation = ResponsesOutputItem{item};
      cur->Role = item.get_string("role");
      if (const Value* parts = item.find("content"))
        for (const Value& p : parts->as_array()) {
          const std::string type = p.get_string("type");
          if (type == "output_text") {
            cur->Contents.push_back(textWithAnnotations(p));
          } else if (type == "refusal") {
            auto e = std::make_shared<message::ErrorContent>();
            e->Message = p.get_string("refusal");
            // A refusal is an answer of the model, so it becomes content with its own code instead
            // of ending the run in an error.
            e->ErrorCode = "Refusal";
            cur->Contents.push_back(e);
          }
        }
    }
  // Added after the loop, so usage and failure appear once, on the last update, however many
  // messages there were.
  if (auto u = usageContent(response.find("usage"))) cur->Contents.push_back(u);
  if (auto f = failureContent(response)) cur->Contents.push_back(f);
  message::Properties props = responseProperties(response);
  if (!props.empty()) {
    // Properties describe the response, not a message. If the current update belongs to a message,
    // it is sent first and a new one carries the properties. That one is not made with fresh(), so
    // the finish reason is not repeated.
    if (!cur->MessageID.empty()) {
      if (!yield(cur, std::nullopt)) return;
      cur = std::make_shared<ResponseUpdate>();
      cur->ResponseID = response.get_string("id");
      cur->ContinuationToken = token;
      cur->CreatedAt = createdAt(response);
    }
    cur->AdditionalProperties = std::move(props);
  }
  yield(cur, std::nullopt);
}

// Turns one event into exactly one update, even for types it has no contents for, so the caller
// still gets the id and the token. The state must be the same object for all events of a stream,
// passed in their order.
ResponseUpdatePtr responsesProcessStreamingUpdate(const std::string& responseID, bool backgroundAllowed,
                                                  responsesStreamingState& state, const Value& event) {
  const std::string type = event.get_string("type");
  const int64_t seq = provider::count(&event, "sequence_number");
  auto u = std::make_shared<ResponseUpdate>();
  u->RawRepresentation = event;
  auto role = [&] { return state.role.empty() ? std::string(message::RoleAssistant) : state.role; };

  // Events about the response as a whole carry it in full. Its output list is not read here,
  // because the contents have already come in events of their own and would appear twice.
  if (const Value* r = event.find("response"); r && r->is_object() && type.starts_with("response.")) {
    u->Role = role();
    u->ResponseID = r->get_string("id");
    u->CreatedAt = createdAt(*r);
    u->AdditionalProperties = responseProperties(*r);
    const std::string status = r->get_string("status");
    if (type == "response.created" || type == "response.in_progress" || type == "response.queued") {
      // The token holds this event's number, so resuming with it continues after the event just
      // delivered.
      u->ContinuationToken = createContinuationToken(u->ResponseID, seq, status, backgroundAllowed);
    } else if (type == "response.completed") {
      u->FinishReason = responsesFinishReason(*r);
      // The finish reason alone cannot tell that tools are wanted; the flag set by earlier item
      // events supplies that.
      if (u->FinishReason == "stop" && state.sawFunctionCall) u->FinishReason = "tool_calls";
      if (auto usage = usageContent(r->find("usage"))) u->Contents.push_back(usage);
    } else if (type == "response.incomplete") {
      u->FinishReason = responsesFinishReason(*r);
      u->ContinuationToken = createContinuationToken(u->ResponseID, seq, status, backgroundAllowed);
    } else if (type == "response.failed") {
      if (auto f = failureContent(*r)) u->Contents.push_back(f);
    }
    return u;
  }

  // The state is updated before the update's fields are filled below, so the event that opens a
  // message already carries that message's id and role.
  const Value* item = event.find("item");
  if (type == "response.output_item.added" && item) {
    const std::string it = item->get_string("type");
    if (it == "message") {
      state.messageID = item->get_string("id");
      state.role = item->get_string("role");
      if (state.role.empty()) state.role = message::RoleAssistant;
    } else if (it == "function_call") {
      state.sawFunctionCall = true;
      state.role = message::RoleAssistant;
    }
  } else if (type == "response.output_text.delta") {
    // A resumed stream may start in the middle of a message, after its "added" event. The item id
    // on the delta restores the message id in that case.
    if (std::string id = event.get_string("item_id"); !id.empty()) state.messageID = id;
  }
  u->Role = role();
  u->MessageID = state.messageID;
  u->ResponseID = responseID;
  // An "error" event is treated as a failed response, so it gets no token; the other events count
  // as in progress and get one if background responses are allowed.
  u->ContinuationToken =
      createContinuationToken(responseID, seq, type == "error" ? "failed" : "in_progress", backgroundAllowed);

  if (type == "response.output_text.delta") {
    auto t = std::make_shared<message::TextContent>();
    t->Text = event.get_string("delta");
    u->Contents.push_back(t);
  } else if (type == "response.refusal.done") {
    // The refusal is reported when complete, with its full text, so its fragments do not show up
    // as separate errors.
    auto e = std::make_shared<message::ErrorContent>();
    e->Message = event.get_string("refusal");
    e->ErrorCode = "Refusal";
    u->Contents.push_back(e);
  } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    auto r = std::make_shared<message::TextReasoningContent>();
    r->Text = event.get_string("delta");
    // The item id ties the fragments to each other and to the encrypted data that follows when the
    // item is done. assistantItems reads it under the same key.
    r->Header().AdditionalProperties = message::Properties{{"reasoningItemId", Value(event.get_string("item_id"))}};
    u->Contents.push_back(r);
  } else if (type == "response.code_interpreter_call_code.delta") {
    auto call = std::make_shared<message::CodeInterpreterToolCallContent>();
    call->CallID = event.get_string("item_id");
    call->Header().RawRepresentation = event;
    // Each fragment of code is encoded on its own, so a caller joining them has to decode each
    // input first and then join the text.
    call->Inputs.push_back(pythonCode(event.get_string("delta")));
    u->Contents.push_back(call);
  } else if (type == "response.web_search_call.in_progress") {
    auto call = std::make_shared<message::WebSearchToolCallContent>();
    call->CallID = event.get_string("item_id");
    call->Header().RawRepresentation = event;
    u->Contents.push_back(call);
  } else if (type == "response.image_generation_call.in_progress") {
    auto call = std::make_shared<message::ImageGenerationToolCallContent>();
    call->CallID = event.get_string("item_id");
    call->Header().RawRepresentation = event;
    u->Contents.push_back(call);
  } else if (type == "response.image_generation_call.partial_image") {
    const std::string id = event.get_string("item_id");
    auto r = imageResult(id, event.get_string("partial_image_b64"), event.get_string("output_format"), event);
    // Indexing is valid because imageResult always adds one output. The indexes let a caller tell
    // successive versions of the same picture apart.
    r->Outputs[0]->Header().AdditionalProperties =
        message::Properties{{"ItemId", Value(id)},
                            {"OutputIndex", Value(provider::count(&event, "output_index"))},
                            {"PartialImageIndex", Value(provider::count(&event, "partial_image_index"))}};
    // Remembered so that the finished item does not deliver the image once more.
    state.partialImageItems.insert(id);
    u->Contents.push_back(r);
  } else if (type == "error") {
    u->Contents.push_back(
        errorContent(event.get_string("message"), event.get_string("code"), event.get_string("param")));
  } else if (type == "response.output_item.done" && item) {
    const std::string it = item->get_string("type");
    if (it == "message") {
      // The finished item has the final word on id and role, so they replace what was filled in
      // above from the earlier state.
      state.messageID = item->get_string("id");
      state.role = item->get_string("role");
      u->MessageID = state.messageID;
      u->Role = state.role;
      // The text itself has already gone out in deltas, so this content stays empty and holds
      // nothing but the annotations, gathered from all text parts. It is added only if there are
      // some.
      auto carrier = std::make_shared<message::TextContent>();
      if (const Value* parts = item->find("content"))
        for (const Value& p : parts->as_array())
          if (p.get_string("type") == "output_text") {
            auto t = textWithAnnotations(p);
            for (auto& a : t->Header().Annotations) carrier->Header().Annotations.push_back(a);
          }
      if (!carrier->Header().Annotations.empty()) u->Contents.push_back(carrier);
    } else if (it == "function_call") {
      // Set here as well as on the "added" event, so a stream resumed between the two still
      // finishes with "tool_calls". The call is emitted only now, when its arguments are complete.
      state.sawFunctionCall = true;
      u->Contents.push_back(functionCall(*item, false));
    } else if (it == "reasoning") {
      // The readable reasoning was streamed before; what is new here is the encrypted data needed
      // to replay the item, so without it there is nothing to add.
      if (std::string enc = item->get_string("encrypted_content"); !enc.empty()) {
        auto r = std::make_shared<message::TextReasoningContent>();
        r->ProtectedData = enc;
        r->Header().AdditionalProperties = message::Properties{{"reasoningItemId", Value(item->get_string("id"))}};
        u->Contents.push_back(r);
      }
    } else if (it == "code_interpreter_call") {
      // The code went out in deltas as call contents, so only the result is added.
      u->Contents.push_back(codeInterpreterResult(*item));
    } else if (it == "image_generation_call") {
      // If partial images were delivered for this item, the finished one is left out; otherwise
      // this is the only place the image comes from.
      if (!state.partialImageItems.contains(item->get_string("id")))
        u->Contents.push_back(imageResult(item->get_string("id"), item->get_string("result"),
                                          item->get_string("output_format"), ResponsesOutputItem{*item}));
    } else {
      // The remaining types have their data complete only now and are read as in a whole response.
      // The pending approvals live in the state, because a request and its response arrive in
      // different events.
      itemContents(*item, state.pendingApprovals, u->Contents);
    }
  }
  return u;
}

}  // namespace agent::openaiprovider::detail
