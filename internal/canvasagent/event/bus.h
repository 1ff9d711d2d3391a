// The in-process event bus: per-session and global subscribers, synchronous delivery on
// the publisher's thread. One bus serves the whole process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/canvasagent/event/event.h"

namespace corvanta::event {

// Every method may be called from any thread. Subscribing and unsubscribing return at once;
// Publish runs every sink on the caller's thread and returns when they have. The bus lock is
// held only to change or copy the subscriber lists, never while a sink runs, so a sink may
// publish, subscribe or unsubscribe from inside Deliver.
class Bus : public Publisher {
 public:
  // Removes its subscription; calling it again (or after the bus is gone) does nothing.
  using Unsubscribe = std::function<void()>;

  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A subscriber of every event.
  Unsubscribe SubscribeAll(std::shared_ptr<Sink> sink);
  // A subscriber of the events of one session.
  Unsubscribe Subscribe(const std::string& session_key, std::shared_ptr<Sink> sink);

  // Delivers the event, before returning, to the subscribers of its session (when it has
  // one) and then to the global subscribers, each in subscription order. A sink's failure
  // is logged as a warning and delivery goes on; the publisher learns of none.
  void Publish(const ExecEvent& ev) override;

 private:
  struct Subscription {
    uint64_t id;
    std::shared_ptr<Sink> sink;
  };
  struct Lists {
    std::shared_mutex mu;  // guards subs and all
    std::map<std::string, std::vector<Subscription>> subs;
    std::vector<Subscription> all;
  };
  std::shared_ptr<Lists> lists_ = std::make_shared<Lists>();
  std::atomic<uint64_t> next_id_{0};
};

}  // namespace corvanta::event
