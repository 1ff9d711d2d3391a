/*
 * Supplies the turns that the model endpoints play back and the writer that streams them. Admin
 * routes append raw JSON turns to a queue in the state store; next_turn takes the front one and
 * parses it, or makes up an answer when the queue is empty. The endpoints put the resulting turn
 * into their own protocol and send events through EventWriter, which applies the scripted delays
 * and cut-offs and counts clients that go away. The queue and the statistics are shared between
 * requests, so one mutex covers each load, change and save.
 */
#include "devcloud/api/model_script.h"

#include <mutex>

#include "base/random.h"
#include "base/utf8.h"
#include "devcloud/api/common.h"
#include "devcloud/reply.h"

namespace corvanta::devcloud::api {

namespace hs = corvanta::httpserver;

namespace {

constexpr const char* kQueue = "admin:model:script";
constexpr const char* kStats = "admin:model:stats";

// Without the lock around load and save, two requests could take the same turn or lose an update.
// The mutex is not recursive, so code holding it must not call note_disconnect or next_turn, which
// lock it themselves.
std::mutex& script_mutex() {
  static std::mutex m;  // guards the queue and the statistics in the store
  return m;
}

// Accepts one string or a list of strings. The division matters: the streaming endpoints send each
// entry as a delta of its own.
std::vector<std::string> texts(const json::Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) out.push_back(v->as_string());
  for (const json::Value& p : v->as_array()) out.push_back(p.as_string());
  return out;
}

// A missing or non-numeric member gives the fallback. If as_int yields nothing, the double is used
// with its fraction cut off.
int64_t num(const json::Value& v, const char* key, int64_t fallback = 0) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_number()) return fallback;
  return m->as_int().value_or(static_cast<int64_t>(m->as_double()));
}

// Turns one queued JSON object into a turn. Absent fields get neutral values: status 0 means no
// HTTP failure, and -1 switches a cut-off off.
ScriptedTurn parse_turn(const json::Value& t) {
  ScriptedTurn out;
  out.text = texts(t.find("text"));
  out.reasoning = texts(t.find("reasoning"));
  if (const json::Value* calls = t.find("tool_calls")) {
    for (const json::Value& c : calls->as_array()) {
      ScriptedToolCall call;
      call.id = model_id("call_");
      call.name = c.get_string("name");
      const json::Value* args = c.find("arguments");
      // String arguments are kept as they are, even if they are not valid JSON, so a script can
      // play a malformed call. Other values are serialised, and missing ones become an empty
      // object.
      call.arguments = !args ? "{}" : args->is_string() ? args->as_string() : args->dump();
      // Zero or negative counts are raised to 1.
      call.fragments = static_cast<int>(std::max<int64_t>(1, num(c, "fragments", 1)));
      out.tool_calls.push_back(std::move(call));
    }
  }
  if (const json::Value* u = t.find("usage")) {
    out.input_tokens = num(*u, "input");
    out.output_tokens = num(*u, "output");
    out.cached_tokens = num(*u, "cached");
    out.reasoning_tokens = num(*u, "reasoning");
  }
  out.finish_reason = t.get_string("finish_reason");
  out.status = static_cast<int>(num(t, "status"));
  out.error = t.get_string("error");
  // The fallback is -1 and not 0, because 0 is a real setting: cut before the first event.
  out.break_after = num(t, "break_after", -1);
  out.end_after = num(t, "end_after", -1);
  out.event_delay_ms = num(t, "event_delay_ms");
  out.block_reason = t.get_string("block_reason");
  out.usage_every_chunk = t.find("usage_every_chunk") && t.find("usage_every_chunk")->as_bool();
  return out;
}

// Splits a text into pieces of a few characters, never inside a UTF-8 sequence.
std::vector<std::string> pieces_of(const std::string& text, size_t chars) {
  std::vector<std::string> out;
  std::string cur;
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    // The lead byte gives the length of the sequence: 0xE4 means three bytes. Ten characters in
    // groups of 4 come out as 4, 4 and 2. If the text ends inside a sequence, append takes only
    // the bytes that are left.
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    cur.append(text, i, len);
    i += len;
    if (++n == chars) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
      n = 0;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::vector<std::string> ScriptedToolCall::pieces() const {
  // Cut only between characters: every piece travels as a JSON text of its own.
  const size_t n = static_cast<size_t>(std::max(1, fragments));
  // Rounded up so that n steps cover the whole text: 10 bytes in 3 fragments give a step of 4 and
  // pieces of 4, 4 and 2. The count stays exact even for short text, so 2 bytes in 4 fragments end
  // with two empty pieces.
  const size_t step = (arguments.size() + n - 1) / n;
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    // The previous cut may have moved past this target to finish a character; max keeps the range
    // from running backwards, where to - from would wrap around. With step 1 and a three-byte
    // character, the first cut moves from 1 to 3, so the next target of 2 becomes 3 and that piece
    // is empty.
    size_t to = i + 1 == n ? arguments.size() : std::min(arguments.size(), std::max(from, (i + 1) * step));
    while (to < arguments.size() && (static_cast<unsigned char>(arguments[to]) & 0xC0) == 0x80) ++to;
    out.push_back(arguments.substr(from, to - from));
    from = to;
  }
  return out;
}

