// /v1/messages of the scripted model in the Anthropic Messages form: thinking, text and
// tool_use blocks, whole or as the protocol's named stream events.
#include "devcloud/api/model_script.h"

namespace corvanta::devcloud::api {

namespace hs = corvanta::httpserver;

namespace {

// Wraps an inner type and message in the outer object whose own type is "error". Failures answered
// before any streaming starts take this form.
hs::Response anthropic_error(int status, const std::string& type, const std::string& message) {
  return hs::Response::json(
      status,
      json::Value::object({{"type", "error"}, {"error", json::Value::object({{"type", type}, {"message", message}})}})
          .dump());
}

// The error type the service names beside an HTTP status.
std::string error_type(int status) {
  // A status outside the list, for instance a scripted 500, gets the general "api_error".
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return "api_error";
  }
}

// Maps the script's finish reason to this protocol's stop reason. "length" becomes "max_tokens",
// and an unfamiliar word passes through unchanged, so a script can name a native reason itself.
// Empty, "stop" and "tool_calls" are settled by the content instead: a turn marked "stop" that
// holds a call still reports "tool_use".
std::string stop_of(const ScriptedTurn& t) {
  if (t.finish_reason == "length") return "max_tokens";
  if (!t.finish_reason.empty() && t.finish_reason != "stop" && t.finish_reason != "tool_calls") return t.finish_reason;
  return t.tool_calls.empty() ? "end_turn" : "tool_use";
}

// With start set, output_tokens is a placeholder of 1, because message_start goes out before any
// content; the scripted count follows in message_delta. Cached tokens are reported beside
// input_tokens and are not subtracted from it.
json::Value usage_of(const ScriptedTurn& t, bool start) {
  return json::Value::object({{"input_tokens", t.input_tokens},
                              {"cache_creation_input_tokens", 0},
                              {"cache_read_input_tokens", t.cached_tokens},
                              {"output_tokens", start ? 1 : t.output_tokens}});
}

// The whole form needs the arguments as an object, while the script keeps them as text. Text that
// does not parse, or parses to something like [1], becomes an empty object here; the streamed form
// sends the text as it stands.
json::Value input_of(const ScriptedToolCall& c) {
  auto v = json::parse(c.arguments);
  return v && v->is_object() ? *v : json::Value::object();
}

}  // namespace

