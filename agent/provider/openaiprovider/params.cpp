// The request of one chat-completions call: the base record of the run option, then the
// model, the response format, the tool choice, the tools, the joined instructions and the
// conversation, in that order. Pure mapping: nothing is sent here.
#include <algorithm>

#include "agent/internal/jsonx/jsonx.h"
#include "agent/message/datauri.h"
#include "agent/provider/openaiprovider/openaiprovider.h"
#include "agent/provider/openaiprovider/params_internal.h"
#include "agent/provider/openaiprovider/strict_schema.h"
#include "agent/tool/hostedtool/hostedtool.h"
#include "base/ascii.h"
#include "base/gofmt.h"

namespace agent::openaiprovider {

using corvanta::Error;
using corvanta::Result;
using corvanta::json::Value;

namespace detail {

// Reduces an author name to what the request's "name" field is given: ASCII letters, digits and
// underscores, at most 64 of them. Other bytes are dropped rather than replaced, so "Dr. Jane-Doe
// 2" becomes "DrJaneDoe2". An empty result tells setName to leave the field out.
std::string sanitizeAuthorName(std::string_view name) {
  bool blank = std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  if (blank) return {};
  std::string out;
  for (char c : name) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!keep) continue;
    out += c;
    // The test follows the append, so the result stops at exactly 64 characters, counted after the
    // filtering and not in the input.
    if (out.size() == 64) break;
  }
  return out;
}

std::string toolResultText(const message::FunctionResultContent& r) {
  // An error takes precedence: when both Error and Result are set, the result is not sent.
  if (r.Error) return r.Error->message();
  if (!r.Result) return {};
  // A string goes out as it is, because dump() would put JSON quotes and escapes around it.
  if (r.Result->is_string()) return r.Result->as_string();
  return r.Result->dump();
}

std::string imageDetail(const std::optional<message::Properties>& props) {
  if (!props) return {};
  auto it = props->find("detail");
  if (it == props->end() || !it->second.is_string()) return {};
  return it->second.as_string();
}

std::optional<std::string> dataURIPayload(const std::string& uri) {
  // The scheme is compared without regard to case, but the cut below is made on the original
  // string, since base64 text is case-sensitive. "DATA:application/pdf;base64,JVBE" gives "JVBE".
  if (!corvanta::ascii::to_lower(uri).starts_with("data:")) return std::nullopt;
  size_t comma = uri.find(',');
  if (comma == std::string::npos) return std::nullopt;
  return uri.substr(comma + 1);
}

// Keeps a given name and otherwise makes a fresh one, so two unnamed files in one request do not
// share a name. The form is "file_", the UUID without its dashes, and ".pdf" for PDF data only.
std::string requiredOpenAIFileName(const std::string& name, const std::string& mediaType) {
  if (!name.empty()) return name;
  std::string uuid = NewUUID();
  std::erase(uuid, '-');
  // Parameters after ";" and surrounding blanks are removed before the comparison, so "
  // Application/PDF ; x=1" still gets the ".pdf" ending. Without a ";" find returns npos and
  // substr keeps the whole string.
  std::string mt = mediaType.substr(0, mediaType.find(';'));
  auto b = mt.find_first_not_of(" \t\r\n"), e = mt.find_last_not_of(" \t\r\n");
  mt = b == std::string::npos ? std::string() : mt.substr(b, e - b + 1);
  return "file_" + uuid + (corvanta::ascii::equal_fold(mt, "application/pdf") ? ".pdf" : "");
}

// Chooses the part's shape from the top-level media type. Audio carries the bare base64 plus a
// format name, while images and files carry a data URI rebuilt from mediaType and data. Whatever
// is neither audio nor image goes out as a file, so this function has a part for each input and
// reports no failure.
Value dataContentPart(const std::string& name, const std::string& data, const std::string& mediaType,
                      const std::optional<message::Properties>& props) {
  const std::string top = message::TopLevelMediaType(mediaType);
  if (top == "audio")
    return Value::object(
        {{"type", "input_audio"},
         {"input_audio", Value::object({{"data", data}, {"format", mediaType == "audio/wav" ? "wav" : "mp3"}})}});
  const std::string uri = corvanta::sprintf("data:%s;base64,%s", mediaType, data);
  if (top == "image") {
    Value img = Value::object({{"url", uri}});
    // "detail" is written only when a value was supplied; an empty one would put a meaningless
    // member in the request.
    if (std::string d = imageDetail(props); !d.empty()) img.set("detail", d);
    return Value::object({{"type", "image_url"}, {"image_url", img}});
  }
  return Value::object(
      {{"type", "file"},
       {"file", Value::object({{"file_data", uri}, {"filename", requiredOpenAIFileName(name, mediaType)}})}});
}

