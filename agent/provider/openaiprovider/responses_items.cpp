// The framework's conversation as Responses input items: one message at a time,
// appended to the list built so far. Output items an earlier response left on a
// content are replayed as they came, so the server sees its own calls again.
#include <map>
#include <set>

#include "agent/message/datauri.h"
#include "agent/provider/openaiprovider/params_internal.h"
#include "agent/provider/openaiprovider/responses.h"
#include "base/gofmt.h"

namespace agent::openaiprovider::detail {

using corvanta::Result;
using corvanta::json::Value;

namespace {

// Expects d.Data to be base64 already and does not encode it: media type "image/png" with data
// "QUJD" gives "data:image/png;base64,QUJD".
std::string dataURI(const message::DataContent &d) {
  return corvanta::sprintf("data:%s;base64,%s", d.MediaType, d.Data);
}

// The output item kept on a content, or null when it holds something else. The pointer form of
// any_cast gives null on another type instead of throwing. The result points into raw and is valid
// only as long as raw is.
const Value *rawItem(const std::any &raw) {
  auto *item = std::any_cast<ResponsesOutputItem>(&raw);
  return item && item->item.is_object() ? &item->item : nullptr;
}

// Empty when there are no properties, no "file_id" among them, or one that is not a string;
// callers treat empty as absent.
std::string fileIDProperty(const std::optional<message::Properties> &props) {
  if (!props) return {};
  auto it = props->find("file_id");
  return it != props->end() && it->second.is_string() ? it->second.as_string() : std::string();
}

// The protocol requires an image part's "detail"; "auto" unless a property asks for another.
constexpr const char *kDefaultImageDetail = "auto";

// Builds the image part for both plain addresses and data URIs. A "file_id" property is sent
// beside the address, not in place of it.
Value imagePart(const std::string &url, const message::ContentHeader &h) {
  Value p = Value::object({{"type", "input_image"}, {"image_url", url}});
  std::string d = imageDetail(h.AdditionalProperties);
  p.set("detail", d.empty() ? kDefaultImageDetail : d);
  if (std::string id = fileIDProperty(h.AdditionalProperties); !id.empty()) p.set("file_id", id);
  return p;
}

// Turns one content of a user message into an input part. Kinds with no counterpart, and null
// contents, on which each cast gives null, come back as nullopt and are left out by
// responsesBuildMessageParam.
std::optional<Value> userPart(const message::ContentPtr &c) {
  if (auto *t = dynamic_cast<const message::TextContent *>(c.get()))
    return Value::object({{"type", "input_text"}, {"text", t->Text}});
  if (auto *u = dynamic_cast<const message::URIContent *>(c.get())) {
    if (message::TopLevelMediaType(u->MediaType) == "image") return imagePart(u->URI, u->Header());
    return Value::object({{"type", "input_file"}, {"file_url", u->URI}});
  }
  if (auto *d = dynamic_cast<const message::DataContent *>(c.get())) {
    if (message::TopLevelMediaType(d->MediaType) == "image") return imagePart(dataURI(*d), d->Header());
    // Inline file data needs a file name with it, so one is worked out from the name and media
    // type when the content is sent.
    return Value::object({{"type", "input_file"},
                          {"file_data", dataURI(*d)},
                          {"filename", requiredOpenAIFileName(d->Name, d->MediaType)}});
  }
  if (auto *f = dynamic_cast<const message::HostedFileContent *>(c.get())) {
    Value p = Value::object({{"type", "input_file"}, {"file_id", f->FileID}});
    // The file id is enough to identify a hosted file, so an empty name is omitted rather than
    // sent as an empty string.
    if (!f->Name.empty()) p.set("filename", f->Name);
    return p;
  }
  return std::nullopt;
}

Value inputMessage(const std::string &role, std::vector<Value> parts) {
  return Value::object({{"type", "message"}, {"role", role}, {"content", Value(std::move(parts))}});
}

// The output part a tool result's content is sent as.
Value outputPart(const message::ContentPtr &c) {
  // Follows the same choices as userPart but gives a part for whatever it gets, since a tool
  // result must not lose entries silently. Image detail is fixed at the default here; properties
  // are not consulted.
  if (auto *t = dynamic_cast<const message::TextContent *>(c.get()))
    return Value::object({{"type", "input_text"}, {"text", t->Text}});
  if (auto *u = dynamic_cast<const message::URIContent *>(c.get())) {
    if (message::TopLevelMediaType(u->MediaType) == "image")
      return Value::object({{"type", "input_image"}, {"image_url", u->URI}, {"detail", kDefaultImageDetail}});
    return Value::object({{"type", "input_file"}, {"file_url", u->URI}});
  }
  if (auto *d = dynamic_cast<const message::DataContent *>(c.get())) {
    if (message::TopLevelMediaType(d->MediaType) == "image")
      return Value::object({{"type", "input_image"}, {"image_url", dataURI(*d)}, {"detail", kDefaultImageDetail}});
    return Value::object({{"type", "input_file"},
                          {"file_data", dataURI(*d)},
                          {"filename", requiredOpenAIFileName(d->Name, d->MediaType)}});
  }
  if (auto *f = dynamic_cast<const message::HostedFileContent *>(c.get())) {
    if (message::TopLevelMediaType(f->MediaType) == "image")
      return Value::object({{"type", "input_image"}, {"file_id", f->FileID}, {"detail", kDefaultImageDetail}});
    return Value::object({{"type", "input_file"}, {"file_id", f->FileID}, {"filename", f->Name}});
  }
  // Other kinds go as their JSON text. A null content, or one that cannot be marshalled, becomes
  // an empty text part, so the number of parts matches the number of contents.
  std::string rendered;
  if (c) {
    if (auto text = message::MarshalContents({c})) rendered = *text;
  }
  return Value::object({{"type", "input_text"}, {"text", rendered}});
}

// Whether a value is one framework content in its JSON form: an object naming a known kind
// under the exact key "Type" (a record's own "type" member does not count).
bool isContentJSON(const Value &v) {
  const Value *type = v.is_object() ? v.find("Type") : nullptr;
  if (!type || !type->is_string()) return false;
  // UnmarshalContents reads a list, so the single value is wrapped in brackets first. Exactly one
  // non-null content must come back, and a RawContent does not count as a known kind.
  auto contents = message::UnmarshalContents("[" + v.dump() + "]");
  return contents && contents->size() == 1 && (*contents)[0] &&
         !dynamic_cast<const message::RawContent *>((*contents)[0].get());
}

// The framework contents a tool result holds in their JSON form: one content, or a list of
// contents (empty entries allowed); none for any other value.
std::optional<message::Contents> resultContents(const Value &v) {
  if (isContentJSON(v)) {
    auto one = message::UnmarshalContents("[" + v.dump() + "]");
    if (one) return *one;
    return std::nullopt;
  }
  // An empty list is not treated as contents, so functionOutput sends it as the text "[]" and not
  // as an empty list of parts.
  if (!v.is_array() || v.as_array().empty()) return std::nullopt;
  // All or nothing: a single entry that is neither null nor a framework content makes the whole
  // list ordinary JSON. A list of one text content and the number 5 is therefore sent as its JSON
  // text.
  for (const Value &entry : v.as_array())
    if (!entry.is_null() && !isContentJSON(entry)) return std::nullopt;
  auto list = message::UnmarshalContents(v.dump());
  if (!list) return std::nullopt;
  return *list;
}

// Picks the output by precedence: the error, the fallback text for a missing result, a string as
// it is, framework contents as parts, and last the JSON text of other values. Strings are tested
// before the dump so that they are sent without added quotes.
Value functionOutput(const message::FunctionResultContent &r) {
  if (r.Error) return "Error: " + r.Error->message();
  if (!r.Result) return toolResultText(r);
  if (r.Result->is_string()) return r.Result->as_string();
  // One framework content, or a list of them, goes as a list of output parts.
  if (auto contents = resultContents(*r.Result)) {
    std::vector<Value> parts;
    for (const auto &c : *contents) parts.push_back(outputPart(c));
    return Value(std::move(parts));
  }
  return r.Result->dump();
}

// Appends one assistant message to the items. Texts that follow each other collect in pending and
// become one message item; contents that make an item of their own flush it first, so text and
// calls keep their order.
Result<std::vector<Value>> assistantItems(const message::Message &m, std::vector<Value> items) {
  std::vector<Value> pending;
  bool firstOutput = true;
  auto flush = [&] {
    if (pending.empty()) return;
    // The message's own id can be used once, on the first text item; later ones are numbered by
    // the list length, which only grows, so the numbers do not repeat. With an empty list and
    // message id "msg_9", the contents text, call, text give "msg_9", the call, then
    // "msg_local_2".
    std::string id = firstOutput && !m.ID.empty() ? m.ID : corvanta::sprintf("msg_local_%d", items.size());
    firstOutput = false;
    items.push_back(Value::object({{"type", "message"},
                                   {"role", "assistant"},
                                   {"id", id},
                                   {"status", "completed"},
                                   {"content", Value(std::move(pending))}}));
    // A moved-from vector has no specified content, so it is cleared before the next texts are
    // collected.
    pending.clear();
  };
  // Ids of the file searches already replayed. fileSearchContents gives each search result its own
  // text content with the same raw item, so a search with three results would otherwise be sent
  // three times.
  std::set<std::string> fileSearches;
  // MCP calls waiting for their result, by call id. The protocol item holds both halves, so
  // nothing is sent until the result turns up.
  std::map<std::string, std::shared_ptr<const message::MCPServerToolCallContent>> mcpCalls;
  for (const auto &c : m.Contents) {
    if (!c) continue;
    const std::any &raw = c->Header().RawRepresentation;
    if (const Value *item = rawItem(raw); item && item->get_string("type") == "file_search_call") {
      if (!fileSearches.insert(item->get_string("id")).second) continue;
    }
    // Replay goes before the branches by kind, so a content with a replayable raw item is not
    // rebuilt from its fields. An MCP result read from a response takes this path; its call
    // content has no raw item and just stays in mcpCalls.
    if (auto replay = responsesRawInputItem(raw)) {
      flush();
      items.push_back(std::move(*replay));
      continue;
    }
    if (auto *t = dynamic_cast<const message::TextContent *>(c.get())) {
      pending.push_back(Value::object({{"type", "output_text"},
                                       {"text", t->Text},
                                       {"annotations", annotationsToOutputText(c->Header().Annotations)}}));
    } else if (auto *r = dynamic_cast<const message::TextReasoningContent *>(c.get())) {
      flush();
      // Only encrypted reasoning can be handed back to the server; reasoning that has readable
      // text alone is dropped.
      if (r->ProtectedData.empty()) continue;
      std::string id;
      // The item id comes from the raw item of a whole response, or from the "reasoningItemId"
      // property that streamed reasoning carries instead. With neither, it stays empty.
      if (const Value *item = rawItem(raw); item && item->get_string("type") == "reasoning") {
        id = item->get_string("id");
      } else if (const auto &props = c->Header().AdditionalProperties) {
        if (auto it = props->find("reasoningItemId"); it != props->end() && it->second.is_string())
          id = it->second.as_string();
      }
      items.push_back(Value::object(
          {{"type", "reasoning"}, {"id", id}, {"summary", Value::array()}, {"encrypted_content", r->ProtectedData}}));
    } else if (auto *f = dynamic_cast<const message::FunctionCallContent *>(c.get())) {
      flush();
      // Function calls are not among the replayed types, so they are always rebuilt here from the
      // content's fields.
      items.push_back(Value::object(
          {{"type", "function_call"}, {"call_id", f->CallID}, {"name", f->Name}, {"arguments", f->Arguments}}));
    } else if (auto *a = dynamic_cast<const message::ToolApprovalRequestContent *>(c.get())) {
      auto *call = dynamic_cast<const message::MCPServerToolCallContent *>(a->ToolCall.get());
      // An approval for a tool that is not an MCP call has no item in this protocol. It is skipped
      // before the flush, so the text around it stays one message.
      if (!call) continue;
      flush();
      items.push_back(Value::object({{"type", "mcp_approval_request"},
                                     {"id", a->RequestID},
                                     {"arguments", call->Arguments},
                                     {"name", call->Name},
                                     {"server_label", call->ServerName}}));
    } else if (auto *call = dynamic_cast<const message::MCPServerToolCallContent *>(c.get())) {
      mcpCalls[call->CallID] = std::static_pointer_cast<const message::MCPServerToolCallContent>(c);
    } else if (auto *res = dynamic_cast<const message::MCPServerToolResultContent *>(c.get())) {
      // A result without an earlier call in the same message is skipped, for lack of a name,
      // arguments and server label. The entry is erased once used, so a second result with the
      // same id is skipped too.
      auto it = mcpCalls.find(res->CallID);
      if (it == mcpCalls.end()) continue;
      auto mcp = it->second;
      mcpCalls.erase(it);
      flush();
      Value item = Value::object({{"type", "mcp_call"},
                                  {"id", mcp->CallID},
                                  {"arguments", mcp->Arguments},
                                  {"name", mcp->Name},
                                  {"server_label", mcp->ServerName}});
      const message::ErrorContent *err = nullptr;
      std::string output;
      // The texts are joined into one output, while the first error wins. An item gets either
      // "error" or "output", so any text is left out when there is an error.
      for (const auto &o : res->Outputs) {
        if (auto *e = dynamic_cast<const message::ErrorContent *>(o.get()); e && !err) err = e;
        if (auto *t = dynamic_cast<const message::TextContent *>(o.get())) output += t->Text;
      }
      if (err)
        item.set("error", Value::object({{"type", "mcp_tool_execution_error"}, {"content", err->Message}}));
      else
        item.set("output", output);
      items.push_back(std::move(item));
    }
  }
  // Sends the text after the last item; without it a message that ends in text would lose its
  // ending.
  flush();
  return items;
}

}  // namespace

// Decides which output items may go back as input unchanged. Messages, reasoning and function
// calls are not listed and give nullopt, so assistantItems builds them from the contents, where
// edits made since are respected.
std::optional<Value> responsesRawInputItem(const std::any &raw) {
  const Value *item = rawItem(raw);
  if (!item) return std::nullopt;
  const std::string type = item->get_string("type");
  // An image call is reduced to these fields; others of the output item, such as "output_format",
  // are not sent back.
  if (type == "image_generation_call") {
    Value out = Value::object({{"type", type}});
    for (const char *k : {"id", "result", "status"})
      if (const Value *v = item->find(k)) out.set(k, *v);
    return out;
  }
  for (const char *t : {"web_search_call", "file_search_call", "code_interpreter_call", "mcp_approval_request",
                        "mcp_approval_response", "function_call_output", "mcp_call"})
    if (type == t) return *item;
  return std::nullopt;
}

// The reverse of textWithAnnotations. A citation may become several entries or none, as the
// protocol holds one span per entry while a framework citation holds a list of them.
Value annotationsToOutputText(const message::Annotations &annotations) {
  Value out = Value::array();
  for (const auto &a : annotations) {
    auto *c = dynamic_cast<const message::CitationAnnotation *>(a.get());
    if (!c) continue;
    // Only text regions with both ends known are kept, since an entry needs a start and an end.
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const auto &r : c->AnnotatedRegions)
      if (auto *s = dynamic_cast<const message::TextSpanAnnotatedRegion *>(r.get()); s && s->StartIndex && s->EndIndex)
        spans.emplace_back(*s->StartIndex, *s->EndIndex);
    std::string container;
    if (c->AdditionalProperties)
      if (auto it = c->AdditionalProperties->find("ContainerId");
          it != c->AdditionalProperties->end() && it->second.is_string())
        container = it->second.as_string();
    // The most specific form is tried first: file inside a container, then address, then plain
    // file. The first two give one entry per span, so an address with spans (0,5) and (9,12)
    // yields two "url_citation" entries, and one without spans yields none.
    if (!container.empty() && !c->FileID.empty()) {
      for (auto [b, e] : spans)
        out.push_back(Value::object({{"type", "container_file_citation"},
                                     {"container_id", container},
                                     {"file_id", c->FileID},
                                     {"filename", c->Title},
                                     {"start_index", b},
                                     {"end_index", e}}));
    } else if (!c->URL.empty()) {
      for (auto [b, e] : spans)
        out.push_back(Value::object(
            {{"type", "url_citation"}, {"url", c->URL}, {"title", c->Title}, {"start_index", b}, {"end_index", e}}));
    } else if (!c->FileID.empty()) {
      // A file name tells the two file forms apart: textWithAnnotations sets a title for
      // "file_citation" but none for "file_path". Neither needs a span.
      if (!c->Title.empty())
        out.push_back(Value::object(
            {{"type", "file_citation"}, {"file_id", c->FileID}, {"filename", c->Title}, {"index", int64_t{0}}}));
      else
        out.push_back(Value::object({{"type", "file_path"}, {"file_id", c->FileID}, {"index", int64_t{0}}}));
    }
  }
  return out;
}

