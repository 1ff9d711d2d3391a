// The websocket connections of "/api/ws": frames in and out, pushed events, and what the
// admin interface shows of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::devcloud {

// One frame in the wire layout: members "id", "type", "topic", "data", "ts" in this order,
// each left out when empty (zero for "ts"); `data_json` is raw JSON text.
std::string frame_text(const std::string& id, const std::string& type, const std::string& topic,
                       const std::string& data_json, int64_t ts);

// Every method may be called from any thread and returns at once: frames are queued on the
// connections, which send them on their own threads. Received frames are handled on the
// connection's thread; the lock is never held while sending or closing.
class Hub {
 public:
  // Serves a new connection of `user_id` (logged in with `token`).
  void attach(const std::shared_ptr<httpserver::WebSocket>& ws, int64_t user_id, const std::string& token);

  // Sends an "event" frame to the connections of `user_id` (0: all); the number reached.
  // An empty id becomes "evt-<n>", a ts of 0 the current Unix milliseconds.
  int push_event(std::string id, const std::string& topic, const std::string& data_json, int64_t ts,
                 int64_t user_id = 0);
  // Sends a text message as it is.
  int push_raw(const std::string& text, int64_t user_id = 0);

  // Connections (user, subscriptions) and the frames received, oldest first.
  json::Value snapshot() const;
  void clear_frames();
  // Ends every connection: with a close frame, or dropped without one. The number ended.
  int close_all(uint16_t code, bool drop);
  // Ends the connections opened with a token (logout, password change).
  void close_token(const std::string& token);
  // Whether application-level "ping" frames are answered with "pong" (default: yes).
  void set_pong(bool enabled);

 private:
  struct Conn {
    std::shared_ptr<httpserver::WebSocket> ws;
    int64_t user_id = 0;
    std::string token;
    std::set<std::string> topics;
  };
  void on_frame(int64_t conn_id, const std::string& text);

  mutable std::mutex mu_;  // guards every member below
  std::map<int64_t, Conn> conns_;
  int64_t next_conn_ = 1;
  int64_t next_event_ = 1;
  struct Received {
    int64_t conn = 0;
    int64_t user_id = 0;
    std::string text;
  };
  std::vector<Received> frames_;
  bool pong_ = true;
};

}  // namespace corvanta::devcloud
