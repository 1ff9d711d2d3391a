/*
 * Sends message requests whole or streamed, rewrites JSON schemas for structured output, and
 * rebuilds a message from its stream events. Both calls work on copies of the caller's parameters,
 * from which takeHeaders moves header members into a request hook. MessageAccumulator expects the
 * events in stream order: message_start resets it, content blocks are started, extended and
 * stopped by index, and message_delta adds the stop reason and usage.
 */
#include "platform/modelapi/messages.h"

#include "base/gofmt.h"

namespace corvanta::modelapi {

// The error may show in the event's name or in the object's type. Other objects have just their
// index checked; one without an index passes, as a missing index counts as 0.
std::optional<Error> MessageEventStream::inBandError(const Event& event, const json::Value& object) const {
  if (event.event != "error" && object.get_string("type") != "error") return badIndex(object, "index", "event");
  const json::Value* e = object.find("error");
  std::string msg = e && e->is_object() ? e->get_string("message") : std::string();
  std::string kind = e && e->is_object() ? e->get_string("type") : std::string();
  return Error::with_payload(sprintf("modelapi: the stream reported an error: %s: %s", kind, msg),
                             e ? *e : json::Value());
}

bool MessageEventStream::closes(const json::Value& object) const {
  const json::Value* type = object.find("type");
  return type && type->is_string() && type->as_string() == "message_stop";
}

namespace {

// Moves the request record's header members out of the body into a hook that sends them. A
// value with a control character would break the request's head: refused.
Result<void> takeHeaders(json::Value& body, RequestOptions& ro) {
  http::Headers headers;
  for (const char* name : kMessageHeaders) {
    const json::Value* v = body.find(name);
    if (!v) continue;
    const std::string text = v->as_string();
    // unsigned char keeps UTF-8 bytes from 0x80 up from turning negative and being taken for
    // control characters.
    for (unsigned char c : text)
      if (c < 0x20 || c == 0x7f)
        return fail(sprintf("modelapi: the request header %q holds a control character", name));
    if (!text.empty()) headers.set(name, text);
    body.erase(name);
  }
  // The headers are captured by value because the hook outlives this function. It is added after
  // the caller's hooks and so overrides a header of the same name set by them.
  if (!headers.entries().empty())
    ro.hooks.push_back([headers](http::Request& req) {
      for (const auto& [k, v] : headers.entries()) req.headers.set(k, v);
    });
  return {};
}

}  // namespace

Result<json::Value> Messages::New(const Context& ctx, const json::Value& params, const RequestOptions& ro) const {
  json::Value body = params;
  RequestOptions with = ro;
  if (auto r = takeHeaders(body, with); !r) return fail(r.error());
  return client_->call(ctx, "POST", "messages", body, with);
}

Result<std::unique_ptr<MessageEventStream>> Messages::NewStreaming(const Context& ctx, const json::Value& params,
                                                                   const RequestOptions& ro) const {
  json::Value body = params;
  RequestOptions with = ro;
  if (auto r = takeHeaders(body, with); !r) return fail(r.error());
  // Set on the copy last, so it replaces any "stream" the caller put in the record.
  body.set("stream", true);
  auto s = client_->stream(ctx, "POST", "messages", body, with);
  if (!s) return fail(s.error());
  return std::make_unique<MessageEventStream>(std::move(*s));
}

namespace {

bool acceptedFormat(const std::string& f) {
  for (const char* ok : {"date-time", "time", "date", "duration", "email", "hostname", "uri", "ipv4", "ipv6", "uuid"})
    if (f == ok) return true;
  return false;
}

json::Value transformList(const json::Value& list) {
  json::Value out = json::Value::array();
  for (const json::Value& s : list.as_array()) out.push_back(TransformStructuredOutputSchema(s));
  return out;
}

// The keys here are names chosen by the schema, not keywords, so a property called "format" is
// kept and just its schema is rewritten.
json::Value transformMap(const json::Value& map) {
  json::Value out = json::Value::object();
  for (const auto& m : map.as_object()) out.set(m.key, TransformStructuredOutputSchema(m.value));
  return out;
}

}  // namespace

// Keywords that are not copied mostly end up as text in the description:
// {"type":"integer","minimum":1,"maximum":5} becomes {"type":"integer","description":"{maximum: 5,
// minimum: 1}"}.
json::Value TransformStructuredOutputSchema(const json::Value& schema) {
  if (!schema.is_object()) return schema;
  // A reference stands alone: its sibling keywords are dropped without a note.
  if (const json::Value* ref = schema.find("$ref")) return json::Value::object({{"$ref", *ref}});
  json::Value out = json::Value::object();
  // The map sorts by key, so the note comes out the same whatever the order of the schema's
  // members.
  std::map<std::string, std::string> dropped;
  for (const auto& m : schema.as_object()) {
    const std::string& k = m.key;
    if (k == "properties" || k == "$defs" || k == "definitions") {
      out.set(k, transformMap(m.value));
    } else if (k == "items") {
      out.set(k, TransformStructuredOutputSchema(m.value));
    } else if (k == "anyOf" || k == "oneOf" || k == "allOf") {
      out.set(k == "oneOf" ? "anyOf" : k, transformList(m.value));
    } else if (k == "type" || k == "required" || k == "enum" || k == "const" || k == "description" || k == "title" ||
               k == "default") {
      out.set(k, m.value);
    } else if (k == "minItems" && m.value.is_number() && m.value.as_double() <= 1) {
      // 0 and 1 are kept; a larger minItems goes to the note.
      out.set(k, m.value);
    } else if (k == "format" && m.value.is_string() && acceptedFormat(m.value.as_string())) {
      out.set(k, m.value);
    } else if (k != "additionalProperties") {
      dropped[k] = m.value.is_string() ? m.value.as_string() : m.value.dump();
    }
  }
  // The caller's own additionalProperties was skipped above, and objects get false whatever it
  // said.
  if (schema.get_string("type") == "object" || schema.find("properties")) out.set("additionalProperties", false);
  if (!dropped.empty()) {
    std::string note;
    for (const auto& [k, v] : dropped) note += (note.empty() ? "" : ", ") + k + ": " + v;
    std::string description = out.get_string("description");
    out.set("description", (description.empty() ? "" : description + "\n\n") + "{" + note + "}");
  }
  return out;
}

// The pointer leads into message_ and must not be kept past a later content_block_start, which may
// resize the array. Null means a missing or unusable index, or no content array.
json::Value* MessageAccumulator::block(const json::Value& event) {
  const json::Value* i = event.find("index");
  auto idx = i ? i->as_int() : std::nullopt;
  json::Value* content = message_.find("content");
  if (!idx || !content || !content->is_array() || *idx < 0 || static_cast<size_t>(*idx) >= content->size())
    return nullptr;
  return &content->as_array()[static_cast<size_t>(*idx)];
}

const std::string* MessageAccumulator::InputText(int64_t index) const {
  auto it = inputTexts_.find(index);
  return it == inputTexts_.end() ? nullptr : &it->second;
}

Result<void> MessageAccumulator::Accumulate(const json::Value& event) {
  const std::string type = event.get_string("type");
  if (type == "message_start") {
    const json::Value* m = event.find("message");
    message_ = m && m->is_object() ? *m : json::Value::object();
    if (!message_.find("content") || !message_.find("content")->is_array())
      message_.set("content", json::Value::array());
    // Leftovers of an earlier message would otherwise be joined to the blocks of this one.
    partialJSON_.clear();
    inputTexts_.clear();
    return {};
  }
  if (type == "content_block_start") {
    const json::Value* i = event.find("index");
    int64_t idx = -1;
    if (auto v = i ? i->as_int() : std::nullopt; v) idx = *v;
    const json::Value* b = event.find("content_block");
    if (idx < 0 || !b) return fail("modelapi: a content block start without index or block");
    auto& content = message_["content"].as_array();
    // Blocks start in order; an index past the next one would open a run of empty blocks.
    if (static_cast<size_t>(idx) > content.size())
      return fail(sprintf("modelapi: a content block start out of order: index %d after %d blocks", idx,
                          static_cast<int64_t>(content.size())));
    // With two blocks, index 2 adds a third, index 0 or 1 replaces a block, and index 3 was
    // refused above.
    if (content.size() <= static_cast<size_t>(idx)) content.resize(static_cast<size_t>(idx) + 1);
    content[static_cast<size_t>(idx)] = *b;
    return {};
  }
  if (type == "content_block_delta") {
    json::Value* b = block(event);
    const json::Value* d = event.find("delta");
    if (!b || !d) return fail("modelapi: a content block delta for an unknown block");
    const std::string kind = d->get_string("type");
    // A missing member reads as an empty text, so the first piece starts it.
    auto append = [&](const char* key, const std::string& piece) { b->set(key, b->get_string(key) + piece); };
    if (kind == "text_delta") {
      append("text", d->get_string("text"));
    } else if (kind == "thinking_delta") {
      append("thinking", d->get_string("thinking"));
    } else if (kind == "signature_delta") {
      b->set("signature", d->get_string("signature"));
    } else if (kind == "input_json_delta") {
      // A piece need not be valid JSON by itself, so the pieces are joined here and parsed when
      // the block stops. block() has already proved that the index is there.
      partialJSON_[event.find("index")->as_int().value_or(0)] += d->get_string("partial_json");
    } else if (kind == "citations_delta") {
      if (const json::Value* c = d->find("citation")) (*b)["citations"].push_back(*c);
    }
    return {};
  }
  if (type == "content_block_stop") {
    json::Value* b = block(event);
    if (!b) return fail("modelapi: a content block stop for an unknown block");
    const std::string kind = b->get_string("type");
    const int64_t idx = event.find("index")->as_int().value_or(0);
    if (kind == "tool_use" || kind == "server_tool_use") {
      auto it = partialJSON_.find(idx);
      // Without any pieces, the input given at the block's start stays.
      if (it != partialJSON_.end() && !it->second.empty()) {
        auto input = json::parse(it->second);
        if (!input) return fail(errorf("modelapi: decoding a tool input: %w", input.error()));
        b->set("input", std::move(*input));
        // Stored after a successful parse, so InputText gives the text as it was streamed and not
        // a reserialised one.
        inputTexts_[idx] = it->second;
      }
    }
    partialJSON_.erase(idx);
    return {};
  }
  if (type == "message_delta") {
    if (const json::Value* d = event.find("delta"))
      for (const char* key : {"stop_reason", "stop_sequence"})
        if (const json::Value* v = d->find(key)) message_.set(key, *v);
    if (const json::Value* u = event.find("usage"); u && u->is_object()) {
      json::Value& usage = message_["usage"];
      if (!usage.is_object()) usage = json::Value::object();
      // Merged member by member: input_tokens 10 from the start and output_tokens 25 here leave
      // both in place, and a null does not erase an earlier count.
      for (const auto& m : u->as_object())
        if (!m.value.is_null()) usage.set(m.key, m.value);
    }
  }
  // Other event types change nothing and are not an error.
  return {};
}

}  // namespace corvanta::modelapi
