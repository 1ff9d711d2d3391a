// The request of one Responses call: the base request of the run option, then
// storage, model, instructions, background, service id, response format, tool
// choice, tools and the input items, in that order. Pure mapping: nothing is
// sent here.
#include "agent/provider/openaiprovider/params_internal.h"
#include "agent/provider/openaiprovider/responses.h"
#include "agent/provider/openaiprovider/strict_schema.h"
#include "agent/tool/hostedtool/hostedtool.h"
#include "base/ascii.h"
#include "base/gofmt.h"

namespace agent::openaiprovider {

using corvanta::Error;
using corvanta::Result;
using corvanta::json::Value;

namespace {
// Empty types used as template arguments, so each option below gets its own ValueOption type
// whatever value it holds.
struct responsesNewParamsTag {};
struct responsesIncludeEncryptedTag {};

// Appends `name` to the request's "include" unless it is already there.
void include(Value &fields, const std::string &name) {
  // A base request may already carry "include". An array there is extended, while a value of
  // another kind is replaced by a new array before the search below reads it.
  Value &inc = fields["include"];
  if (!inc.is_array()) inc = Value::array();
  for (const auto &v : inc.as_array())
    if (v.is_string() && v.as_string() == name) return;
  inc.push_back(name);
}

// Whether `address` is an absolute http or https address.
bool isWebAddress(const std::string &address) {
  size_t colon = address.find("://");
  if (colon == std::string::npos || colon + 3 >= address.size()) return false;
  std::string scheme = corvanta::ascii::to_lower(address.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

// Settings are copied one by one from the tool's free-form properties. One of an unexpected kind
// is left out without an error, so in the worst case the entry is just its type.
Value webSearchTool(const tool::hostedtool::WebSearch &ws) {
  Value out = Value::object({{"type", "web_search"}});
  if (!ws.AdditionalProperties) return out;
  const auto &props = *ws.AdditionalProperties;
  if (auto it = props.find("user_location"); it != props.end() && it->second.is_object()) {
    bool allText = true;
    // One member that is not text drops the whole location, even a member outside the four keys
    // read below: {"city":"Oslo","zone":3} sends no user_location.
    for (const auto &m : it->second.as_object()) allText = allText && m.value.is_string();
    if (allText) {
      Value loc = Value::object();
      for (const char *k : {"city", "region", "country", "timezone"})
        if (std::string s = it->second.get_string(k); !s.empty()) loc.set(k, s);
      out.set("user_location", loc);
    }
  }
  if (auto it = props.find("search_context_size");
      it != props.end() && it->second.is_string() && !it->second.as_string().empty())
    out.set("search_context_size", it->second.as_string());
  if (auto it = props.find("filters"); it != props.end() && it->second.is_object()) {
    // Of the filters, "allowed_domains" alone is carried over, and it goes whole or not at all. An
    // empty array passes the text check and is sent as an empty list.
    if (const Value *d = it->second.find("allowed_domains"); d && d->is_array()) {
      bool allText = true;
      for (const auto &v : d->as_array()) allText = allText && v.is_string();
      if (allText) out.set("filters", Value::object({{"allowed_domains", *d}}));
    }
  }
  return out;
}

Value mcpTool(const tool::hostedtool::MCPServer &m) {
  Value out = Value::object({{"type", "mcp"}, {"server_label", m.ServerName}});
  // For an address that is not on the web, such as "stdio:server", the entry still goes out, but
  // with its label and no server_url.
  if (isWebAddress(m.ServerAddress)) out.set("server_url", m.ServerAddress);
  if (!m.ServerDescription.empty()) out.set("server_description", m.ServerDescription);
  // Presence decides here, not length: a list that is there but empty is sent as [] and so stays
  // distinct from no list.
  if (m.AllowedTools.present()) {
    Value names = Value::array();
    for (const auto &n : m.AllowedTools) names.push_back(n);
    out.set("allowed_tools", names);
  }
  if (m.Headers) {
    Value h = Value::object();
    for (const auto &[k, v] : *m.Headers) h.set(k, v);
    out.set("headers", h);
  }
  if (!m.Authorization.empty()) out.set("authorization", m.Authorization);
  if (!m.ApprovalMode.empty()) out.set("require_approval", m.ApprovalMode);
  return out;
}

// One entry of "tools" for `t`, none for a tool the protocol cannot carry.
Result<std::optional<Value>> toolEntry(const tool::ToolPtr &t, Value &fields) {
  namespace ht = tool::hostedtool;
  // The tool's runtime type picks the branch, hosted kinds first and SchemaTool last. `fields` is
  // needed because file search and code interpreter also register their results in the request's
  // "include".
  if (auto *fs = dynamic_cast<const ht::FileSearch *>(t.get())) {
    Value out = Value::object({{"type", "file_search"}});
    Value ids = Value::array();
    // Inputs of other kinds are skipped. If no vector store remains, "vector_store_ids" is left
    // out rather than sent empty.
    for (const auto &c : fs->Inputs)
      if (auto *vs = dynamic_cast<const message::HostedVectorStoreContent *>(c.get())) ids.push_back(vs->VectorStoreID);
    if (!ids.as_array().empty()) out.set("vector_store_ids", ids);
    // Zero stands for no limit chosen, so the member is omitted.
    if (fs->MaximumResultCount != 0) out.set("max_num_results", static_cast<int64_t>(fs->MaximumResultCount));
    include(fields, "file_search_call.results");
    return std::optional<Value>(out);
  }
  if (auto *ws = dynamic_cast<const ht::WebSearch *>(t.get())) return std::optional<Value>(webSearchTool(*ws));
  if (auto *ci = dynamic_cast<const ht::CodeInterpreter *>(t.get())) {
    // One hosted file goes in an automatic container like several do: a bare id
    // would name an existing container, which a file id is not.
    Value container = Value::object({{"type", "auto"}});
    Value ids = Value::array();
    for (const auto &c : ci->Inputs)
      if (auto *f = dynamic_cast<const message::HostedFileContent *>(c.get())) ids.push_back(f->FileID);
    if (!ids.as_array().empty()) container.set("file_ids", ids);
    include(fields, "code_interpreter_call.outputs");
    return std::optional<Value>(Value::object({{"type", "code_interpreter"}, {"container", container}}));
  }
  if (auto *m = dynamic_cast<const ht::MCPServer *>(t.get())) return std::optional<Value>(mcpTool(*m));
  auto *st = dynamic_cast<const tool::SchemaTool *>(t.get());
  // Neither hosted nor described by a schema: an empty optional, not an error, so the caller
  // passes over the tool and goes on.
  if (!st) return std::optional<Value>();
  Value out = Value::object({{"type", "function"}, {"name", t->Name()}, {"description", t->Description()}});
  const Value schema = st->Schema();
  // Two outcomes are kept apart: an error for a schema that is no object, such as the number 3,
  // and an empty optional for a null schema, which leaves "parameters" out.
  auto params = detail::schemaToMap(schema);
  if (!params)
    return corvanta::fail(
        Error::wrap(corvanta::sprintf("failed to convert schema for function "
                                      "tool %q (type %s) to JSON format: %s",
                                      t->Name(), detail::goTypeName(schema), params.error().message()),
                    {params.error()}));
  if (*params) out.set("parameters", **params);
  // Left out, "strict" counts as true for Responses function tools, and the service then
  // holds the schema to its strict form: every property required, none optional. The
  // tools' schemas keep optional arguments, so they go as written and unchecked there.
  out.set("strict", false);
  return std::optional<Value>(out);
}

}  // namespace

OptionPtr ResponsesNewParams(ResponsesRequest params) {
  return std::make_shared<agent::detail::ValueOption<responsesNewParamsTag, ResponsesRequest>>(std::move(params));
}

// Read only when storage is off, and there leaving the option out has the same effect as passing
// true.
OptionPtr ResponsesIncludeReasoningEncryptedContent(bool include) {
  return std::make_shared<agent::detail::ValueOption<responsesIncludeEncryptedTag, bool>>(include);
}

namespace detail {

// A "store" member in the base request outranks the config. A bool decides by its value; any other
// kind, null included, counts as storage on, so {"store":null} gives false even when the config
// disables storage.
bool responsesDisableStoreOutput(const Options &opts, const AgentConfig &config) {
  auto [base, ok] = GetOption<ResponsesRequest>(opts, ResponsesNewParams);
  const Value *store = ok ? base.fields.find("store") : nullptr;
  if (!store) return config.DisableStoreOutput;
  if (store->is_bool()) return !store->as_bool();
  return false;
}

// An explicit service id wins over the session even when it is empty, which lets a caller start
// afresh while still passing a session.
std::string responsesServiceID(const Options &opts) {
  if (auto [id, ok] = GetOption<std::string>(opts, WithServiceID); ok) return id;
  if (auto [s, ok] = GetOption<Session>(opts, WithSession); ok && s) return s.ServiceID();
  return {};
}

// The id to continue from, or nothing when the response was not stored. The request's own
// conversation comes first, then the response's conversation, then the response id:
// {"id":"resp_1","conversation":{"id":"conv_2"}} gives "conv_2" when the request named none.
std::optional<std::string> responsesConversationID(const Value &response, const std::string &requestConversationID,
                                                   bool storageOff) {
  if (storageOff) return std::nullopt;
  if (const Value *store = response.find("store"); store && store->is_bool() && !store->as_bool()) return std::nullopt;
  if (!requestConversationID.empty()) return requestConversationID;
  if (const Value *conv = response.find("conversation"); conv && conv->is_object())
    if (std::string id = conv->get_string("id"); !id.empty()) return id;
  if (std::string id = response.get_string("id"); !id.empty()) return id;
  return std::nullopt;
}

// Base fields and options meet in three ways: a base model, "store" or continuation id is kept;
// background, tool choice and text format are overwritten by their options; instructions,
// "include", tools and an input array are extended. The first error ends the build and no partial
// request is returned.
Result<ResponsesRequest> responsesBuildCompletionParams(const AgentConfig &config, const Messages &messages,
                                                        const Options &opts) {
  auto [base, hasBase] = GetOption<ResponsesRequest>(opts, ResponsesNewParams);
  ResponsesRequest req = hasBase ? base : ResponsesRequest{};
  Value &f = req.fields;
  if (!f.is_object()) f = Value::object();

  if (responsesDisableStoreOutput(opts, config)) {
    // A base "store" of false also leads here and is already in place, so it is not set again.
    if (!f.find("store")) f.set("store", false);
    auto [inc, ok] = GetOption<bool>(opts, ResponsesIncludeReasoningEncryptedContent);
    // Reasoning is not kept by the service when storage is off, so its encrypted form is requested
    // by default for replay in a later call.
    if (!ok || inc) include(f, "reasoning.encrypted_content");
  }

  if (req.model().empty()) f.set("model", config.Model);

  std::vector<std::string> texts;
  AllOptions<std::string>(opts, WithInstructions, [&](const std::string &t) {
    texts.push_back(t);
    return true;
  });
  if (!texts.empty()) {
    std::string joined = f.get_string("instructions");
    // The base instructions lead, and `first` suppresses the line break only when they are empty:
    // "A" with options "B" and "C" gives "A\nB\nC".
    bool first = joined.empty();
    for (const auto &t : texts) {
      if (!first) joined += "\n";
      joined += t;
      first = false;
    }
    f.set("instructions", joined);
  }

  if (auto [bg, ok] = GetOption<bool>(opts, AllowBackgroundResponses); ok) f.set("background", bg);

  // A continuation member already in the base request wins and the service id is then dropped,
  // since the protocol does not take both members together.
  if (std::string sid = responsesServiceID(opts);
      !sid.empty() && !f.find("previous_response_id") && !f.find("conversation")) {
    // The underscore is part of the test: "conv_abc" names a conversation, while "conv" goes out
    // as a previous response id.
    if (sid.starts_with("conv_"))
      f.set("conversation", sid);
    else
      f.set("previous_response_id", sid);
  }

  if (auto [rf, ok] = GetOption<format::ResponseFormat>(opts, WithResponseFormat); ok && rf.Kind == "json") {
    Value format;
    if (!rf.Schema.is_null()) {
      // Strict and plain schemas take different converters but end in one Result, so both share
      // the error below. An empty plain conversion becomes a null value.
      Result<Value> schema = rf.Schema;
      if (rf.Strict) {
        schema = strictSchemaToMap(rf.Schema);
      } else if (auto m = schemaToMap(rf.Schema); !m) {
        schema = corvanta::fail(m.error());
      } else {
        schema = m->value_or(Value());
      }
      if (!schema)
        return corvanta::fail(Error::wrap(corvanta::sprintf("failed to convert response format schema (type "
                                                            "%s) to JSON format: %s",
                                                            goTypeName(rf.Schema), schema.error().message()),
                                          {schema.error()}));
      format = Value::object({{"type", "json_schema"}, {"name", rf.Name}, {"schema", *schema}});
      if (!rf.Description.empty()) format.set("description", rf.Description);
      if (rf.Strict) format.set("strict", true);
    } else {
      format = Value::object({{"type", "json_object"}});
    }
    // Only "format" is replaced; other members of a base "text" object survive.
    Value &text = f["text"];
    if (!text.is_object()) text = Value::object();
    text.set("format", format);
  }

  if (auto [mode, ok] = GetOption<tool::ToolMode>(opts, WithToolMode); ok) {
    const std::string &v = mode.value;
    // An empty mode means "auto". A mode that fits neither branch, such as "sometimes", leaves the
    // base's tool_choice untouched.
    if (v.empty() || v == "auto" || v == "none" || v == "required") {
      f.set("tool_choice", v.empty() ? std::string("auto") : v);
    } else if (v.starts_with("required:")) {
      // "required:f" forces the function f, while "required:" with no name falls back to plain
      // "required".
      auto [name, named] = mode.RequiredTool();
      if (named)
        f.set("tool_choice", Value::object({{"type", "function"}, {"name", name}}));
      else
        f.set("tool_choice", "required");
    }
  }

  // The callback can only tell AllOptions to go on or stop, so the error is carried out through
  // this variable and false ends the walk.
  std::optional<Error> toolErr;
  AllOptions<tool::ToolPtr>(opts, WithTool, [&](const tool::ToolPtr &t) {
    if (!t) return true;
    auto entry = toolEntry(t, f);
    if (!entry) {
      toolErr = entry.error();
      return false;
    }
    if (*entry) {
      // Created at the first entry, so a run without usable tools adds no "tools"; entries of a
      // base array stay in front.
      Value &tools = f["tools"];
      if (!tools.is_array()) tools = Value::array();
      tools.push_back(std::move(**entry));
    }
    return true;
  });
  if (toolErr) return corvanta::fail(*toolErr);

  std::vector<Value> items;
  if (const Value *in = f.find("input"); in && in->is_array()) items = in->as_array();
  for (const auto &m : messages) {
    // The whole list is moved in and handed back, not just the new items, because the builder
    // looks at what came before: local message ids carry the item's index in the list.
    auto built = responsesBuildMessageParam(m, std::move(items));
    if (!built) return corvanta::fail(built.error());
    items = std::move(*built);
  }
  // With no items, "input" is left as the base had it, or absent.
  if (!items.empty()) f.set("input", Value(items));
  return req;
}

}  // namespace detail
}  // namespace agent::openaiprovider