// The two layers mean different things: a failed Result is a schema of the wrong kind, while a
// successful Result with an empty optional is a tool that declares no schema. Callers have to test
// both before reading the value.
Result<std::optional<Value>> schemaToMap(const Value& schema) {
  if (schema.is_null()) return std::optional<Value>();
  if (schema.is_object()) return std::optional<Value>(schema);
  return corvanta::fail(agent::internal::jsonx::TypeError(schema, "an object"));
}

// The name a generic JSON value's type has in the error texts the protocol's clients give.
std::string goTypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::Object:
      return "map[string]interface {}";
    case Value::Type::Array:
      return "[]interface {}";
    case Value::Type::String:
      return "string";
    case Value::Type::Number:
      return "float64";
    case Value::Type::Bool:
      return "bool";
    case Value::Type::Null:
      return "<nil>";
  }
  return "interface {}";
}

namespace {

Value textPart(const std::string& text) { return Value::object({{"type", "text"}, {"text", text}}); }

// "content" of a message made of parts: the text alone for a single text part.
Value contentOf(const std::vector<Value>& parts) {
  // The size test comes first and guards parts[0]. A single image or file fails the type test and
  // stays an array, because only text has a plain string form.
  if (parts.size() == 1 && parts[0].get_string("type") == "text") return parts[0].get_string("text");
  return Value(Value::Array(parts));
}

void setName(Value& msg, const std::string& author) {
  if (std::string n = sanitizeAuthorName(author); !n.empty()) msg.set("name", n);
}

// Maps one content of a user message, or answers nullopt for content that has no form in this
// request; buildMessageParam then skips it without an error.
std::optional<Value> userPart(const message::ContentPtr& c) {
  if (auto* t = dynamic_cast<const message::TextContent*>(c.get())) return textPart(t->Text);
  if (auto* u = dynamic_cast<const message::URIContent*>(c.get())) {
    // An image address is passed on unchanged, whether it points to the web or is itself a data
    // URI. It therefore never reaches the rebuilding in dataContentPart.
    if (u->TopLevelMediaType() == "image") {
      Value img = Value::object({{"url", u->URI}});
      if (std::string d = imageDetail(u->Header().AdditionalProperties); !d.empty()) img.set("detail", d);
      return Value::object({{"type", "image_url"}, {"image_url", img}});
    }
    // Other addresses are usable only when they hold the data themselves. The new part takes its
    // type from u->MediaType, not from the text of the URI, and the empty name makes a file part
    // get a generated one. A web address of a PDF ends at the nullopt below.
    if (auto payload = dataURIPayload(u->URI))
      return dataContentPart("", *payload, u->MediaType, u->Header().AdditionalProperties);
    return std::nullopt;
  }
  if (auto* d = dynamic_cast<const message::DataContent*>(c.get()))
    return dataContentPart(d->Name, d->Data, d->MediaType, d->Header().AdditionalProperties);
  if (auto* f = dynamic_cast<const message::HostedFileContent*>(c.get()))
    return Value::object({{"type", "file"}, {"file", Value::object({{"file_id", f->FileID}})}});
  return std::nullopt;
}

}  // namespace

