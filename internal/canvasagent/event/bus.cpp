#include "internal/canvasagent/event/bus.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"

namespace corvanta::event {

namespace {

template <class S>
void erase_first(std::vector<S>& list, uint64_t id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const S& s) { return s.id == id; });
  if (it != list.end()) list.erase(it);
}

}  // namespace

Bus::Unsubscribe Bus::SubscribeAll(std::shared_ptr<Sink> sink) {
  const uint64_t id = ++next_id_;
  {
    std::unique_lock lk(lists_->mu);
    lists_->all.push_back({id, std::move(sink)});
  }
  std::weak_ptr<Lists> weak = lists_;
  return [weak, id] {
    auto l = weak.lock();
    if (!l) return;
    std::unique_lock lk(l->mu);
    erase_first(l->all, id);
  };
}

Bus::Unsubscribe Bus::Subscribe(const std::string& session_key, std::shared_ptr<Sink> sink) {
  const uint64_t id = ++next_id_;
  {
    std::unique_lock lk(lists_->mu);
    lists_->subs[session_key].push_back({id, std::move(sink)});
  }
  std::weak_ptr<Lists> weak = lists_;
  return [weak, id, session_key] {
    auto l = weak.lock();
    if (!l) return;
    std::unique_lock lk(l->mu);
    auto it = l->subs.find(session_key);
    if (it == l->subs.end()) return;
    erase_first(it->second, id);
    if (it->second.empty()) l->subs.erase(it);
  };
}

void Bus::Publish(const ExecEvent& ev) {
  if (!ev.SessionKey.empty()) {
    std::vector<Subscription> subs;
    {
      std::shared_lock lk(lists_->mu);
      auto it = lists_->subs.find(ev.SessionKey);
      if (it != lists_->subs.end()) subs = it->second;
    }
    for (const auto& s : subs)
      if (auto r = s.sink->Deliver(ev); !r)
        log::record(log::Level::Warn, "事件投递失败",
                    {{"type", ev.Type}, {"session", ev.SessionKey}, {"error", r.error().what()}});
  }
  std::vector<Subscription> all;
  {
    std::shared_lock lk(lists_->mu);
    all = lists_->all;
  }
  for (const auto& s : all)
    if (auto r = s.sink->Deliver(ev); !r)
      log::record(log::Level::Warn, "事件投递失败（全局订阅）", {{"type", ev.Type}, {"error", r.error().what()}});
}

}  // namespace corvanta::event