std::string ScriptedTurn::joined_text() const {
  std::string out;
  for (const auto& t : text) out += t;
  return out;
}

std::string ScriptedTurn::joined_reasoning() const {
  std::string out;
  for (const auto& t : reasoning) out += t;
  return out;
}

// Each user message with content overwrites the result, so the last one wins. If its list holds no
// part of the wanted type, such as only tool results, the text is empty and not that of an earlier
// message.
std::string last_user_text(const json::Value* items, std::string_view part_type) {
  std::string out;
  if (!items) return out;
  for (const json::Value& m : items->as_array()) {
    if (m.get_string("role") != "user") continue;
    const json::Value* c = m.find("content");
    if (!c) continue;
    if (c->is_string()) {
      out = c->as_string();
      continue;
    }
    out.clear();
    for (const json::Value& p : c->as_array())
      if (p.get_string("type") == part_type) out += p.get_string("text");
  }
  return out;
}

std::string model_id(const std::string& prefix) { return prefix + random_hex(12); }

namespace {

// Used both to recognise the canvas assistant and as the name of the call made for it.
constexpr const char* kAddNodeTool = "canvas_add_node";

// Whether the request offers the tool, in any protocol's tool list: {"name"} (Responses,
// Anthropic), {"function": {"name"}} (chat) or {"functionDeclarations": [{"name"}]} (Gemini).
bool offers_tool(const json::Value& body, std::string_view name) {
  const json::Value* tools = body.find("tools");
  if (!tools) return false;
  for (const json::Value& t : tools->as_array()) {
    if (t.get_string("name") == name) return true;
    if (const json::Value* f = t.find("function"); f && f->get_string("name") == name) return true;
    if (const json::Value* decls = t.find("functionDeclarations"))
      for (const json::Value& d : decls->as_array())
        if (d.get_string("name") == name) return true;
  }
  return false;
}

// Whether the conversation ends with a tool's result, in any protocol's form: a "tool"
// message (chat), a "function_call_output" item (Responses), a "tool_result" block
// (Anthropic) or a "functionResponse" part (Gemini).
bool ends_with_tool_result(const json::Value& body) {
  for (const char* key : {"messages", "input", "contents"}) {
    const json::Value* list = body.find(key);
    if (!list || !list->is_array() || list->as_array().empty()) continue;
    // Only the last entry counts. A tool result followed by a new user message is a new request,
    // not the end of a tool round.
    const json::Value& last = list->as_array().back();
    if (last.get_string("role") == "tool" || last.get_string("type") == "function_call_output") return true;
    if (const json::Value* c = last.find("content"); c && c->is_array())
      for (const json::Value& b : c->as_array())
        if (b.get_string("type") == "tool_result") return true;
    if (const json::Value* parts = last.find("parts"))
      for (const json::Value& p : parts->as_array())
        if (p.find("functionResponse")) return true;
  }
  return false;
}

}  // namespace

// The script comes first, then the canvas turn, then an echo of the user's text. The lock is held
// only while the queue is used, since the built-in answers touch no shared state.
ScriptedTurn next_turn(State& s, const std::string& user_text, const json::Value& body) {
  {
    std::lock_guard lk(script_mutex());
    auto q = load(s, kQueue);
    if (q && !q->as_array().empty()) {
      // Copied out before the erase, which would invalidate a reference to the front element.
      json::Value first = q->as_array().front();
      q->as_array().erase(q->as_array().begin());
      save(s, kQueue, *q);
      return parse_turn(first);
    }
  }
  // Something sensible for a person driving the program by hand. The canvas assistant
  // (recognised by its node tool) gets a short working turn: add an image node, then say so.
  if (offers_tool(body, kAddNodeTool)) {
    ScriptedTurn t;
    // The reply to a tool result is plain text. Without this check each result would bring another
    // call, and the assistant would go on adding nodes.
    if (ends_with_tool_result(body)) {
      t.text = pieces_of("已在画布上添加了一个图片节点，可以继续补充提示词后生成。", 4);
    } else {
      ScriptedToolCall call;
      call.id = model_id("call_");
      call.name = kAddNodeTool;
      call.arguments = json::Value::object({{"type", "image"}, {"note", "按你的要求新增的图片节点"}}).dump();
      t.tool_calls.push_back(std::move(call));
    }
    // A rough count from the byte length: 90 bytes give 40 tokens.
    t.input_tokens = static_cast<int64_t>(user_text.size() / 3 + 10);
    t.output_tokens = 12;
    return t;
  }
  std::string said = user_text;
  if (said.size() > 200) {
    // The limit is in bytes, so the cut steps back to the start of a character. In text made of
    // three-byte characters, 200 falls inside one and the cut moves to 198, keeping 66 characters.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(said[cut]) & 0xC0) == 0x80) --cut;
    said = said.substr(0, cut) + "…";
  }
  ScriptedTurn t;
  t.text = pieces_of("你好，我是开发环境的模拟模型。你刚才说：" + said, 6);
  t.input_tokens = static_cast<int64_t>(user_text.size() / 3 + 10);
  t.output_tokens = static_cast<int64_t>(t.text.size() * 3);
  return t;
}

