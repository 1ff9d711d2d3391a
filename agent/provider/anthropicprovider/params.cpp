// The request of one create-message call: the base record of the run option,
// then the model, "max_tokens", the joined instructions as a system block, the
// tools, the tool choice, the structured-output format and the conversation.
// Pure mapping: nothing is sent.
#include "agent/message/datauri.h"
#include "agent/provider/anthropicprovider/anthropicprovider.h"
#include "agent/tool/hostedtool/hostedtool.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/gofmt.h"

namespace agent::anthropicprovider {

using corvanta::Error;
using corvanta::Result;
using corvanta::json::Value;

namespace {

// Applied when the base record has no "max_tokens" or has it as 0, because the Messages API
// requires the member.
constexpr int64_t kDefaultMaxTokens = 4096;

// The protocol refuses empty text, so callers check for it before they build a block; nothing is
// checked here.
Value textBlock(const std::string& text) { return Value::object({{"type", "text"}, {"text", text}}); }

// Reduces a media type to its bare lower-case form so it can be compared with ==. "
// Application/PDF; version=1" becomes "application/pdf".
std::string trimLower(std::string_view s) {
  // Without a ";" find returns npos, and substr then keeps the whole string.
  s = s.substr(0, s.find(';'));
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return corvanta::ascii::to_lower(s);
}

bool isPDFMediaType(std::string_view mediaType) { return trimLower(mediaType) == "application/pdf"; }

// data must already be base64 text; it is placed in the block as it is.
Value base64Source(const std::string& mediaType, const std::string& data) {
  return Value::object({{"type", "base64"}, {"media_type", mediaType}, {"data", data}});
}

Value imageBlock(Value source) { return Value::object({{"type", "image"}, {"source", std::move(source)}}); }
Value documentBlock(Value source) { return Value::object({{"type", "document"}, {"source", std::move(source)}}); }

// The text a tool result is sent as.
std::string toolResultText(const message::FunctionResultContent& r) {
  // The error comes first and hides any result. A string is sent bare, without JSON quotes, and
  // other values as their JSON, so 3 becomes "3". An unset result reads "null", while an empty
  // string stays empty, a case the caller handles.
  if (r.Error) return "Error: " + r.Error->message();
  if (!r.Result) return "null";
  if (r.Result->is_string()) return r.Result->as_string();
  return r.Result->dump();
}

// Has three outcomes. An error fails the whole request, nullopt means the content has no
// counterpart and is left out, and a value is the block to send. A null content pointer fails each
// cast and so ends as nullopt.
Result<std::optional<Value>> blockOf(const message::ContentPtr& c) {
  using std::nullopt;
  if (auto* t = dynamic_cast<const message::TextContent*>(c.get())) {
    if (t->Text.empty()) return nullopt;
    return textBlock(t->Text);
  }
  if (auto* d = dynamic_cast<const message::DataContent*>(c.get())) {
    // Images keep the media type they came with. PDFs get the plain constant instead, since the
    // comparison also accepts parameters and other letter case.
    if (message::TopLevelMediaType(d->MediaType) == "image") return imageBlock(base64Source(d->MediaType, d->Data));
    if (isPDFMediaType(d->MediaType)) return documentBlock(base64Source("application/pdf", d->Data));
    return nullopt;
  }
  if (auto* u = dynamic_cast<const message::URIContent*>(c.get())) {
    // URI schemes ignore case, so "DATA:" has to be recognised too; otherwise the payload would be
    // sent as if it were a link.
    if (corvanta::ascii::to_lower(u->URI).starts_with("data:")) {
      auto decoded = message::DecodeDataURI(u->URI);
      if (!decoded)
        return corvanta::fail(
            corvanta::errorf("anthropicprovider: failed to decode data URI content: %w", decoded.error()));
      const std::string data = corvanta::base64_encode(decoded->bytes);
      // A type set on the content wins over the one written in the URI.
      const std::string mediaType = u->MediaType.empty() ? decoded->media_type : u->MediaType;
      if (corvanta::ascii::to_lower(mediaType).starts_with("image/")) return imageBlock(base64Source(mediaType, data));
      if (isPDFMediaType(mediaType)) return documentBlock(base64Source("application/pdf", data));
      return nullopt;
    }
    // A link is passed on without being fetched, so the declared media type alone decides between
    // image and document. A link with any other type is dropped, whatever its extension says.
    Value byURL = Value::object({{"type", "url"}, {"url", u->URI}});
    if (message::TopLevelMediaType(u->MediaType) == "image") return imageBlock(std::move(byURL));
    if (isPDFMediaType(u->MediaType)) return documentBlock(std::move(byURL));
    return nullopt;
  }
  if (auto* r = dynamic_cast<const message::TextReasoningContent*>(c.get())) {
    // Protected data is what the API accepts back as proof of its own reasoning. Plain reasoning
    // text has none and cannot be replayed, so it is left out.
    if (r->ProtectedData.empty()) return nullopt;
    if (!r->Text.empty())
      return Value::object({{"type", "thinking"}, {"thinking", r->Text}, {"signature", r->ProtectedData}});
    return Value::object({{"type", "redacted_thinking"}, {"data", r->ProtectedData}});
  }
  if (auto* f = dynamic_cast<const message::FunctionCallContent*>(c.get())) {
    // Starts as an empty object because "input" has to be present even when the call has no
    // arguments.
    Value input = Value::object();
    if (!f->Arguments.empty()) {
      auto parsed = corvanta::json::parse(f->Arguments);
      if (!parsed) return corvanta::fail(corvanta::errorf("failed to unmarshal tool arguments: %w", parsed.error()));
      // Valid JSON such as [1] gets this far, but the protocol wants an object for "input".
      if (!parsed->is_object())
        return corvanta::fail(
            Error("failed to unmarshal tool arguments: the "
                  "arguments are not a JSON object"));
      input = std::move(*parsed);
    }
    return Value::object({{"type", "tool_use"}, {"id", f->CallID}, {"name", f->Name}, {"input", input}});
  }
  if (auto* r = dynamic_cast<const message::FunctionResultContent*>(c.get())) {
    Value block =
        Value::object({{"type", "tool_result"}, {"tool_use_id", r->CallID}, {"is_error", r->Error.has_value()}});
    // The protocol refuses an empty text block, so an empty result goes without
    // "content".
    if (std::string text = toolResultText(*r); !text.empty()) block.set("content", Value::array({textBlock(text)}));
    return block;
  }
  // Fails instead of dropping the content: the file would otherwise vanish from the conversation
  // without the caller knowing.
  if (auto* h = dynamic_cast<const message::HostedFileContent*>(c.get()))
    return corvanta::fail(
        Error(corvanta::sprintf("anthropic: hosted file references (file id %q) are not supported by "
                                "the Messages API; use DataContent or "
                                "URIContent instead",
                                h->FileID)));
  return nullopt;
}

// Yields nullopt for anything that is not a number. A number that does not read as an integer is
// cut toward zero, so 2.9 becomes 2.
std::optional<Value> toInt64(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  if (auto i = v.as_int()) return Value(*i);
  return Value(static_cast<int64_t>(v.as_double()));
}

// Begins with the bare hosted tool and adds settings where they have the expected type. A setting
// of the wrong type is skipped without an error, so a misspelt option leaves the tool usable.
Value buildWebSearchTool(const std::optional<message::Properties>& props) {
  Value tool = Value::object({{"type", "web_search_20250305"}, {"name", "web_search"}});
  if (!props) return tool;
  if (auto it = props->find("max_uses"); it != props->end())
    if (auto n = toInt64(it->second)) tool.set("max_uses", *n);
  for (const char* key : {"allowed_domains", "blocked_domains"}) {
    auto it = props->find(key);
    if (it == props->end() || !it->second.is_array()) continue;
    // A list is taken whole or not at all: ["a.test", 5] adds nothing, not a shortened list.
    bool allText = true;
    for (const Value& v : it->second.as_array()) allText = allText && v.is_string();
    if (allText) tool.set(key, it->second);
  }
  if (auto it = props->find("user_location"); it != props->end() && it->second.is_object()) {
    // This looks at all members, including ones not copied below, so a single value that is not
    // text drops the entire location.
    bool allText = true;
    for (const auto& m : it->second.as_object()) allText = allText && m.value.is_string();
    Value loc = Value::object({{"type", "approximate"}});
    // Tracks whether a place was really given. An object holding nothing but "type" is not sent.
    bool any = false;
    for (const char* k : {"city", "region", "country", "timezone"})
      if (std::string s = it->second.get_string(k); allText && !s.empty()) loc.set(k, s), any = true;
    if (any) tool.set("user_location", loc);
  }
  return tool;
}

// Shapes a tool's schema for "input_schema", whose top level must be an object type. "type" is
// therefore forced, and a schema that is not an object at all becomes {"type":"object"}.
Value inputSchema(const Value& schema) {
  if (!schema.is_object()) return Value::object({{"type", "object"}});
  Value out = Value::object({{"type", "object"}});
  if (const Value* p = schema.find("properties")) out.set("properties", *p);
  // Entries that are not strings are filtered out, so ["q",7] becomes ["q"]. A "required" that is
  // not an array disappears, because the loop at the end skips the key as well.
  if (const Value* r = schema.find("required"); r && r->is_array()) {
    Value names = Value::array();
    for (const Value& v : r->as_array())
      if (v.is_string()) names.push_back(v);
    out.set("required", names);
  }
  for (const auto& m : schema.as_object())
    if (m.key != "type" && m.key != "properties" && m.key != "required") out.set(m.key, m.value);
  return out;
}

// Gives nullopt for a mode it does not know, and the caller then leaves the base record's choice
// untouched.
std::optional<Value> toolChoice(const tool::ToolMode& mode) {
  const std::string normal = mode.Mode().value;
  if (normal.empty() || normal == "auto") return Value::object({{"type", "auto"}});
  if (normal == "none") return Value::object({{"type", "none"}});
  if (normal == "required") {
    // "required:lookup" asks for that one tool. Plain "required", or one with nothing after the
    // colon, falls through to any tool.
    auto [name, named] = mode.RequiredTool();
    if (named && !name.empty()) return Value::object({{"type", "tool"}, {"name", name}});
    return Value::object({{"type", "any"}});
  }
  return std::nullopt;
}

}  // namespace

// Maps one message, stopping at the first content that fails. Roles other than assistant become
// "user", which is how tool results are meant to travel; an unknown role is not noticed here, so
// buildMessageParams checks it first. The content array may come back empty.
Result<Value> detail::buildMessageParam(const message::MessagePtr& m) {
  Value content = Value::array();
  for (const auto& c : m->Contents) {
    auto block = blockOf(c);
    if (!block) return corvanta::fail(block.error());
    // The outer layer tells success from failure, and this inner one tells a block from a content
    // that was left out.
    if (*block) content.push_back(std::move(**block));
  }
  return Value::object({{"role", m->Role == message::RoleAssistant ? "assistant" : "user"}, {"content", content}});
}

// Lays the run options over a copy of the base record. Its model, token limit, system text and
// messages are kept or extended, while tools, tool choice and format are replaced when an option
// supplies them. The "system" list grows until the last message has been read, so it is written at
// the end.
Result<Value> buildMessageParams(const std::string& model, const agent::Messages& messages, const Options& opts) {
  auto [base, hasBase] = GetOption<Value>(opts, MessageNewParams);
  Value req = hasBase && base.is_object() ? base : Value::object();
  if (req.get_string("model").empty()) req.set("model", model);
  // A limit of 0 counts as unset and is replaced by the default.
  if (const Value* mt = req.find("max_tokens"); !mt || mt->as_double() == 0) req.set("max_tokens", kDefaultMaxTokens);

  Value system = Value::array();
  // The base record may give its system prompt as a list of blocks or as plain text. Both end up
  // as blocks at the front, ahead of the instructions.
  if (const Value* own = req.find("system"); own && own->is_array())
    system = *own;
  else if (own && !own->as_string().empty())
    system.push_back(textBlock(own->as_string()));
  // All instruction options share one block, separated by newlines. Empty ones are skipped so they
  // leave no blank lines.
  std::string instructions;
  AllOptions<std::string>(opts, WithInstructions, [&](const std::string& text) {
    if (text.empty()) return true;
    if (!instructions.empty()) instructions += "\n";
    instructions += text;
    return true;
  });
  if (!instructions.empty()) system.push_back(textBlock(instructions));

  Value tools = Value::array();
  // Hosted tools are sent by their fixed type and name, and tools with a schema are described in
  // full. A tool that fits none of the three branches is left out of the request.
  AllOptions<tool::ToolPtr>(opts, WithTool, [&](const tool::ToolPtr& t) {
    if (auto* ws = dynamic_cast<const tool::hostedtool::WebSearch*>(t.get())) {
      tools.push_back(buildWebSearchTool(ws->AdditionalProperties));
    } else if (dynamic_cast<const tool::hostedtool::CodeInterpreter*>(t.get())) {
      tools.push_back(Value::object({{"type", "code_execution_20250825"}, {"name", "code_execution"}}));
    } else if (auto* st = dynamic_cast<const tool::SchemaTool*>(t.get())) {
      tools.push_back(Value::object(
          {{"name", t->Name()}, {"description", t->Description()}, {"input_schema", inputSchema(st->Schema())}}));
    }
    return true;
  });
  // Replaces the base record's tools outright when at least one tool was mapped; otherwise that
  // list stays.
  if (tools.size() > 0) req.set("tools", tools);

  if (auto [mode, ok] = GetOption<tool::ToolMode>(opts, WithToolMode); ok)
    if (auto choice = toolChoice(mode)) req.set("tool_choice", *choice);

  if (auto [rf, ok] = GetOption<format::ResponseFormat>(opts, WithResponseFormat); ok && rf.Kind == "json") {
    if (rf.Schema.is_null()) {
      // No schema clears the format; an "output_config" left with nothing in it is not sent.
      if (Value* config = req.find("output_config"); config && config->is_object()) {
        config->erase("format");
        if (config->size() == 0) req.erase("output_config");
      }
    } else if (!rf.Schema.is_object()) {
      return corvanta::fail(Error("failed to unmarshal structured output schema: the schema is not a JSON object"));
    } else {
      // The index creates the member if it is missing, and a value that is not an object is
      // replaced. An existing object is kept, so settings such as "effort" survive beside the new
      // format.
      Value& config = req["output_config"];
      if (!config.is_object()) config = Value::object();
      config.set("format", Value::object({{"type", "json_schema"},
                                          {"schema", corvanta::modelapi::TransformStructuredOutputSchema(rf.Schema)}}));
    }
  }

  // Messages already in the base record come first, and the conversation is appended to them.
  Value msgs = req.find("messages") && req.find("messages")->is_array() ? *req.find("messages") : Value::array();
  for (const auto& m : messages) {
    if (!m) continue;
    // System messages have no place in the API's conversation list, so their texts move to
    // "system" wherever they stood. Contents of other kinds in them are dropped.
    if (m->Role == "system") {
      for (const auto& c : m->Contents)
        if (auto* t = dynamic_cast<const message::TextContent*>(c.get()); t && !t->Text.empty())
          system.push_back(textBlock(t->Text));
      continue;
    }
    if (m->Role != "user" && m->Role != "assistant" && m->Role != "tool")
      return corvanta::fail(Error(corvanta::sprintf("anthropicprovider: unsupported message role %q", m->Role)));
    auto param = detail::buildMessageParam(m);
    if (!param) return corvanta::fail(param.error());
    // A message whose contents all map to nothing would be refused by the
    // protocol.
    if (param->find("content")->size() == 0) continue;
    msgs.push_back(std::move(*param));
  }
  // Has to come after the loop, which may still add blocks. An empty list is not written.
  if (system.size() > 0) req.set("system", system);
  req.set("messages", msgs);
  return req;
}

}  // namespace agent::anthropicprovider
