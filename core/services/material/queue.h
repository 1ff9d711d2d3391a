// The local parse line: at most `limit` parses run at once, the others wait in arrival
// order; an id is never waiting or running twice through add().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/context.h"

namespace corvanta::services::material {

// Every method may be called from any thread and returns at once, except stop (and the
// destructor), which waits for the parse threads and so must not be called from a run or
// its after-step. Each parse runs on a thread of its own; the run and its after-step are
// called there, never under the queue's lock, and may call add, drop and ids.
class ParseQueue {
 public:
  // Runs one parse on its own thread and answers what to do once its slot is freed (the
  // parse's last event, so the next waiting parse is already starting when it is sent).
  using Run = std::function<std::function<void()>(int64_t id, const Context& ctx)>;

  ParseQueue(int limit, Run run);
  // Cancels the running parses and waits for their threads.
  ~ParseQueue();

  struct Added {
    bool added = false;    // the id was neither waiting nor running
    bool waiting = false;  // it joined the waiting line instead of starting
  };
  Added add(int64_t id);
  // Takes the ids out of the waiting line and out of the known set. A running parse is not
  // stopped; the same id can be added and started again meanwhile.
  void drop(const std::vector<int64_t>& ids);
  // Every id waiting or running, in no particular order.
  std::vector<int64_t> ids() const;
  // Starts nothing more, cancels the running parses and waits until their threads end.
  void stop();

 private:
  void start(int64_t id);
  void finish(int64_t id);

  const int limit_;
  const Run run_;
  CancelableContext root_;
  mutable std::mutex mu_;                 // guards every member below
  std::condition_variable threads_done_;  // signalled when a parse thread ends
  int active_ = 0;
  std::deque<int64_t> pending_;
  std::set<int64_t> known_;
  // Parses running per id: a dropped id re-added while its first parse runs has two, and
  // stays known until both have finished.
  std::map<int64_t, int> running_;
  int threads_ = 0;
  bool stopping_ = false;
};

}  // namespace corvanta::services::material
