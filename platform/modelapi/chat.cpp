/*
 * Sends chat completion requests and folds streamed chunks into one completion object.
 * NewStreaming wraps the client's event stream in a ChatChunkStream, whose inBandError turns an
 * error member or a bad index into an error. A caller passes the chunks in arrival order to
 * AddChunk, and completion() builds the result from what has been gathered. Choices and their tool
 * calls sit in maps keyed by index, so interleaved fragments find their entry and come out sorted.
 */
#include "platform/modelapi/chat.h"

#include "base/gofmt.h"

namespace corvanta::modelapi {

namespace {
// A whole number of a member; a fraction is cut, and a number out of range counts as 0.
int64_t int_of(const json::Value* v) {
  if (!v) return 0;
  if (auto i = v->as_int()) return *i;
  double d = v->as_double();
  // Casting a double outside the range of int64_t is undefined, so the bounds stay just inside
  // 2^63, about 9.22e18. NaN fails both comparisons and also gives 0.
  return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
}

// A member's text, empty when it is absent or no text; read in place, as most chunks repeat
// what the ones before them said.
const std::string& text_of(const json::Value* object, std::string_view key) {
  // Static, so that the returned reference stays valid when there is no member. Otherwise the
  // reference must not be kept beyond the JSON value it was read from.
  static const std::string kNone;
  const json::Value* v = object ? object->find(key) : nullptr;
  return v ? v->as_string() : kNone;
}
}  // namespace

// An error member is reported before any index is looked at. The index checks cover choices and
// tool calls alike, as AddChunk uses both as map keys.
std::optional<Error> ChatChunkStream::inBandError(const Event&, const json::Value& chunk) const {
  if (auto e = errorMember(chunk)) return e;
  if (const json::Value* cs = chunk.find("choices")) {
    for (const json::Value& c : cs->as_array()) {
      if (auto e = badIndex(c, "index", "chunk")) return e;
      const json::Value* d = c.find("delta");
      // A choice may come without a delta, or a delta without tool calls; the null pointer then
      // skips the inner loop.
      if (const json::Value* tcs = d ? d->find("tool_calls") : nullptr)
        for (const json::Value& tc : tcs->as_array())
          if (auto e = badIndex(tc, "index", "chunk")) return e;
    }
  }
  return std::nullopt;
}

json::Value ChatCompletionNewParams::body() const {
  // Works on a copy, so the parameters can be reused for another call. Fields that are not an
  // object are replaced by an empty one, and the extra members still go in.
  json::Value out = fields.is_object() ? fields : json::Value::object();
  for (const auto& [k, v] : extra) out.set(k, v);
  return out;
}

Result<json::Value> ChatCompletions::New(const Context& ctx, const ChatCompletionNewParams& params,
                                         const RequestOptions& ro) const {
  return client_->call(ctx, "POST", "chat/completions", params.body(), ro);
}

Result<std::unique_ptr<ChatChunkStream>> ChatCompletions::NewStreaming(const Context& ctx,
                                                                       const ChatCompletionNewParams& params,
                                                                       const RequestOptions& ro) const {
  json::Value body = params.body();
  // Set after body() has merged the extra members, so it overrides a "stream" given in either
  // place.
  body.set("stream", true);
  auto s = client_->stream(ctx, "POST", "chat/completions", body, ro);
  // Only a failure to open the stream is returned here; an error met in a later chunk comes out of
  // the stream itself.
  if (!s) return fail(s.error());
  return std::make_unique<ChatChunkStream>(std::move(*s));
}

bool ChatCompletionAccumulator::AddChunk(const json::Value& chunk) {
  if (!chunk.is_object()) return false;
  const std::string& id = text_of(&chunk, "id");
  // Two ids conflict only when both are non-empty, so a chunk without an id is taken as part of
  // the current completion.
  if (!id.empty() && !id_.empty() && id != id_) return false;
  if (!id.empty() && id_.empty()) id_ = id;
  if (const std::string& m = text_of(&chunk, "model"); !m.empty() && m != model_) model_ = m;
  if (const std::string& f = text_of(&chunk, "system_fingerprint"); !f.empty() && f != system_fingerprint_)
    system_fingerprint_ = f;
  // The first positive time is kept, and later chunks cannot move it.
  if (int64_t c = int_of(chunk.find("created")); c > 0 && created_ == 0) created_ = c;
  // A null usage does not erase an earlier one. A new object replaces the old one whole; counts
  // are not added up.
  if (const json::Value* u = chunk.find("usage"); u && u->is_object()) usage_ = *u;
  if (const json::Value* cs = chunk.find("choices")) {
    // A chunk read from a stream has its indexes checked there; one that is out of range
    // here is not taken.
    for (const json::Value& c : cs->as_array()) {
      // All indexes are checked before any choice is merged. In a single loop, a bad index in the
      // second choice would leave the first one's text already appended.
      if (!indexMember(c, "index")) return false;
      if (const json::Value* d = c.find("delta"); d && d->find("tool_calls"))
        for (const json::Value& tc : d->find("tool_calls")->as_array())
          if (!indexMember(tc, "index")) return false;
    }
    for (const json::Value& c : cs->as_array()) {
      // The first fragment with a given index creates its entry. The dereference relies on the
      // loop above having found every index valid.
      Choice& ch = choices_[*indexMember(c, "index")];
      if (const std::string& f = text_of(&c, "finish_reason"); !f.empty()) ch.finish_reason = f;
      const json::Value* d = c.find("delta");
      if (!d) continue;
      if (const std::string& r = text_of(d, "role"); !r.empty() && r != ch.role) ch.role = r;
      // An empty text still sets the flag, which lets completion() tell content "" from content
      // that never came and is written as null.
      if (const json::Value* t = d->find("content"); t && t->is_string()) {
        ch.content += t->as_string();
        ch.has_content = true;
      }
      if (const json::Value* t = d->find("refusal"); t && t->is_string()) {
        ch.refusal += t->as_string();
        ch.has_refusal = true;
      }
      if (const json::Value* tcs = d->find("tool_calls")) {
        for (const json::Value& tc : tcs->as_array()) {
          // Later fragments of a call may carry nothing but the index and more arguments, so the
          // index alone ties them together.
          ToolCall& call = ch.tool_calls[*indexMember(tc, "index")];
          if (const std::string& s = text_of(&tc, "id"); !s.empty() && call.id.empty()) call.id = s;
          if (const std::string& s = text_of(&tc, "type"); !s.empty()) call.type = s;
          if (const json::Value* fn = tc.find("function")) {
            if (const std::string& s = text_of(fn, "name"); !s.empty() && call.name.empty()) call.name = s;
            // The pieces are joined as plain text, since one piece need not be valid JSON: "{"
            // followed by "}" gives "{}".
            call.arguments += text_of(fn, "arguments");
          }
        }
      }
    }
  }
  return true;
}

// Changes nothing, so it may be called between chunks for a partial result.
json::Value ChatCompletionAccumulator::completion() const {
  json::Value out = json::Value::object({{"id", id_}, {"object", object_}, {"created", created_}, {"model", model_}});
  json::Value choices = json::Value::array();
  for (const auto& [index, ch] : choices_) {
    json::Value msg = json::Value::object({{"role", ch.role}});
    msg.set("content", ch.has_content ? json::Value(ch.content) : json::Value());
    if (ch.has_refusal) msg.set("refusal", ch.refusal);
    if (!ch.tool_calls.empty()) {
      json::Value calls = json::Value::array();
      // Calls are listed in index order but the index is not written, so calls 0 and 2 would
      // become elements 0 and 1. A call that never got a type is written as "function".
      for (const auto& [i, tc] : ch.tool_calls)
        calls.push_back(
            json::Value::object({{"id", tc.id},
                                 {"type", tc.type.empty() ? std::string("function") : tc.type},
                                 {"function", json::Value::object({{"name", tc.name}, {"arguments", tc.arguments}})}}));
      msg.set("tool_calls", calls);
    }
    // Unlike a tool call, a choice writes its index. Its finish_reason is an empty text until a
    // chunk supplies one.
    choices.push_back(json::Value::object({{"index", index}, {"message", msg}, {"finish_reason", ch.finish_reason}}));
  }
  out.set("choices", choices);
  if (!system_fingerprint_.empty()) out.set("system_fingerprint", system_fingerprint_);
  if (usage_) out.set("usage", *usage_);
  return out;
}

}  // namespace corvanta::modelapi
