// /v1/chat/completions of the scripted model: whole answers and SSE chunk streams in the
// OpenAI Chat Completions form, with reasoning deltas under "reasoning_content".
#include <ctime>

#include "devcloud/api/model_script.h"

namespace corvanta::devcloud::api {

namespace hs = corvanta::httpserver;

namespace {

// Builds the nested error object that OpenAI clients read. The code member is present but null.
hs::Response openai_error(int status, const std::string& message, const std::string& type) {
  return hs::Response::json(
      status,
      json::Value::object({{"error", json::Value::object({{"message", message}, {"type", type}, {"code", nullptr}})}})
          .dump());
}

// Reasoning and cached tokens are details inside the output and input counts, so they aren't added
// to the total: 100 in and 20 out, 5 of them reasoning, make 120.
json::Value usage_of(const ScriptedTurn& t) {
  return json::Value::object(
      {{"prompt_tokens", t.input_tokens},
       {"completion_tokens", t.output_tokens},
       {"total_tokens", t.input_tokens + t.output_tokens},
       {"prompt_tokens_details", json::Value::object({{"cached_tokens", t.cached_tokens}})},
       {"completion_tokens_details", json::Value::object({{"reasoning_tokens", t.reasoning_tokens}})}});
}

// A finish reason set by the script wins, for instance "length". Otherwise the turn ends in
// "tool_calls" if it has any calls, else in "stop".
std::string finish_of(const ScriptedTurn& t) {
  if (!t.finish_reason.empty()) return t.finish_reason;
  return t.tool_calls.empty() ? "stop" : "tool_calls";
}

json::Value whole_answer(const ScriptedTurn& t, const std::string& id, const std::string& model, int64_t created) {
  json::Value msg = json::Value::object({{"role", "assistant"}});
  // Content is null only when the turn has calls and no text. A turn with neither gets an empty
  // string, so the member is present in every case.
  msg.set("content", t.text.empty() && !t.tool_calls.empty() ? json::Value() : json::Value(t.joined_text()));
  // The reasoning and tool_calls members are left out when empty instead of being sent as empty
  // values.
  if (!t.reasoning.empty()) msg.set("reasoning_content", t.joined_reasoning());
  if (!t.tool_calls.empty()) {
    json::Value calls = json::Value::array();
    for (const auto& c : t.tool_calls)
      calls.push_back(
          json::Value::object({{"id", c.id},
                               {"type", "function"},
                               {"function", json::Value::object({{"name", c.name}, {"arguments", c.arguments}})}}));
    msg.set("tool_calls", calls);
  }
  json::Value choice = json::Value::object({{"index", 0}, {"message", msg}, {"finish_reason", finish_of(t)}});
  return json::Value::object({{"id", id},
                              {"object", "chat.completion"},
                              {"created", created},
                              {"model", model},
                              {"choices", json::Value::array({choice})},
                              {"usage", usage_of(t)}});
}

// Wraps one delta in the envelope shared by all chunks of an answer; id, model and created must
// stay the same throughout a stream. By default finish_reason is null, which marks the answer as
// still going on.
json::Value chunk(const std::string& id, const std::string& model, int64_t created, json::Value delta,
                  const json::Value& finish = json::Value()) {
  json::Value choice = json::Value::object({{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}});
  return json::Value::object({{"id", id},
                              {"object", "chat.completion.chunk"},
                              {"created", created},
                              {"model", model},
                              {"choices", json::Value::array({choice})}});
}

// Sends the turn in a fixed order: role, reasoning, text, then either the error or the tool calls,
// the finish reason, optional usage and "[DONE]". A send that returns false ends the function at
// once, so nothing more is written after it.
void stream_answer(State& s, hs::ChunkWriter& w, const ScriptedTurn& t, const std::string& id, const std::string& model,
                   int64_t created, bool include_usage) {
  EventWriter ev(s, w, t);
  auto send = [&](const json::Value& v) { return ev.send(v.dump()); };
  // The opening chunk names the role with empty content; the later deltas leave the role out.
  if (!send(chunk(id, model, created, json::Value::object({{"role", "assistant"}, {"content", ""}})))) return;
  for (const auto& r : t.reasoning)
    if (!send(chunk(id, model, created, json::Value::object({{"reasoning_content", r}})))) return;
  for (const auto& piece : t.text)
    if (!send(chunk(id, model, created, json::Value::object({{"content", piece}})))) return;
  if (!t.error.empty()) {
    // A failure after the answer began travels in band: one data line holding the error,
    // and the stream ends without "[DONE]".
    send(json::Value::object(
        {{"error", json::Value::object(
                       {{"message", t.error}, {"type", "server_error"}, {"param", nullptr}, {"code", nullptr}})}}));
    // Returning here means a failing turn sends no tool calls, finish reason or usage, even if the
    // script holds them.
    return;
  }
  for (size_t i = 0; i < t.tool_calls.size(); ++i) {
    const auto& c = t.tool_calls[i];
    // The arguments are sent in pieces that the client joins; a single piece need not be valid
    // JSON by itself.
    auto pieces = c.pieces();
    for (size_t k = 0; k < pieces.size(); ++k) {
      // The index ties the pieces to their call. It goes on every piece, as the id is sent just
      // once.
      json::Value call = json::Value::object({{"index", static_cast<int64_t>(i)}});
      json::Value fn = json::Value::object({{"arguments", pieces[k]}});
      // Id, type and function name go with the first piece only. For arguments in two pieces, the
      // first delta has id, type, name and piece 0, and the second has only the index and piece 1.
      if (k == 0) {
        call.set("id", c.id);
        call.set("type", "function");
        fn = json::Value::object({{"name", c.name}, {"arguments", pieces[k]}});
      }
      call.set("function", fn);
      if (!send(chunk(id, model, created, json::Value::object({{"tool_calls", json::Value::array({call})}})))) return;
    }
  }
  // The finish reason travels in a chunk of its own with an empty delta, after all content and
  // calls.
  if (!send(chunk(id, model, created, json::Value::object(), finish_of(t)))) return;
  // Usage is sent only on request, as a last chunk with an empty choices array, so clients must
  // not assume that choices[0] exists in each chunk.
  if (include_usage) {
    json::Value u = json::Value::object({{"id", id},
                                         {"object", "chat.completion.chunk"},
                                         {"created", created},
                                         {"model", model},
                                         {"choices", json::Value::array()},
                                         {"usage", usage_of(t)}});
    if (!send(u)) return;
  }
  ev.send("[DONE]");
}

}  // namespace

// The handler checks key, body, model and messages before it calls next_turn, so a malformed
// request is refused without asking the script for a turn.
void register_model_chat(Router& r, State& s) {
  r.post("/v1/chat/completions", [&s](hs::Request& req) {
    if (!model_key_valid(s, req)) return openai_error(401, "Invalid API key", "invalid_request_error");
    auto body = json::parse(req.body);
    if (!body || !body->is_object())
      return openai_error(400, "request body must be a JSON object", "invalid_request_error");
    const std::string model = body->get_string("model");
    if (model.empty()) return openai_error(400, "model is required", "invalid_request_error");
    const json::Value* msgs = body->find("messages");
    if (!msgs || !msgs->is_array() || msgs->as_array().empty())
      return openai_error(400, "messages must be a non-empty array", "invalid_request_error");
    ScriptedTurn t = next_turn(s, last_user_text(body->find("messages"), "text"), *body);
    // A nonzero status means the turn fails before any answer: the error goes out as a plain HTTP
    // reply, even when a stream was asked for. An error with status 0 is the kind that
    // stream_answer sends in band.
    if (t.status != 0) return openai_error(t.status, t.error.empty() ? "scripted failure" : t.error, "server_error");
    const std::string id = model_id("chatcmpl-");
    // Taken once, in seconds since the epoch, so every chunk of a stream carries the same time.
    const int64_t created = static_cast<int64_t>(std::time(nullptr));
    const json::Value* stream = body->find("stream");
    if (!stream || !stream->as_bool()) return hs::Response::json(200, whole_answer(t, id, model, created).dump());
    bool include_usage = false;
    if (const json::Value* so = body->find("stream_options"))
      if (const json::Value* iu = so->find("include_usage")) include_usage = iu->as_bool();
    hs::Response resp;
    resp.headers.set("Content-Type", "text/event-stream");
    resp.headers.set("Cache-Control", "no-cache");
    // The callback runs after this handler has returned, so the turn, id and model are captured by
    // value; only s is a reference and must outlive the stream.
    resp.stream = [&s, t, id, model, created, include_usage](hs::ChunkWriter& w) {
      stream_answer(s, w, t, id, model, created, include_usage);
    };
    return resp;
  });
}

}  // namespace corvanta::devcloud::api
