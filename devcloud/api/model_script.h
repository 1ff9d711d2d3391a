// The scripted model behind the model endpoints of every protocol. Tests (and the admin
// interface) queue turns; each model request takes the next turn, or the default answer
// when none is queued. A turn says what the model produces, protocol-neutrally:
//   {"text": "..." or ["piece", ...],        text deltas, in order
//    "reasoning": "..." or [...],            reasoning deltas, before the text
//    "tool_calls": [{"name", "arguments", "fragments": n}],  arguments split into n pieces
//    "usage": {"input": n, "output": n, "cached": n, "reasoning": n},
//    "finish_reason": "stop" | "length" | ...  (default: "tool_calls" with calls, else "stop"),
//    "status": 4xx/5xx with "error": text      answer with an error instead,
//    "error": text alone                       streamed: the protocol's in-band error after the
//                                              text, which ends the stream,
//    "break_after": n                          streamed: cut the connection after n events,
//    "end_after": n                            streamed: end the body cleanly after n events,
//                                              before the protocol's closing event,
//    "event_delay_ms": n                       streamed: pause before each event,
//    "block_reason": "SAFETY"                  Gemini: a blocked prompt (no candidates),
//    "usage_every_chunk": true                 Gemini streams: usage on the text chunks too}
// Every protocol's endpoint turns the same turn into its own wire form, so one script drives
// whichever protocol a test speaks.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "devcloud/router.h"
#include "devcloud/state.h"

namespace corvanta::devcloud::api {

struct ScriptedToolCall {
  std::string id;  // unique per call
  std::string name, arguments;
  int fragments = 1;
  // The arguments cut into `fragments` pieces (at least one, possibly empty).
  std::vector<std::string> pieces() const;
};

struct ScriptedTurn {
  std::vector<std::string> text, reasoning;
  std::vector<ScriptedToolCall> tool_calls;
  int64_t input_tokens = 0, output_tokens = 0, cached_tokens = 0, reasoning_tokens = 0;
  std::string finish_reason;
  int status = 0;
  std::string error;
  int64_t break_after = -1;  // -1: never
  int64_t end_after = -1;    // -1: never
  int64_t event_delay_ms = 0;
  std::string block_reason;        // Gemini: the prompt is blocked with this reason
  bool usage_every_chunk = false;  // Gemini streams: usage on every text chunk too

  std::string joined_text() const;
  std::string joined_reasoning() const;
};

// Takes the next queued turn. With an empty queue: for a request that offers the canvas
// assistant's "canvas_add_node" tool, a call of it (or, once its result is back, a short
// text); for any other request an echo of `user_text`. `body` is the request as received.
ScriptedTurn next_turn(State& s, const std::string& user_text, const json::Value& body);
// The text of the last "user" entry of a list of messages or input items: its "content"
// when that is text, else the joined "text" of its parts of type `part_type`.
std::string last_user_text(const json::Value* items, std::string_view part_type);
// A new unique id with the prefix ("call_", "msg_", ...).
std::string model_id(const std::string& prefix);

// The key of a model request (Bearer, x-api-key or x-goog-api-key) must be a login token.
bool model_key_valid(State& s, const httpserver::Request& req);
// Counts a streamed answer whose client went away before its end (read by the admin).
void note_disconnect(State& s);

// Streams SSE events with the turn's delay and break rules; false when the client left or
// the turn cut the stream.
class EventWriter {
 public:
  EventWriter(State& s, httpserver::ChunkWriter& w, const ScriptedTurn& turn) : s_(s), w_(w), turn_(turn) {}
  bool send(const std::string& data, const std::string& event = "");
  bool ok() const { return ok_; }

 private:
  State& s_;
  httpserver::ChunkWriter& w_;
  const ScriptedTurn& turn_;
  int64_t sent_ = 0;
  bool ok_ = true;
};

// /admin/model/script (POST: queue turns {"turns": [...]}; DELETE: clear), /admin/model
// (GET: {"queued", "disconnects"}).
void register_model_admin(Router& r, State& s);
// /v1/chat/completions.
void register_model_chat(Router& r, State& s);
// /v1/responses and /v1/responses/{id}.
void register_model_responses(Router& r, State& s);
// /v1/messages.
void register_model_messages(Router& r, State& s);
// /v1beta/models/{model}:generateContent and :streamGenerateContent.
void register_model_gemini(Router& r, State& s);

}  // namespace corvanta::devcloud::api