// Turns one framework message into zero or more protocol messages. A null message, or one whose
// contents all lack a mapping, gives an empty vector, which is success; only an unknown role is an
// error. The caller appends the results in order, so an empty vector just closes the gap.
Result<std::vector<Value>> buildMessageParam(const message::MessagePtr& m) {
  std::vector<Value> out;
  if (!m) return out;
  const std::string& role = m->Role;
  if (role == "tool") {
    // Each result becomes a message of its own, tied to its call by tool_call_id, so one message
    // with results "a" and "b" yields two. Other contents are ignored.
    for (const auto& c : m->Contents)
      if (auto* r = dynamic_cast<const message::FunctionResultContent*>(c.get()))
        out.push_back(Value::object({{"role", "tool"}, {"tool_call_id", r->CallID}, {"content", toolResultText(*r)}}));
    return out;
  }
  if (role == "user") {
    std::vector<Value> parts;
    for (const auto& c : m->Contents)
      if (auto p = userPart(c)) parts.push_back(std::move(*p));
    if (parts.empty()) return out;
    Value msg = Value::object({{"role", "user"}, {"content", contentOf(parts)}});
    setName(msg, m->AuthorName);
    out.push_back(std::move(msg));
    return out;
  }
  // Both roles keep their own name in the output, and only text contents are taken over.
  if (role == "system" || role == "developer") {
    std::vector<Value> parts;
    for (const auto& c : m->Contents)
      if (auto* t = dynamic_cast<const message::TextContent*>(c.get())) parts.push_back(textPart(t->Text));
    if (parts.empty()) return out;
    Value msg = Value::object({{"role", role}, {"content", contentOf(parts)}});
    setName(msg, m->AuthorName);
    out.push_back(std::move(msg));
    return out;
  }
  if (role == "assistant") {
    std::vector<Value> parts;
    Value calls = Value::array();
    std::string refusal;
    for (const auto& c : m->Contents) {
      if (auto* t = dynamic_cast<const message::TextContent*>(c.get())) {
        parts.push_back(textPart(t->Text));
      } else if (auto* f = dynamic_cast<const message::FunctionCallContent*>(c.get())) {
        calls.push_back(Value::object({{"id", f->CallID},
                                       {"type", "function"},
                                       {"function", Value::object({{"name", f->Name}, {"arguments", f->Arguments}})}}));
      } else if (auto* e = dynamic_cast<const message::ErrorContent*>(c.get())) {
        // A refusal has its own field beside the content, and a later refusal in the same message
        // overwrites an earlier one. Errors with another code are sent as ordinary text.
        if (e->ErrorCode == "Refusal")
          refusal = e->Message;
        else
          parts.push_back(textPart(e->Message));
      }
    }
    // A refusal with an empty message counts as nothing here, so a message holding only that is
    // dropped.
    if (parts.empty() && calls.size() == 0 && refusal.empty()) return out;
    Value msg = Value::object({{"role", "assistant"}});
    // The parts are all text in this branch, so the count alone decides between string and array.
    // With no parts "content" stays absent, as in a message of tool calls only.
    if (parts.size() == 1)
      msg.set("content", parts[0].get_string("text"));
    else if (!parts.empty())
      msg.set("content", Value(Value::Array(parts)));
    if (calls.size() > 0) msg.set("tool_calls", calls);
    if (!refusal.empty()) msg.set("refusal", refusal);
    setName(msg, m->AuthorName);
    out.push_back(std::move(msg));
    return out;
  }
  return corvanta::fail(corvanta::sprintf("openaiprovider: unsupported message role %q", role));
}

}  // namespace detail