// The bearer token is tried first, then the two key headers. The first one that is not empty
// decides, so an unknown bearer token is not rescued by a valid key header.
bool model_key_valid(State& s, const hs::Request& req) {
  std::string key = State::bearer(req);
  if (key.empty()) key = req.header("x-api-key");
  if (key.empty()) key = req.header("x-goog-api-key");
  return !key.empty() && s.user_for_token(key).has_value();
}

void note_disconnect(State& s) {
  std::lock_guard lk(script_mutex());
  json::Value st = load(s, kStats).value_or(json::Value::object());
  st.set("disconnects", num(st, "disconnects") + 1);
  save(s, kStats, st);
}

// Once ok_ is false, every later call returns false without writing. The cut-offs are checked
// before the delay and the write, and sent_ counts only events that were written.
bool EventWriter::send(const std::string& data, const std::string& event) {
  if (!ok_) return false;
  // With break_after 2, two events go out and the third call aborts the connection. If the stream
  // has no third event, nothing is cut.
  if (turn_.break_after >= 0 && sent_ >= turn_.break_after) {
    w_.abort();
    ok_ = false;
    return false;
  }
  if (turn_.end_after >= 0 && sent_ >= turn_.end_after) {
    ok_ = false;  // the body ends here, as a whole body would
    return false;
  }
  // The delay comes before each event, the first included. A false result from sleep ends the
  // stream without counting a disconnect.
  if (turn_.event_delay_ms > 0 && !s_.sleep(std::chrono::milliseconds(turn_.event_delay_ms))) {
    ok_ = false;
    return false;
  }
  // The blank line ends the event. The data must be a single line, since a raw line break in it
  // would split the field.
  std::string frame = event.empty() ? "" : "event: " + event + "\n";
  frame += "data: " + data + "\n\n";
  // Only a failed write counts as a disconnect; scripted breaks and ends return earlier and leave
  // the statistic alone.
  if (!w_.write(frame)) {
    note_disconnect(s_);
    ok_ = false;
    return false;
  }
  ++sent_;
  return true;
}

void register_model_admin(Router& r, State& s) {
  r.post("/admin/model/script", [&s](hs::Request& req) {
    auto b = json::parse(req.body);
    if (!b || !b->is_object() || !b->find("turns") || !b->find("turns")->is_array())
      return hs::Response::json(400, R"({"error":"body must be {\"turns\": [...]}"})");
    std::lock_guard lk(script_mutex());
    json::Value q = load(s, kQueue).value_or(json::Value::array());
    // New turns join the end of the queue in raw form and are parsed only when taken. Posting 3
    // while 2 are waiting reports 5 queued.
    for (const json::Value& t : b->find("turns")->as_array()) q.push_back(t);
    save(s, kQueue, q);
    return hs::Response::json(200, json::Value::object({{"queued", q.size()}}).dump());
  });
  r.handle("DELETE", "/admin/model/script", [&s](hs::Request&) {
    std::lock_guard lk(script_mutex());
    // Resets the disconnect count along with the queue, so the next script starts from zero.
    s.erase(kQueue);
    s.erase(kStats);
    return hs::Response::json(200, R"({"ok":true})");
  });
  r.get("/admin/model", [&s](hs::Request&) {
    // One lock spans both loads, so the two numbers belong to the same moment.
    std::lock_guard lk(script_mutex());
    json::Value q = load(s, kQueue).value_or(json::Value::array());
    json::Value st = load(s, kStats).value_or(json::Value::object());
    return hs::Response::json(
        200, json::Value::object({{"queued", q.size()}, {"disconnects", num(st, "disconnects")}}).dump());
  });
}

}  // namespace corvanta::devcloud::api

namespace corvanta::devcloud {
// Adds the admin routes and those of all the protocols to one router with one State, so every
// protocol draws its turns from the same queue.
void register_models(Router& r, State& s) {
  api::register_model_admin(r, s);
  api::register_model_chat(r, s);
  api::register_model_responses(r, s);
  api::register_model_messages(r, s);
  api::register_model_gemini(r, s);
}
}  // namespace corvanta::devcloud
