// The request of one generate-content call: the base configuration of the run
// option, the joined instructions and system texts as the system instruction,
// the tools (function declarations last), the response format, the tool mode,
// and the conversation with consecutive tool results merged into one user
// content. Pure mapping: nothing is sent.
#include "agent/message/datauri.h"
#include "agent/provider/geminiprovider/geminiprovider.h"
#include "agent/tool/hostedtool/hostedtool.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/gofmt.h"

namespace agent::geminiprovider {

using corvanta::Error;
using corvanta::Result;
using corvanta::json::Value;

namespace {

// A function response has to be an object, so other values are wrapped: a string goes under
// "output" as it is, a number or a list as its JSON text, for example 7 as "7". An error takes
// precedence over a result. A null return means there is nothing to report, and the caller then
// leaves "response" out.
Result<Value> toFunctionResponseMap(const message::FunctionResultContent& r) {
  if (r.Error) return Value::object({{"error", r.Error->message()}});
  if (!r.Result || r.Result->is_null()) return Value();
  if (r.Result->is_string()) return Value::object({{"output", r.Result->as_string()}});
  if (r.Result->is_object()) return *r.Result;
  return Value::object({{"output", r.Result->dump()}});
}

// The signature the service attached to a function call's or a text's part, in standard base64.
std::string thoughtSignatureOf(const message::Content& f) {
  // Missing properties, a missing entry and a value that is not a string count alike as no
  // signature, reported as an empty string.
  const auto& props = f.Header().AdditionalProperties;
  if (!props) return {};
  auto it = props->find(std::string(kThoughtSignature));
  return it != props->end() && it->second.is_string() ? it->second.as_string() : std::string();
}

// Puts a signature (standard base64) on the part as "thoughtSignature"; `what` names the
// content in the error of a signature that is no base64.
corvanta::Result<void> setThoughtSignature(Value& part, const std::string& sig, std::string_view what) {
  // Decoding first catches a malformed signature before the request is sent, and the part stays
  // untouched on failure.
  auto bytes = corvanta::base64_decode(sig);
  if (!bytes) return corvanta::fail(corvanta::errorf("geminiprovider: failed to decode %s: %w", what, bytes.error()));
  part.set("thoughtSignature", corvanta::base64_encode(*bytes));
  return {};
}

void appendSystemInstruction(Value& config, const std::string& text) {
  // The check comes before config is indexed, because indexing creates the key and would leave an
  // empty system instruction in the request.
  if (text.empty()) return;
  Value& si = config["systemInstruction"];
  // A system instruction from the base configuration is kept and extended; a value that is not an
  // object is replaced.
  if (!si.is_object()) si = Value::object({{"role", "user"}});
  si["parts"].push_back(Value::object({{"text", text}}));
}

// Turns the mode into the service's function calling setting. "required:lookup" gives ANY
// restricted to "lookup", while "required:" without a name gives plain ANY. An unrecognised mode
// gives an empty object.
Value functionCallingConfig(const tool::ToolMode& mode) {
  const std::string& v = mode.value;
  if (v.empty() || v == "auto") return Value::object({{"mode", "AUTO"}});
  if (v == "none") return Value::object({{"mode", "NONE"}});
  if (v == "required") return Value::object({{"mode", "ANY"}});
  if (v.starts_with("required:")) {
    auto [name, named] = mode.RequiredTool();
    if (named && !name.empty()) return Value::object({{"mode", "ANY"}, {"allowedFunctionNames", Value::array({name})}});
    return Value::object({{"mode", "ANY"}});
  }
  return Value::object();
}

}  // namespace

// Maps the contents of one message to request parts, keeping their order. The casts decide the
// kind of part, and a content of a type not listed is skipped. The first content that cannot be
// encoded fails the whole message. The names map supplies the function name for results, which
// carry only a call ID.
Result<Value> detail::buildRequestParts(const message::MessagePtr& m, const CallNames& names) {
  Value parts = Value::array();
  for (const auto& c : m->Contents) {
    if (auto* t = dynamic_cast<const message::TextContent*>(c.get())) {
      // A signed text goes back with its signature on the same part, even when empty.
      std::string sig = thoughtSignatureOf(*t);
      if (t->Text.empty() && sig.empty()) continue;
      Value part = Value::object({{"text", t->Text}});
      if (!sig.empty()) {
        if (auto r = setThoughtSignature(part, sig, "text thought signature"); !r) return corvanta::fail(r.error());
      }
      parts.push_back(std::move(part));
    } else if (auto* r = dynamic_cast<const message::TextReasoningContent*>(c.get())) {
      // Unlike plain text, reasoning is sent even when both its text and its signature are empty.
      Value part = Value::object({{"thought", true}, {"text", r->Text}});
      if (!r->ProtectedData.empty()) {
        if (auto s = setThoughtSignature(part, r->ProtectedData, "reasoning protected data"); !s)
          return corvanta::fail(s.error());
      }
      parts.push_back(std::move(part));
    } else if (auto* d = dynamic_cast<const message::DataContent*>(c.get())) {
      // The data is already base64; decoding it and encoding it again rejects malformed input
      // here.
      auto bytes = corvanta::base64_decode(d->Data);
      if (!bytes)
        return corvanta::fail(corvanta::errorf("geminiprovider: failed to decode data content: %w", bytes.error()));
      parts.push_back(Value::object(
          {{"inlineData", Value::object({{"data", corvanta::base64_encode(*bytes)}, {"mimeType", d->MediaType}})}}));
    } else if (auto* u = dynamic_cast<const message::URIContent*>(c.get())) {
      // URI schemes are case-insensitive, so "DATA:" has to count too.
      if (corvanta::ascii::to_lower(u->URI).starts_with("data:")) {
        auto decoded = message::DecodeDataURI(u->URI);
        if (!decoded)
          return corvanta::fail(
              corvanta::errorf("geminiprovider: failed to decode data URI content: %w", decoded.error()));
        // A media type set on the content wins over the one written in the URI.
        parts.push_back(Value::object(
            {{"inlineData",
              Value::object({{"data", corvanta::base64_encode(decoded->bytes)},
                             {"mimeType", u->MediaType.empty() ? decoded->media_type : u->MediaType}})}}));
      } else {
        parts.push_back(
            Value::object({{"fileData", Value::object({{"fileUri", u->URI}, {"mimeType", u->MediaType}})}}));
      }
    } else if (auto* h = dynamic_cast<const message::HostedFileContent*>(c.get())) {
      parts.push_back(
          Value::object({{"fileData", Value::object({{"fileUri", h->FileID}, {"mimeType", h->MediaType}})}}));
    } else if (auto* f = dynamic_cast<const message::FunctionCallContent*>(c.get())) {
      Value call = Value::object({{"id", f->CallID}, {"name", f->Name}});
      // A call with empty argument text is sent without "args".
      if (!f->Arguments.empty()) {
        auto args = corvanta::json::parse(f->Arguments);
        if (!args)
          return corvanta::fail(
              corvanta::errorf("geminiprovider: failed to unmarshal function call arguments: %w", args.error()));
        // Text such as "[1]" parses as JSON but holds no named arguments, hence this second check.
        if (!args->is_object())
          return corvanta::fail(
              Error("geminiprovider: failed to unmarshal function call "
                    "arguments: not a JSON object"));
        call.set("args", *args);
      }
      Value part = Value::object({{"functionCall", call}});
      if (std::string sig = thoughtSignatureOf(*f); !sig.empty()) {
        if (auto r = setThoughtSignature(part, sig, "function call thought signature"); !r)
          return corvanta::fail(r.error());
      }
      parts.push_back(std::move(part));
    } else if (auto* r = dynamic_cast<const message::FunctionResultContent*>(c.get())) {
      // buildParams recorded the name from the matching call. An empty or unknown ID is an error,
      // because the response part could not name its function.
      auto it = names.find(r->CallID);
      if (r->CallID.empty() || it == names.end() || it->second.empty())
        return corvanta::fail(
            Error(corvanta::sprintf("geminiprovider: missing function name for result with call ID %q", r->CallID)));
      auto response = toFunctionResponseMap(*r);
      if (!response) return corvanta::fail(response.error());
      Value fr = Value::object({{"id", r->CallID}, {"name", it->second}});
      if (!response->is_null()) fr.set("response", *response);
      parts.push_back(Value::object({{"functionResponse", fr}}));
    }
  }
  return parts;
}

// Builds the configuration first and the conversation second, though system messages met in the
// second step still extend the configuration. Options are laid over the base, and an error in one
// message discards the whole result.
Result<Params> buildParams(const agent::Messages& messages, const Options& opts) {
  Params p;
  auto [base, hasBase] = GetOption<Value>(opts, GenerateContentConfig);
  // Later edits go to this copy and not to the caller's value. A base that is not an object is
  // ignored.
  if (hasBase && base.is_object()) p.config = base;
  Value& config = p.config;

  std::string instructions;
  // Tells whether a text came before, even an empty one: "" followed by "x" gives a newline and
  // then "x".
  bool any = false;
  AllOptions<std::string>(opts, WithInstructions, [&](const std::string& text) {
    if (any) instructions += "\n";
    instructions += text;
    any = true;
    return true;
  });
  // Added before the messages are read, so that instructions precede the text of system messages.
  appendSystemInstruction(config, instructions);

  // Starts from the tools of the base configuration, so options add to them rather than replace
  // them.
  Value tools = config.find("tools") && config.find("tools")->is_array() ? *config.find("tools") : Value::array();
  Value declarations = Value::array();
  AllOptions<tool::ToolPtr>(opts, WithTool, [&](const tool::ToolPtr& t) {
    // Hosted tools become built-in entries of their own, and tools with a schema are gathered as
    // declarations. A tool of another type is passed over.
    if (dynamic_cast<const tool::hostedtool::WebSearch*>(t.get())) {
      tools.push_back(Value::object({{"googleSearch", Value::object()}}));
    } else if (dynamic_cast<const tool::hostedtool::CodeInterpreter*>(t.get())) {
      tools.push_back(Value::object({{"codeExecution", Value::object()}}));
    } else if (auto* fs = dynamic_cast<const tool::hostedtool::FileSearch*>(t.get())) {
      Value stores = Value::array();
      for (const auto& in : fs->Inputs)
        if (auto* vs = dynamic_cast<const message::HostedVectorStoreContent*>(in.get()))
          stores.push_back(vs->VectorStoreID);
      Value search = Value::object({{"fileSearchStoreNames", stores}});
      // The upper bound is the largest signed 32-bit integer. A count outside the range is left
      // out of the request rather than clamped.
      if (fs->MaximumResultCount >= 1 && fs->MaximumResultCount <= 2147483647)
        search.set("topK", fs->MaximumResultCount);
      tools.push_back(Value::object({{"fileSearch", search}}));
    } else if (auto* st = dynamic_cast<const tool::SchemaTool*>(t.get())) {
      Value decl = Value::object({{"name", t->Name()}, {"description", t->Description()}});
      if (Value s = st->Schema(); !s.is_null()) decl.set("parametersJsonSchema", s);
      if (Value s = st->ReturnSchema(); !s.is_null()) decl.set("responseJsonSchema", s);
      declarations.push_back(std::move(decl));
    }
    return true;
  });
  // One entry holds the collected declarations; with none, no empty entry is added.
  if (declarations.size() > 0) tools.push_back(Value::object({{"functionDeclarations", declarations}}));
  if (tools.size() > 0) config.set("tools", tools);

  if (auto [rf, ok] = GetOption<format::ResponseFormat>(opts, WithResponseFormat); ok && rf.Kind == "json") {
    config.set("responseMimeType", "application/json");
    if (!rf.Schema.is_null()) config.set("responseJsonSchema", rf.Schema);
  }
  if (auto [mode, ok] = GetOption<tool::ToolMode>(opts, WithToolMode); ok)
    config["toolConfig"].set("functionCallingConfig", functionCallingConfig(mode));

  // Looks at the final list, which includes tools from the base. An entry with
  // functionDeclarations sets one flag and an entry of another kind the other, so googleSearch
  // next to a declaration sets both.
  bool withDeclarations = false, builtIn = false;
  for (const Value& t : tools.as_array()) (t.find("functionDeclarations") ? withDeclarations : builtIn) = true;
  if (withDeclarations && builtIn) config["toolConfig"].set("includeServerSideToolInvocations", true);

  // Collected over the whole conversation before a message is mapped, because results carry no
  // name. If a call ID occurs twice, the later name wins.
  detail::CallNames names;
  for (const auto& m : messages)
    if (m)
      for (const auto& c : m->Contents)
        if (auto* f = dynamic_cast<const message::FunctionCallContent*>(c.get());
            f && !f->CallID.empty() && !f->Name.empty())
          names[f->CallID] = f->Name;

  // Holds the parts of consecutive tool messages until flush puts them into one user content.
  Value pending = Value::array();
  auto flush = [&] {
    if (pending.size() == 0) return;
    p.contents.push_back(Value::object({{"role", "user"}, {"parts", pending}}));
    pending = Value::array();
  };
  for (const auto& m : messages) {
    if (!m) continue;
    const std::string& role = m->Role;
    // Checked before the contents are mapped, so an unsupported role fails even in an empty
    // message.
    if (role != "tool" && role != "user" && role != "assistant" && role != "system")
      return corvanta::fail(Error(corvanta::sprintf("geminiprovider: unsupported message role %q", role)));
    if (role == "system") {
      // A system message also ends a run of tool results: results on either side of it go into
      // separate contents.
      flush();
      for (const auto& c : m->Contents)
        if (auto* t = dynamic_cast<const message::TextContent*>(c.get())) appendSystemInstruction(config, t->Text);
      continue;
    }
    auto parts = detail::buildRequestParts(m, names);
    if (!parts) return corvanta::fail(parts.error());
    if (role == "tool") {
      for (auto& part : parts->as_array()) pending.push_back(std::move(part));
      continue;
    }
    // The held results must go out before this message, or they would come after the turn that
    // follows them.
    flush();
    // A message without parts, such as a user message with empty text, adds no content.
    if (parts->size() > 0)
      p.contents.push_back(Value::object({{"role", role == "user" ? "user" : "model"}, {"parts", *parts}}));
  }
  // A conversation may end with tool results, which are still pending at this point.
  flush();
  return p;
}

}  // namespace agent::geminiprovider
