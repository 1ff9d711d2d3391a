// /v1beta/models/<model>:generateContent and :streamGenerateContent?alt=sse of the scripted
// model in the Gemini form: thought parts, text parts and whole function calls. As the
// service does, the first function call of an answer carries a thought signature, and a
// request that sends such a call back without its signature on the call's own part is
// refused.
#include "base/base64.h"
#include "devcloud/api/common.h"
#include "devcloud/api/model_script.h"

namespace corvanta::devcloud::api {

namespace hs = corvanta::httpserver;

namespace {

// Prefix of the store keys under which issued signatures are kept, one per signed call id.
// call_parts writes them and signature_fault reads them.
constexpr const char* kSigned = "model:gemini:signature:";

// The status word the service puts beside an HTTP status in its error bodies.
std::string status_word(int status) {
  switch (status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      return "INTERNAL";
  }
}

// Kept apart from gemini_error because a stream also sends this body as an event, where the HTTP
// status has already gone out.
json::Value error_body(int status, const std::string& message) {
  return json::Value::object(
      {{"error", json::Value::object({{"code", status}, {"message", message}, {"status", status_word(status)}})}});
}

hs::Response gemini_error(int status, const std::string& message) {
  return hs::Response::json(status, error_body(status, message).dump());
}

// Returns the text of the last user entry that has any, with its parts joined. An entry holding
// only function responses has no text and is passed over, so after a tool round the result is
// still the question asked before it.
std::string user_text(const json::Value& body) {
  std::string out;
  if (const json::Value* cs = body.find("contents")) {
    for (const json::Value& c : cs->as_array()) {
      if (c.get_string("role") != "user") continue;
      std::string t;
      if (const json::Value* parts = c.find("parts"))
        for (const json::Value& p : parts->as_array()) t += p.get_string("text");
      if (!t.empty()) out = t;
    }
  }
  return out;
}

// Thought tokens are counted beside the candidate tokens here, so they are added to the total: 100
// in, 20 out and 5 of reasoning make 125. The two optional counts are left out when zero.
json::Value usage_of(const ScriptedTurn& t) {
  json::Value u = json::Value::object({{"promptTokenCount", t.input_tokens},
                                       {"candidatesTokenCount", t.output_tokens},
                                       {"totalTokenCount", t.input_tokens + t.output_tokens + t.reasoning_tokens}});
  if (t.reasoning_tokens) u.set("thoughtsTokenCount", t.reasoning_tokens);
  if (t.cached_tokens) u.set("cachedContentTokenCount", t.cached_tokens);
  return u;
}

// Only "length" has a counterpart here; every other reason, and a turn ending in function calls,
// gives "STOP".
std::string finish_of(const ScriptedTurn& t) { return t.finish_reason == "length" ? "MAX_TOKENS" : "STOP"; }

json::Value call_part(const ScriptedToolCall& c) {
  // The script holds arguments as text, while this form carries them as an object. Text that
  // doesn't parse, or parses to something other than an object, becomes an empty object.
  auto args = json::parse(c.arguments);
  return json::Value::object(
      {{"functionCall",
        json::Value::object(
            {{"id", c.id}, {"name", c.name}, {"args", args && args->is_object() ? *args : json::Value::object()}})}});
}

// The answer's function calls; the first one signed, and its signature remembered.
json::Value call_parts(State& s, const ScriptedTurn& t) {
  json::Value parts = json::Value::array();
  for (const auto& c : t.tool_calls) {
    json::Value part = call_part(c);
    // The array is still empty only for the first call, so of three parallel calls just the first
    // is signed and stored. The other two leave no record, and signature_fault lets them come back
    // unsigned.
    if (parts.as_array().empty()) {
      // The signature is derived from the call id alone, so the same id always gives the same
      // signature.
      const std::string sig = base64_encode("devcloud-thought:" + c.id);
      part.set("thoughtSignature", sig);
      save(s, kSigned + c.id, json::Value(sig));
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// The refusal of a request that sends a signed function call back without its signature
// (or with another one) on the call's part, in the service's words; empty when it is fine.
std::string signature_fault(const State& s, const json::Value& body) {
  const json::Value* contents = body.find("contents");
  if (!contents) return {};
  for (const json::Value& c : contents->as_array()) {
    // Only the model's own entries are examined, since those are where the client repeats the
    // calls it was given.
    if (c.get_string("role") != "model") continue;
    const json::Value* parts = c.find("parts");
    if (!parts) continue;
    // Counts all parts of the entry from 1, text and thoughts included, and starts again with each
    // entry. A call following one thought part is reported as position 2.
    int64_t position = 0;
    for (const json::Value& p : parts->as_array()) {
      ++position;
      const json::Value* fc = p.find("functionCall");
      if (!fc) continue;
      auto issued = load(s, kSigned + fc->get_string("id"));
      // No stored signature means the call was not signed here: a later call of a parallel group,
      // or an id this model never signed. Such calls pass.
      if (!issued) continue;
      const std::string sent = p.get_string("thoughtSignature");
      if (sent.empty())
        return "Function call is missing a thought_signature in functionCall parts. This is required for tools to "
               "work correctly, and missing thought_signature may lead to degraded model performance. Additional "
               "data, function call `default_api:" +
               fc->get_string("name") + "`, position " + std::to_string(position) + ".";
      // A signature that is present must match the issued one exactly; a missing one was already
      // answered above with the longer message.
      if (sent != issued->as_string()) return "Corrupted thought signature.";
    }
  }
  return {};
}

// Builds both the whole answer and each stream event. An empty finish and a null usage leave their
// members out, which is how the events before the last one differ from it.
json::Value answer(const json::Value& parts, const std::string& model, const std::string& id, const std::string& finish,
                   const json::Value& usage) {
  json::Value cand =
      json::Value::object({{"content", json::Value::object({{"role", "model"}, {"parts", parts}})}, {"index", 0}});
  if (!finish.empty()) cand.set("finishReason", finish);
  json::Value out =
      json::Value::object({{"candidates", json::Value::array({cand})}, {"modelVersion", model}, {"responseId", id}});
  if (!usage.is_null()) out.set("usageMetadata", usage);
  return out;
}

}  // namespace

void register_model_gemini(Router& r, State& s) {
  r.post("/v1beta/models/*", [&s](hs::Request& req) {
    const std::string rest = req.path.substr(std::string("/v1beta/models/").size());
    // Splits at the last colon, so a model name may contain colons: "a:b:generateContent" gives
    // model "a:b". Without any colon the method is empty and gets the 404 below.
    const size_t colon = rest.rfind(':');
    const std::string model = colon == std::string::npos ? rest : rest.substr(0, colon);
    const std::string method = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (method != "generateContent" && method != "streamGenerateContent") return gemini_error(404, "method not found");
    if (req.has_query("key")) return gemini_error(400, "the key goes in the x-goog-api-key header");
    if (!model_key_valid(s, req)) return gemini_error(401, "API key not valid.");
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return gemini_error(400, "body must be a JSON object");
    // Runs before next_turn, so a request refused for its signatures doesn't ask the script for a
    // turn.
    if (std::string fault = signature_fault(s, *body); !fault.empty()) return gemini_error(400, fault);
    ScriptedTurn t = next_turn(s, user_text(*body), *body);
    // A nonzero status fails the request with a plain HTTP error before any stream is opened.
    if (t.status != 0) return gemini_error(t.status, t.error.empty() ? "scripted failure" : t.error);
    const std::string id = model_id("");
    // A blocked prompt is answered with status 200 and promptFeedback but no candidates, so
    // clients have to look for the block reason instead of an error status. A stream carries the
    // same body as its single event.
    if (!t.block_reason.empty()) {
      json::Value blocked =
          json::Value::object({{"promptFeedback", json::Value::object({{"blockReason", t.block_reason}})},
                               {"modelVersion", model},
                               {"responseId", id},
                               {"usageMetadata", usage_of(t)}});
      if (method == "generateContent") return hs::Response::json(200, blocked.dump());
      hs::Response resp;
      resp.headers.set("Content-Type", "text/event-stream");
      resp.stream = [&s, t, blocked](hs::ChunkWriter& w) { EventWriter(s, w, t).send(blocked.dump()); };
      return resp;
    }
    if (method == "generateContent") {
      // The parts follow the order of the stream: thoughts, text, then function calls. The pieces
      // of the thoughts and of the text are each joined into one part, and empty ones are left
      // out.
      json::Value parts = json::Value::array();
      if (!t.reasoning.empty())
        parts.push_back(json::Value::object({{"text", t.joined_reasoning()}, {"thought", true}}));
      if (!t.text.empty()) parts.push_back(json::Value::object({{"text", t.joined_text()}}));
      json::Value calls = call_parts(s, t);
      for (const json::Value& c : calls.as_array()) parts.push_back(c);
      return hs::Response::json(200, answer(parts, model, id, finish_of(t), usage_of(t)).dump());
    }
    if (req.query("alt") != "sse") return gemini_error(400, "this stand-in streams with alt=sse only");
    hs::Response resp;
    resp.headers.set("Content-Type", "text/event-stream");
    // Turn, model and id are copied into the callback because it runs after the handler has
    // returned; s is a reference and must outlive the stream.
    resp.stream = [&s, t, model, id](hs::ChunkWriter& w) {
      EventWriter ev(s, w, t);
      // Returns false when the event could not be sent, and the loops below then stop. Finish and
      // usage default to empty, so ordinary events carry neither.
      auto send = [&](json::Value parts, const std::string& finish = "", const json::Value& usage = json::Value()) {
        return ev.send(answer(parts, model, id, finish, usage).dump());
      };
      for (const auto& r : t.reasoning)
        if (!send(json::Value::array({json::Value::object({{"text", r}, {"thought", true}})}))) return;
      // Text events carry usage only if the script asks for it on every chunk. The figures are
      // those of the whole turn each time, not a running count, so a client must not add them up.
      for (const auto& p : t.text)
        if (!send(json::Value::array({json::Value::object({{"text", p}})}), "",
                  t.usage_every_chunk ? usage_of(t) : json::Value()))
          return;
      // A failure after the answer began travels in band: the service's error body as one
      // more event, and the stream ends there.
      if (!t.error.empty()) {
        ev.send(error_body(500, t.error).dump());
        return;
      }
      // The last event holds all function calls whole, together with the finish reason and usage.
      // It is sent even without calls, with an empty parts array, since the finish reason travels
      // only here. The signature is stored at this point, so a stream that broke off earlier
      // leaves none behind.
      send(call_parts(s, t), finish_of(t), usage_of(t));
    };
    return resp;
  });
}

}  // namespace corvanta::devcloud::api
