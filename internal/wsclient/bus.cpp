/*
 * Keeps subscriptions in a list, in the order they were made, each with an id that its unsubscribe
 * function later looks up. Publishing copies the list under a shared lock and runs the handlers
 * from the copy, so a handler can change the list without a deadlock.
 */
#include "internal/wsclient/bus.h"

#include <mutex>

#include "base/guard.h"

namespace corvanta::wsclient {

bool MatchTopic(std::string_view pattern, std::string_view topic) {
  if (pattern == "*") return true;
  if (pattern.size() >= 2 && pattern.ends_with(".*")) return topic.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == topic;
}

Bus::Bus(Logger logger) : logger_(logger ? std::move(logger) : ProcessLogger()) {}

std::function<void()> Bus::Subscribe(std::string pattern, Handler h) {
  if (!h) return [] {};
  uint64_t id = ++nextID_;
  {
    std::unique_lock lk(mu_);
    subs_.push_back({id, std::move(pattern), std::move(h)});
  }
  // The function holds a plain pointer to the bus, so it must not be called once the bus is gone.
  return [this, id] {
    std::unique_lock lk(mu_);
    std::erase_if(subs_, [id](const subscription& s) { return s.id == id; });
  };
}

void Bus::Publish(const Event& e) {
  // A handler removed while this runs may still get the event, as it stays in the copy.
  std::vector<subscription> subs;
  {
    std::shared_lock lk(mu_);
    subs = subs_;
  }
  for (const subscription& s : subs) {
    if (!MatchTopic(s.pattern, e.Topic)) continue;
    try {
      s.h(e);
    } catch (...) {
      logger_(log::Level::Warn, "WS 事件处理器 panic",
              {{"topic", e.Topic}, {"pattern", s.pattern}, {"panic", guard::describe_current_exception()}});
    }
  }
}

}  // namespace corvanta::wsclient
