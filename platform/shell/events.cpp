/*
 * Keeps listeners in a map keyed by handle and delivers events to them by name. emit() first calls
 * the UI sink and then goes through dispatch(), which events from the UI enter directly. Both copy
 * what they need under the lock and release it before calling out, so a sink or listener may call
 * back into the hub without deadlock.
 */
#include "platform/shell/events.h"

#include <thread>

#include "base/guard.h"

namespace corvanta::shell {

EventHub::EventHub(std::string tag) : tag_(std::move(tag)) {}

uint64_t EventHub::on(const std::string& name, Listener fn) {
  uint64_t id = next_++;
  std::lock_guard lk(state_->mu);
  // Shared ownership lets a listener thread that has already started finish its call after off()
  // has erased the entry.
  state_->listeners.emplace(id, std::pair{name, std::make_shared<Listener>(std::move(fn))});
  return id;
}

void EventHub::off(uint64_t handle) {
  std::lock_guard lk(state_->mu);
  state_->listeners.erase(handle);
}

void EventHub::off_all(const std::string& name) {
  std::lock_guard lk(state_->mu);
  std::erase_if(state_->listeners, [&](const auto& kv) { return kv.second.first == name; });
}

void EventHub::set_ui_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(state_->mu);
  state_->sink = std::move(sink);
}

std::string EventHub::frame(const std::string& name, const json::Value& data) {
  json::Writer w(json::EncodeOptions{true, "", "", false});
  w.begin_object();
  w.key("t");
  w.string("event");
  w.key("name");
  w.string(name);
  w.key("data");
  w.value(data);
  w.end_object();
  // An encoding error yields an empty frame; emit() then skips the sink but still dispatches to
  // the in-process listeners.
  if (w.error()) return {};
  return w.take();
}

void EventHub::emit(const std::string& name, const json::Value& data) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lk(state_->mu);
    sink = state_->sink;
  }
  if (sink) {
    std::string f = frame(name, data);
    if (!f.empty()) sink(f);
  }
  dispatch(name, data);
}

void EventHub::dispatch(const std::string& name, const json::Value& data) {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lk(state_->mu);
    for (const auto& [id, entry] : state_->listeners)
      if (entry.first == name) targets.push_back(entry.second);
  }
  // The targets are fixed by now: off() no longer stops these calls, and a listener added from
  // here on misses this event.
  for (auto& fn : targets) {
    // Detached: a listener may outlive the caller; it owns what it uses.
    std::thread([tag = tag_, fn, data] { guard::run(tag, [&] { (*fn)(data); }); }).detach();
  }
}

}  // namespace corvanta::shell
