/*
 * Runs queued parses on detached threads, at most limit_ at once, and keeps the surplus ids in
 * order. add either takes a free slot and calls start, or puts the id in pending_. Each thread
 * runs the parse, calls finish to pass its slot on, then runs the after-step. mu_ guards the
 * counters and id sets, and stop waits until threads_ falls to zero.
 */
#include "core/services/material/queue.h"

#include <algorithm>
#include <thread>

#include "base/guard.h"

namespace corvanta::services::material {

ParseQueue::ParseQueue(int limit, Run run)
    : limit_(limit), run_(std::move(run)), root_(with_cancel(Context::background())) {}

ParseQueue::~ParseQueue() { stop(); }

ParseQueue::Added ParseQueue::add(int64_t id) {
  {
    std::lock_guard lock(mu_);
    if (known_.contains(id)) return {};
    known_.insert(id);
    if (stopping_ || active_ >= limit_) {
      pending_.push_back(id);
      return {true, true};
    }
    ++active_;
    ++running_[id];
    // Counted before the thread exists, so stop cannot see zero while a start is still on its way.
    ++threads_;
  }
  start(id);
  return {true, false};
}

void ParseQueue::start(int64_t id) {
  std::thread([this, id] {
    std::function<void()> after;
    guard::run("material.parse", [&] { after = run_(id, root_.ctx); });
    finish(id);
    if (after) guard::run("material.parse", after);
    std::lock_guard lock(mu_);
    --threads_;
    // Notified with mu_ held, so stop cannot return and let the condition variable be destroyed
    // during this call.
    threads_done_.notify_all();
  }).detach();
}

void ParseQueue::finish(int64_t id) {
  std::optional<int64_t> next;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end() && --it->second <= 0) running_.erase(it);
    // A dropped id may be back in the line while its first parse runs, so it must stay known.
    bool waiting = std::find(pending_.begin(), pending_.end(), id) != pending_.end();
    if (!running_.contains(id) && !waiting) known_.erase(id);
    if (!pending_.empty() && !stopping_) {
      next = pending_.front();
      pending_.pop_front();
      ++running_[*next];
      // The slot passes straight to the next id and active_ stays as it is: with limit 2 and one
      // id waiting, a finish leaves it at 2.
      ++threads_;
    } else {
      --active_;
    }
  }
  if (next) start(*next);
}

void ParseQueue::drop(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  for (int64_t id : ids) {
    pending_.erase(std::remove(pending_.begin(), pending_.end(), id), pending_.end());
    known_.erase(id);
  }
}

std::vector<int64_t> ParseQueue::ids() const {
  std::lock_guard lock(mu_);
  return {known_.begin(), known_.end()};
}

void ParseQueue::stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  pending_.clear();
  root_.cancel();
  threads_done_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace corvanta::services::material
