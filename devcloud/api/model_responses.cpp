// /v1/responses of the scripted model: create (whole or streamed), and retrieve a stored
// response, whole or as its stream replayed after a sequence number ("starting_after").
#include <ctime>

#include "devcloud/api/common.h"
#include "devcloud/api/model_script.h"

namespace corvanta::devcloud::api {

namespace hs = corvanta::httpserver;

namespace {

// Store key prefix for saved responses. The create and retrieve handlers both append the response
// id to it, so they must go on sharing it.
constexpr const char* kStored = "model:response:";

// The error type is the same for every status, including 401, 404 and scripted failures; only the
// status and the message vary.
hs::Response responses_error(int status, const std::string& message) {
  return hs::Response::json(
      status,
      json::Value::object(
          {{"error",
            json::Value::object(
                {{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr}, {"code", nullptr}})}})
          .dump());
}

// The input may be a plain string or a list of items. A missing input reaches last_user_text as
// null and gives an empty text.
std::string input_text(const json::Value& body) {
  const json::Value* in = body.find("input");
  if (in && in->is_string()) return in->as_string();
  return last_user_text(in, "input_text");
}

// Cached and reasoning tokens are a breakdown of the input and output counts, so the total leaves
// them out. Input 100 with 40 cached and output 20 with 5 reasoning totals 120.
json::Value usage_of(const ScriptedTurn& t) {
  return json::Value::object(
      {{"input_tokens", t.input_tokens},
       {"input_tokens_details", json::Value::object({{"cached_tokens", t.cached_tokens}})},
       {"output_tokens", t.output_tokens},
       {"output_tokens_details", json::Value::object({{"reasoning_tokens", t.reasoning_tokens}})},
       {"total_tokens", t.input_tokens + t.output_tokens}});
}

// The whole answer and the events that stream it, made together so a replay matches.
struct Built {
  // The final state of the response: what an unstreamed request gets, and what is stored for
  // retrieval.
  json::Value response;
  // In sending order; the event at position i carries sequence_number i.
  std::vector<json::Value> events;
};

// Walks the turn once in the order reasoning, text, tool calls, recording events and collecting
// the finished items in output. Nothing is sent from here: the caller chooses between the response
// and the events, and may store both.
Built build(const ScriptedTurn& t, const json::Value& req) {
  const std::string id = model_id("resp_");
  const int64_t created = static_cast<int64_t>(std::time(nullptr));
  // The opening state, from which the failed and finished forms are later derived, so id and
  // created_at agree in all of them.
  json::Value base = json::Value::object(
      {{"id", id},
       {"object", "response"},
       {"created_at", created},
       {"status", "in_progress"},
       {"model", req.get_string("model")},
       {"output", json::Value::array()},
       {"previous_response_id", req.find("previous_response_id") ? *req.find("previous_response_id") : json::Value()},
       {"usage", nullptr}});
  if (const json::Value* ins = req.find("instructions")) base.set("instructions", *ins);
  Built b;
  int64_t seq = 0;
  // Numbers events from 0 without gaps. Replay after a given number depends on this, so each event
  // must be recorded through this helper.
  auto ev = [&](const std::string& type, json::Value v) {
    v.set("type", type);
    v.set("sequence_number", seq++);
    b.events.push_back(std::move(v));
  };
  ev("response.created", json::Value::object({{"response", base}}));
  ev("response.in_progress", json::Value::object({{"response", base}}));
  json::Value output = json::Value::array();
  // Advances once per finished item, together with the push into output, so output_index is also
  // the item's position in the final list.
  int64_t index = 0;
  if (!t.reasoning.empty()) {
    const std::string rid = model_id("rs_");
    json::Value item = json::Value::object({{"type", "reasoning"}, {"id", rid}, {"summary", json::Value::array()}});
    ev("response.output_item.added", json::Value::object({{"output_index", index}, {"item", item}}));
    ev("response.reasoning_summary_part.added",
       json::Value::object({{"item_id", rid},
                            {"output_index", index},
                            {"summary_index", 0},
                            {"part", json::Value::object({{"type", "summary_text"}, {"text", ""}})}}));
    // One delta goes out per scripted piece. The done event and the finished item then repeat the
    // joined text, so a client can check or replace what it gathered.
    for (const auto& r : t.reasoning)
      ev("response.reasoning_summary_text.delta",
         json::Value::object({{"item_id", rid}, {"output_index", index}, {"summary_index", 0}, {"delta", r}}));
    ev("response.reasoning_summary_text.done",
       json::Value::object(
           {{"item_id", rid}, {"output_index", index}, {"summary_index", 0}, {"text", t.joined_reasoning()}}));
    item.set("summary",
             json::Value::array({json::Value::object({{"type", "summary_text"}, {"text", t.joined_reasoning()}})}));
    ev("response.output_item.done", json::Value::object({{"output_index", index}, {"item", item}}));
    output.push_back(item);
    ++index;
  }
  // The events nest: item added, part added, text deltas, text done, part done, item done. The
  // part and the item are filled in only after the deltas, so the added events show them empty.
  if (!t.text.empty()) {
    const std::string mid = model_id("msg_");
    json::Value item = json::Value::object({{"type", "message"},
                                            {"id", mid},
                                            {"status", "in_progress"},
                                            {"role", "assistant"},
                                            {"content", json::Value::array()}});
    ev("response.output_item.added", json::Value::object({{"output_index", index}, {"item", item}}));
    json::Value part =
        json::Value::object({{"type", "output_text"}, {"text", ""}, {"annotations", json::Value::array()}});
    ev("response.content_part.added",
       json::Value::object({{"item_id", mid}, {"output_index", index}, {"content_index", 0}, {"part", part}}));
    for (const auto& piece : t.text)
      ev("response.output_text.delta",
         json::Value::object({{"item_id", mid}, {"output_index", index}, {"content_index", 0}, {"delta", piece}}));
    ev("response.output_text.done",
       json::Value::object(
           {{"item_id", mid}, {"output_index", index}, {"content_index", 0}, {"text", t.joined_text()}}));
    part.set("text", t.joined_text());
    ev("response.content_part.done",
       json::Value::object({{"item_id", mid}, {"output_index", index}, {"content_index", 0}, {"part", part}}));
    item.set("status", "completed");
    item.set("content", json::Value::array({part}));
    ev("response.output_item.done", json::Value::object({{"output_index", index}, {"item", item}}));
    output.push_back(item);
    ++index;
  }
  if (!t.error.empty()) {
    // A failure after the answer began travels in band: the stream's "error" event ends it.
    ev("error", json::Value::object({{"code", "server_error"}, {"message", t.error}, {"param", nullptr}}));
    // The failed response keeps the items finished so far, leaves usage null and has no tool
    // calls, since this branch returns before them. An unstreamed request receives this object
    // with HTTP status 200.
    json::Value failed = base;
    failed.set("status", "failed");
    failed.set("error", json::Value::object({{"code", "server_error"}, {"message", t.error}}));
    failed.set("output", output);
    b.response = std::move(failed);
    return b;
  }
  // Each call has two ids: a fresh item id that its events refer to, and call_id, which is the id
  // of the scripted call itself.
  for (const auto& c : t.tool_calls) {
    const std::string fid = model_id("fc_");
    json::Value item = json::Value::object({{"type", "function_call"},
                                            {"id", fid},
                                            {"call_id", c.id},
                                            {"name", c.name},
                                            {"arguments", ""},
                                            {"status", "in_progress"}});
    ev("response.output_item.added", json::Value::object({{"output_index", index}, {"item", item}}));
    // Fragments are cut from the raw argument text, so joined in order they equal the arguments in
    // the done event.
    for (const auto& piece : c.pieces())
      ev("response.function_call_arguments.delta",
         json::Value::object({{"item_id", fid}, {"output_index", index}, {"delta", piece}}));
    ev("response.function_call_arguments.done",
       json::Value::object({{"item_id", fid}, {"output_index", index}, {"arguments", c.arguments}}));
    item.set("arguments", c.arguments);
    item.set("status", "completed");
    ev("response.output_item.done", json::Value::object({{"output_index", index}, {"item", item}}));
    output.push_back(item);
    ++index;
  }
  json::Value done = base;
  // Only "length" makes the response incomplete; any other finish reason ends as completed.
  const bool incomplete = t.finish_reason == "length";
  done.set("status", incomplete ? "incomplete" : "completed");
  if (incomplete) done.set("incomplete_details", json::Value::object({{"reason", "max_output_tokens"}}));
  done.set("output", output);
  done.set("usage", usage_of(t));
  // The closing event carries the same object that becomes the whole response, so a streaming
  // client ends with what a plain request would have received.
  ev(incomplete ? "response.incomplete" : "response.completed", json::Value::object({{"response", done}}));
  b.response = std::move(done);
  return b;
}

// Sends the recorded events numbered above after. Numbering starts at 0, so -1 sends them all, and
// 3 resumes with event 4.
hs::Response stream_events(State& s, ScriptedTurn t, std::vector<json::Value> events, int64_t after) {
  hs::Response resp;
  resp.headers.set("Content-Type", "text/event-stream");
  resp.headers.set("Cache-Control", "no-cache");
  // The turn and the events are moved into the callback because it leaves with the response, after
  // this function's parameters are gone.
  resp.stream = [&s, t = std::move(t), events = std::move(events), after](hs::ChunkWriter& w) {
    EventWriter ew(s, w, t);
    for (const auto& e : events) {
      // Skipped events never reach the writer, so they cause no delay and do not count toward
      // break_after or end_after. The lookup is dereferenced unchecked, which relies on build
      // having numbered every event.
      if (e.find("sequence_number")->as_int().value_or(0) <= after) continue;
      if (!ew.send(e.dump(), e.get_string("type"))) return;
    }
  };
  return resp;
}

}  // namespace

void register_model_responses(Router& r, State& s) {
  r.post("/v1/responses", [&s](hs::Request& req) {
    if (!model_key_valid(s, req)) return responses_error(401, "Invalid API key");
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return responses_error(400, "request body must be a JSON object");
    if (body->get_string("model").empty()) return responses_error(400, "model is required");
    // Called after the checks, because it takes the next turn off the script queue; a request
    // refused above uses up nothing.
    ScriptedTurn t = next_turn(s, input_text(*body), *body);
    if (t.status != 0) return responses_error(t.status, t.error.empty() ? "scripted failure" : t.error);
    Built b = build(t, *body);
    const json::Value* store = body->find("store");
    // Storing is the default: a request without "store" is saved. With "store" false it is saved
    // only if "background" is true.
    if (!store || store->as_bool() || (body->find("background") && body->find("background")->as_bool())) {
      json::Value events = json::Value::array();
      for (const auto& e : b.events) events.push_back(e);
      // Saved before any event is sent, so a response whose stream is broken off can still be
      // fetched and replayed from its last seen number.
      save(s, kStored + b.response.get_string("id"),
           json::Value::object({{"response", b.response}, {"events", events}}));
    }
    const json::Value* stream = body->find("stream");
    if (!stream || !stream->as_bool()) return hs::Response::json(200, b.response.dump());
    return stream_events(s, std::move(t), std::move(b.events), -1);
  });
  r.get("/v1/responses/*", [&s](hs::Request& req) {
    if (!model_key_valid(s, req)) return responses_error(401, "Invalid API key");
    // The id is whatever follows the fixed prefix of the path.
    const std::string id = req.path.substr(std::string("/v1/responses/").size());
    auto stored = load(s, kStored + id);
    if (!stored) return responses_error(404, "No response found with id '" + id + "'.");
    // Only the exact value "true" selects the stream; anything else returns the stored response
    // whole.
    if (req.query("stream") != "true") return hs::Response::json(200, stored->find("response")->dump());
    int64_t after = -1;
    // Without the parameter, after stays -1 and the replay starts from the first event. A value
    // that is not an integer is refused with 400.
    if (std::string a = req.query("starting_after"); !a.empty()) {
      if (!json::detail::parse_int(a, after)) return responses_error(400, "starting_after must be an integer");
    }
    std::vector<json::Value> events = stored->find("events")->as_array();
    // The replay gets a fresh turn, so breaks, early ends and delays scripted for the original
    // request do not carry over to it.
    return stream_events(s, ScriptedTurn{}, std::move(events), after);
  });
}

}  // namespace corvanta::devcloud::api
