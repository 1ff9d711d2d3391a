// The in-process topic bus that fans the backend's websocket events out to their
// subscribers, and the topic patterns shared by the backend and the UI.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "internal/wsclient/logger.h"

namespace corvanta::wsclient {

// A business event pushed by the server, as the bus carries it.
struct Event {
  std::string ID;
  std::string Topic;
  json::Raw Data;
  int64_t TS = 0;
};
inline auto json_fields(const Event*) {
  return json::fields(json::field(&Event::ID, "id").omitempty(), json::field(&Event::Topic, "topic"),
                      json::field(&Event::Data, "data").omitempty(), json::field(&Event::TS, "ts").omitempty());
}

using Handler = std::function<void(const Event&)>;

// "*" matches every topic; a pattern ending in ".*" every topic that begins with the
// pattern less its final "*"; any other pattern only the identical topic.
bool MatchTopic(std::string_view pattern, std::string_view topic);

// Every method may be called from any thread. Subscribing and unsubscribing return at once;
// Publish runs the handlers on the caller's thread and returns when they have. The lock is
// never held while a handler runs.
class Bus {
 public:
  explicit Bus(Logger logger = {});

  // Registers `h` for topics matching `pattern`; the returned function removes it (a second
  // call does nothing). A missing handler registers nothing.
  std::function<void()> Subscribe(std::string pattern, Handler h);

  // Delivers `e` to every matching subscriber, in subscription order, on the calling
  // thread. A handler that throws is logged and the next one still gets the event; a
  // handler may subscribe or unsubscribe.
  void Publish(const Event& e);

 private:
  struct subscription {
    uint64_t id;
    std::string pattern;
    Handler h;
  };
  std::shared_mutex mu_;  // guards subs_
  std::vector<subscription> subs_;
  std::atomic<uint64_t> nextID_{0};
  Logger logger_;
};

}  // namespace corvanta::wsclient