// Lays the run options over a copy of the base record. The model argument only fills a gap, the
// response format and a recognised tool mode replace the base's values, and tools and messages are
// appended to the base's. The first failure ends the call with an error and no request.
Result<ChatRequest> buildCompletionParams(const std::string& model, const Messages& messages, const Options& opts) {
  auto [base, hasBase] = GetOption<ChatRequest>(opts, ChatCompletionNewParams);
  ChatRequest req = hasBase ? base : ChatRequest{};
  if (!req.fields.is_object()) req.fields = Value::object();
  if (req.model().empty()) req.fields.set("model", model);

  // A kind other than "json" changes nothing, so a response_format already in the base record
  // stays.
  if (auto [rf, ok] = GetOption<format::ResponseFormat>(opts, WithResponseFormat); ok && rf.Kind == "json") {
    if (!rf.Schema.is_null()) {
      Value schema = rf.Schema;
      // Only strict mode rewrites the schema, and only there can the conversion fail. Otherwise
      // the schema is sent as given and "strict" is left out.
      if (rf.Strict) {
        auto strict = strictSchemaToMap(rf.Schema);
        if (!strict)
          return corvanta::fail(
              Error::wrap(corvanta::sprintf("failed to convert response format schema (type %s) to JSON format: %s",
                                            detail::goTypeName(rf.Schema), strict.error().message()),
                          {strict.error()}));
        schema = std::move(*strict);
      }
      Value js = Value::object({{"name", rf.Name}, {"schema", schema}});
      if (!rf.Description.empty()) js.set("description", rf.Description);
      if (rf.Strict) js.set("strict", true);
      req.fields.set("response_format", Value::object({{"type", "json_schema"}, {"json_schema", js}}));
    } else {
      req.fields.set("response_format", Value::object({{"type", "json_object"}}));
    }
  }

  if (auto [mode, ok] = GetOption<tool::ToolMode>(opts, WithToolMode); ok) {
    // An empty mode is sent as "auto". A value that matches neither branch is ignored and leaves
    // the base's tool_choice standing.
    const std::string& v = mode.value;
    if (v.empty() || v == "auto" || v == "none" || v == "required") {
      req.fields.set("tool_choice", v.empty() ? std::string("auto") : v);
    } else if (v.starts_with("required:")) {
      // "required:" with no tool name after it falls back to plain "required", which demands a
      // tool call without saying which.
      auto [name, named] = mode.RequiredTool();
      if (named)
        req.fields.set("tool_choice",
                       Value::object({{"type", "function"}, {"function", Value::object({{"name", name}})}}));
      else
        req.fields.set("tool_choice", "required");
    }
  }

  // The callback can answer only with a bool, so a schema failure is carried out of it in toolErr
  // and checked once the walk is over.
  std::optional<Error> toolErr;
  AllOptions<tool::ToolPtr>(opts, WithTool, [&](const tool::ToolPtr& t) {
    if (auto* ws = dynamic_cast<const tool::hostedtool::WebSearch*>(t.get())) {
      if (!ws->AdditionalProperties) return true;
      const auto& props = *ws->AdditionalProperties;
      // Only the members the tool's properties ask for are set: a tool without any leaves
      // the request as it was (no empty "web_search_options").
      auto options = [&req]() -> Value& {
        Value& wso = req.fields["web_search_options"];
        if (!wso.is_object()) wso = Value::object();
        return wso;
      };
      if (auto it = props.find("user_location"); it != props.end() && it->second.is_object()) {
        // One member that is not text discards the whole location: {"city":"x","zip":1} sets no
        // user_location at all.
        bool allText = true;
        for (const auto& m : it->second.as_object()) allText = allText && m.value.is_string();
        if (allText) {
          Value approx = Value::object();
          for (const char* k : {"city", "region", "country", "timezone"})
            if (std::string s = it->second.get_string(k); !s.empty()) approx.set(k, s);
          options().set("user_location", Value::object({{"type", "approximate"}, {"approximate", approx}}));
        }
      }
      if (auto it = props.find("search_context_size");
          it != props.end() && it->second.is_string() && !it->second.as_string().empty())
        options().set("search_context_size", it->second.as_string());
      return true;
    }
    auto* st = dynamic_cast<const tool::SchemaTool*>(t.get());
    // A tool that is neither a web search nor a SchemaTool is skipped without an error.
    if (!st) return true;
    Value fn = Value::object({{"name", t->Name()}, {"description", t->Description()}});
    auto params = detail::schemaToMap(st->Schema());
    if (!params) {
      toolErr = Error::wrap("failed to convert function tool schema to JSON format: " + params.error().message(),
                            {params.error()});
      return false;
    }
    // A tool without a schema is still listed, only without "parameters".
    if (*params) fn.set("parameters", **params);
    req.fields["tools"].push_back(Value::object({{"type", "function"}, {"function", fn}}));
    return true;
  });
  if (toolErr) return corvanta::fail(*toolErr);

  std::string instructions;
  bool hasInstructions = false;
  AllOptions<std::string>(opts, WithInstructions, [&](const std::string& text) {
    // The flag, not the text's emptiness, decides on the separator: "a" and "b" join to "a\nb",
    // and an empty first text still counts as one.
    if (hasInstructions) instructions += "\n";
    instructions += text;
    hasInstructions = true;
    return true;
  });
  Value& msgs = req.fields["messages"];
  // Messages of the base record are kept and stay in front, followed by the joined instructions
  // and then the conversation.
  if (!msgs.is_array()) msgs = Value::array();
  if (hasInstructions) msgs.push_back(Value::object({{"role", "system"}, {"content", instructions}}));
  for (const auto& m : messages) {
    auto built = detail::buildMessageParam(m);
    if (!built) return corvanta::fail(built.error());
    for (auto& v : *built) msgs.push_back(std::move(v));
  }
  return req;
}

}  // namespace agent::openaiprovider
