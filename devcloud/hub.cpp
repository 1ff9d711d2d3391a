/*
 * Keeps a table of live websocket connections and moves JSON frames between them and the rest of
 * the program. An incoming message is logged with its sender, then answered or applied to that
 * connection's topic set; outgoing text is fanned out by user id. One mutex guards the shared
 * state, and code that sends or closes first copies the socket pointers under the lock, then uses
 * them after releasing it. Topic sets are recorded and reported, but push_raw selects receivers by
 * user id alone.
 */
#include "devcloud/hub.h"

#include "base/timefmt.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

namespace {
int64_t now_millis() { return timefmt::unix_millis(std::chrono::system_clock::now()); }
}  // namespace

std::string frame_text(const std::string& id, const std::string& type, const std::string& topic,
                       const std::string& data_json, int64_t ts) {
  json::Writer w;
  w.begin_object();
  if (!id.empty()) {
    w.key("id");
    w.string(id);
  }
  w.key("type");
  w.string(type);
  if (!topic.empty()) {
    w.key("topic");
    w.string(topic);
  }
  if (!data_json.empty()) {
    w.key("data");
    // Inserted verbatim, so the caller must pass valid JSON text or the whole frame becomes
    // unparsable.
    w.raw(data_json);
  }
  if (ts != 0) {
    w.key("ts");
    w.integer(ts);
  }
  w.end_object();
  return w.take();
}

void Hub::attach(const std::shared_ptr<hs::WebSocket>& ws, int64_t user_id, const std::string& token) {
  int64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_conn_++;
    // The entry must exist before the handlers are set, since on_frame ignores ids it cannot find.
    conns_[id] = Conn{ws, user_id, token, {}};
  }
  // The handlers hold the id rather than the shared pointer, which would make the socket own
  // itself. They also hold this, so the hub must outlive their last call.
  ws->on_message([this, id](std::string msg, bool) { on_frame(id, msg); });
  ws->on_close([this, id] {
    std::lock_guard lk(mu_);
    conns_.erase(id);
  });
}

void Hub::on_frame(int64_t conn_id, const std::string& text) {
  std::shared_ptr<hs::WebSocket> ws;
  bool pong = false;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return;
    ws = it->second.ws;
    // Logged before parsing, so snapshot also shows malformed frames; the log grows until
    // clear_frames.
    frames_.push_back({conn_id, it->second.user_id, text});
    pong = pong_;
  }
  auto frame = json::parse(text);
  if (!frame || !frame->is_object()) {
    ws->send_text(frame_text("", "error", "", R"({"code":"bad_frame","msg":"无法解析的帧"})", now_millis()));
    return;
  }
  std::string type = frame->get_string("type");
  const json::Value* data = frame->find("data");
  if (type == "ping") {
    // A ping's data is echoed: {"type":"ping","data":5} yields a pong with data 5. With pongs off,
    // the ping is dropped silently.
    if (pong) ws->send_text(frame_text("", "pong", "", data ? data->dump() : std::string(), now_millis()));
    return;
  }
  if (type == "sub" || type == "unsub") {
    std::vector<std::string> topics;
    bool replace = false;
    if (data) {
      if (const json::Value* t = data->find("topics"))
        for (const json::Value& v : t->as_array()) topics.push_back(v.as_string());
      if (const json::Value* r = data->find("replace")) replace = r->as_bool();
    }
    std::lock_guard lk(mu_);
    // The lock was released during parsing, so the connection may have closed meanwhile and must
    // be looked up again.
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return;
    if (type == "sub") {
      // With {a} stored and topics [b], the result is {b} with replace and {a, b} without; replace
      // with no topics empties the set.
      if (replace) it->second.topics.clear();
      it->second.topics.insert(topics.begin(), topics.end());
    } else {
      for (const std::string& t : topics) it->second.topics.erase(t);
    }
    return;
  }
  ws->send_text(frame_text("", "error", "",
                           json::Value::object({{"code", "unknown_type"}, {"msg", "未知的帧类型: " + type}}).dump(),
                           now_millis()));
}

int Hub::push_event(std::string id, const std::string& topic, const std::string& data_json, int64_t ts,
                    int64_t user_id) {
  {
    // Locked only for the counter: push_raw takes the same non-recursive mutex, so holding it
    // until then would deadlock.
    std::lock_guard lk(mu_);
    if (id.empty()) id = "evt-" + std::to_string(next_event_++);
  }
  if (ts == 0) ts = now_millis();
  return push_raw(frame_text(id, "event", topic, data_json, ts), user_id);
}

int Hub::push_raw(const std::string& text, int64_t user_id) {
  std::vector<std::shared_ptr<hs::WebSocket>> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_)
      if (user_id == 0 || c.user_id == user_id) targets.push_back(c.ws);
  }
  int n = 0;
  // Counts the sockets whose send_text reported success, not all that matched.
  for (auto& ws : targets) n += ws->send_text(text) ? 1 : 0;
  return n;
}

json::Value Hub::snapshot() const {
  std::lock_guard lk(mu_);
  json::Value conns = json::Value::array();
  for (const auto& [id, c] : conns_) {
    json::Value topics = json::Value::array();
    for (const std::string& t : c.topics) topics.push_back(t);
    conns.push_back(json::Value::object({{"id", id}, {"user_id", c.user_id}, {"topics", topics}}));
  }
  json::Value frames = json::Value::array();
  for (const Received& f : frames_)
    frames.push_back(json::Value::object({{"conn", f.conn}, {"user_id", f.user_id}, {"text", f.text}}));
  return json::Value::object({{"connections", conns}, {"frames", frames}});
}

void Hub::clear_frames() {
  std::lock_guard lk(mu_);
  frames_.clear();
}

int Hub::close_all(uint16_t code, bool drop) {
  std::vector<std::shared_ptr<hs::WebSocket>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_) all.push_back(c.ws);
  }
  // Entries are not erased here; each socket's on_close handler does that, and it needs the mutex.
  for (auto& ws : all) {
    if (drop)
      ws->drop();
    else
      ws->close(code, "");
  }
  return static_cast<int>(all.size());
}

void Hub::close_token(const std::string& token) {
  std::vector<std::shared_ptr<hs::WebSocket>> hit;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, c] : conns_)
      if (c.token == token) hit.push_back(c.ws);
  }
  for (auto& ws : hit) ws->close(1000, "");
}

void Hub::set_pong(bool enabled) {
  std::lock_guard lk(mu_);
  pong_ = enabled;
}

}  // namespace corvanta::devcloud