// Takes the list by value and hands it back extended, so callers move it through one message after
// another. A null message changes nothing; a role outside the handled ones, the empty one
// included, is an error.
Result<std::vector<Value>> responsesBuildMessageParam(const message::MessagePtr &m, std::vector<Value> items) {
  if (!m) return items;
  const std::string &role = m->Role;
  if (role == "user") {
    std::vector<Value> parts;
    for (const auto &c : m->Contents) {
      if (auto *ar = dynamic_cast<const message::ToolApprovalResponseContent *>(c.get())) {
        if (!dynamic_cast<const message::MCPServerToolCallContent *>(ar->ToolCall.get())) continue;
        // An approval response is an item of its own, so the parts gathered so far are closed off
        // first. Text A, approval, text B gives message A, the approval, message B. The exchange
        // leaves parts empty for what follows.
        if (!parts.empty()) items.push_back(inputMessage("user", std::exchange(parts, {})));
        Value item = Value::object(
            {{"type", "mcp_approval_response"}, {"approval_request_id", ar->RequestID}, {"approve", ar->Approved}});
        if (!ar->Reason.empty()) item.set("reason", ar->Reason);
        items.push_back(std::move(item));
        continue;
      }
      if (auto p = userPart(c)) parts.push_back(std::move(*p));
    }
    // A message with no usable part is left out altogether rather than sent with empty content.
    if (!parts.empty()) items.push_back(inputMessage("user", std::move(parts)));
    return items;
  }
  if (role == "system" || role == "developer") {
    std::vector<Value> parts;
    // Only text is kept for these roles; the role itself is passed on as given, so "developer"
    // does not turn into "system".
    for (const auto &c : m->Contents)
      if (auto *t = dynamic_cast<const message::TextContent *>(c.get()))
        parts.push_back(Value::object({{"type", "input_text"}, {"text", t->Text}}));
    if (!parts.empty()) items.push_back(inputMessage(role, std::move(parts)));
    return items;
  }
  if (role == "assistant") return assistantItems(*m, std::move(items));
  if (role == "tool") {
    // One output item for each function result, matched to its call by "call_id". Other contents
    // in a tool message are skipped.
    for (const auto &c : m->Contents) {
      auto *r = dynamic_cast<const message::FunctionResultContent *>(c.get());
      if (!r) continue;
      Value item = Value::object({{"type", "function_call_output"}});
      if (!r->CallID.empty()) item.set("call_id", r->CallID);
      item.set("output", functionOutput(*r));
      items.push_back(std::move(item));
    }
    return items;
  }
  return corvanta::fail(corvanta::sprintf("openaiprovider: unsupported message role %q", role));
}

}  // namespace agent::openaiprovider::detail