// The handler and the stream callback both keep a reference to the State, so it must outlive the
// router's use of them.
void register_model_messages(Router& r, State& s) {
  r.post("/v1/messages", [&s](hs::Request& req) {
    if (!model_key_valid(s, req)) return anthropic_error(401, "authentication_error", "invalid x-api-key");
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return anthropic_error(400, "invalid_request_error", "body must be a JSON object");
    const std::string model = body->get_string("model");
    if (model.empty()) return anthropic_error(400, "invalid_request_error", "model: Field required");
    if (!body->find("max_tokens")) return anthropic_error(400, "invalid_request_error", "max_tokens: Field required");
    // Taking a turn removes it from the script queue, so this comes after the request checks: a
    // rejected request leaves the queue as it was.
    ScriptedTurn t = next_turn(s, last_user_text(body->find("messages"), "text"), *body);
    // Status 0 means no scripted HTTP failure. Any other value answers with that status, and the
    // turn is used up all the same.
    if (t.status != 0)
      return anthropic_error(t.status, error_type(t.status), t.error.empty() ? "scripted failure" : t.error);
    // Both ids are made once, before the whole and streamed paths part, so either form carries the
    // same values.
    const std::string id = model_id("msg_");
    const std::string signature = model_id("sig_");
    json::Value content = json::Value::array();
    if (!t.reasoning.empty())
      content.push_back(
          json::Value::object({{"type", "thinking"}, {"thinking", t.joined_reasoning()}, {"signature", signature}}));
    if (!t.text.empty()) content.push_back(json::Value::object({{"type", "text"}, {"text", t.joined_text()}}));
    // substr(5) drops the "call_" prefix, so "call_ab12" becomes "toolu_ab12". An id shorter than
    // five characters would make substr throw; the ids made by model_id("call_") are long enough.
    for (const auto& c : t.tool_calls)
      content.push_back(json::Value::object(
          {{"type", "tool_use"}, {"id", "toolu_" + c.id.substr(5)}, {"name", c.name}, {"input", input_of(c)}}));
    // Built for streamed requests too: message_start is derived from it, and message_delta reads
    // its stop reason.
    json::Value whole = json::Value::object({{"id", id},
                                             {"type", "message"},
                                             {"role", "assistant"},
                                             {"model", model},
                                             {"content", content},
                                             {"stop_reason", stop_of(t)},
                                             {"stop_sequence", nullptr},
                                             {"usage", usage_of(t, false)}});
    const json::Value* stream = body->find("stream");
    if (!stream || !stream->as_bool()) return hs::Response::json(200, whole.dump());

    hs::Response resp;
    resp.headers.set("Content-Type", "text/event-stream");
    resp.headers.set("Cache-Control", "no-cache");
    // The callback leaves this function inside the response, so it captures the turn, the message
    // and the signature by value; references to these locals would dangle.
    resp.stream = [&s, t, whole, signature](hs::ChunkWriter& w) {
      // Every event of the stream goes through this one writer, so message_start and ping count
      // toward break_after and end_after as well.
      EventWriter ev(s, w, t);
      // The type goes both into the JSON payload and onto the event line, which keeps the two in
      // step. A false result means the stream is over, and the callers return at once.
      auto send = [&](const std::string& type, json::Value v) {
        v.set("type", type);
        return ev.send(v.dump(), type);
      };
      json::Value start = whole;
      start.set("content", json::Value::array());
      start.set("stop_reason", nullptr);
      start.set("usage", usage_of(t, true));
      if (!send("message_start", json::Value::object({{"message", start}}))) return;
      if (!send("ping", json::Value::object())) return;
      int64_t index = 0;
      // Sends one content block as start, deltas and stop. The index moves on only after the stop,
      // so thinking, text and one tool call get 0, 1 and 2, the same positions as in the whole
      // content array.
      auto block = [&](const json::Value& open, const std::vector<json::Value>& deltas) {
        if (!send("content_block_start", json::Value::object({{"index", index}, {"content_block", open}})))
          return false;
        for (const auto& d : deltas)
          if (!send("content_block_delta", json::Value::object({{"index", index}, {"delta", d}}))) return false;
        if (!send("content_block_stop", json::Value::object({{"index", index}}))) return false;
        ++index;
        return true;
      };
      if (!t.reasoning.empty()) {
        std::vector<json::Value> deltas;
        for (const auto& r : t.reasoning)
          deltas.push_back(json::Value::object({{"type", "thinking_delta"}, {"thinking", r}}));
        // The signature comes as the last delta of the thinking block, which opens with both
        // fields empty.
        deltas.push_back(json::Value::object({{"type", "signature_delta"}, {"signature", signature}}));
        if (!block(json::Value::object({{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}), deltas)) return;
      }
      if (!t.text.empty()) {
        std::vector<json::Value> deltas;
        for (const auto& p : t.text) deltas.push_back(json::Value::object({{"type", "text_delta"}, {"text", p}}));
        if (!block(json::Value::object({{"type", "text"}, {"text", ""}}), deltas)) return;
      }
      // The response has already begun, so the failure can only travel as an event. It follows any
      // thinking and text, and neither tool calls nor the closing message events come after it.
      if (!t.error.empty()) {
        send("error", json::Value::object(
                          {{"error", json::Value::object({{"type", "overloaded_error"}, {"message", t.error}})}}));
        return;
      }
      for (const auto& c : t.tool_calls) {
        std::vector<json::Value> deltas;
        // The pieces joined together give the argument text unchanged. The block therefore opens
        // with an empty input, and the client parses the joined text.
        for (const auto& p : c.pieces())
          deltas.push_back(json::Value::object({{"type", "input_json_delta"}, {"partial_json", p}}));
        json::Value open = json::Value::object({{"type", "tool_use"},
                                                {"id", "toolu_" + c.id.substr(5)},
                                                {"name", c.name},
                                                {"input", json::Value::object()}});
        if (!block(open, deltas)) return;
      }
      if (!send("message_delta",
                json::Value::object({{"delta", json::Value::object({{"stop_reason", whole.get_string("stop_reason")},
                                                                    {"stop_sequence", nullptr}})},
                                     {"usage", json::Value::object({{"output_tokens", t.output_tokens}})}})))
        return;
      send("message_stop", json::Value::object());
    };
    return resp;
  });
}

}  // namespace corvanta::devcloud::api
