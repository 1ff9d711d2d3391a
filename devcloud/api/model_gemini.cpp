// /v1beta/models/<model>:generateContent and :streamGenerateContent?alt=sse of the scripted
// model in the Gemini form: thought parts, text parts and whole function calls.
#include "devcloud/api/model_script.h"

namespace corvanta::devcloud::api {

namespace hs = corvanta::httpserver;

namespace {

hs::Response gemini_error(int status, const std::string& message, const std::string& state) {
  return hs::Response::json(
      status,
      json::Value::object({{"error", json::Value::object({{"code", status}, {"message", message}, {"status", state}})}})
          .dump());
}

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

json::Value usage_of(const ScriptedTurn& t) {
  json::Value u = json::Value::object({{"promptTokenCount", t.input_tokens},
                                       {"candidatesTokenCount", t.output_tokens},
                                       {"totalTokenCount", t.input_tokens + t.output_tokens + t.reasoning_tokens}});
  if (t.reasoning_tokens) u.set("thoughtsTokenCount", t.reasoning_tokens);
  if (t.cached_tokens) u.set("cachedContentTokenCount", t.cached_tokens);
  return u;
}

std::string finish_of(const ScriptedTurn& t) { return t.finish_reason == "length" ? "MAX_TOKENS" : "STOP"; }

json::Value call_part(const ScriptedToolCall& c) {
  auto args = json::parse(c.arguments);
  return json::Value::object(
      {{"functionCall",
        json::Value::object(
            {{"id", c.id}, {"name", c.name}, {"args", args && args->is_object() ? *args : json::Value::object()}})}});
}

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
    const size_t colon = rest.rfind(':');
    const std::string model = colon == std::string::npos ? rest : rest.substr(0, colon);
    const std::string method = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (method != "generateContent" && method != "streamGenerateContent")
      return gemini_error(404, "method not found", "NOT_FOUND");
    if (req.has_query("key")) return gemini_error(400, "the key goes in the x-goog-api-key header", "INVALID_ARGUMENT");
    if (!model_key_valid(s, req)) return gemini_error(401, "API key not valid.", "UNAUTHENTICATED");
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return gemini_error(400, "body must be a JSON object", "INVALID_ARGUMENT");
    ScriptedTurn t = next_turn(s, user_text(*body), *body);
    if (t.status != 0)
      return gemini_error(t.status, t.error.empty() ? "scripted failure" : t.error,
                          t.status == 429 ? "RESOURCE_EXHAUSTED" : "INTERNAL");
    const std::string id = model_id("");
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
      json::Value parts = json::Value::array();
      if (!t.reasoning.empty())
        parts.push_back(json::Value::object({{"text", t.joined_reasoning()}, {"thought", true}}));
      if (!t.text.empty()) parts.push_back(json::Value::object({{"text", t.joined_text()}}));
      for (const auto& c : t.tool_calls) parts.push_back(call_part(c));
      return hs::Response::json(200, answer(parts, model, id, finish_of(t), usage_of(t)).dump());
    }
    if (req.query("alt") != "sse")
      return gemini_error(400, "this stand-in streams with alt=sse only", "INVALID_ARGUMENT");
    hs::Response resp;
    resp.headers.set("Content-Type", "text/event-stream");
    resp.stream = [&s, t, model, id](hs::ChunkWriter& w) {
      EventWriter ev(s, w, t);
      auto send = [&](json::Value parts, const std::string& finish = "", const json::Value& usage = json::Value()) {
        return ev.send(answer(parts, model, id, finish, usage).dump());
      };
      for (const auto& r : t.reasoning)
        if (!send(json::Value::array({json::Value::object({{"text", r}, {"thought", true}})}))) return;
      for (const auto& p : t.text)
        if (!send(json::Value::array({json::Value::object({{"text", p}})}), "",
                  t.usage_every_chunk ? usage_of(t) : json::Value()))
          return;
      json::Value calls = json::Value::array();
      for (const auto& c : t.tool_calls) calls.push_back(call_part(c));
      send(calls, finish_of(t), usage_of(t));
    };
    return resp;
  });
}

}  // namespace corvanta::devcloud::api
