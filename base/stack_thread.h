// Threads with a stack of a size their owner chooses: std::thread takes the process default
// (which follows `ulimit -s`, 2 MiB when unlimited), too little for some work and more than
// many small threads need. Starting one can fail (the process's thread limit); the failure is
// a value, never an exception.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace corvanta {

class StackThread {
 public:
  StackThread() = default;
  StackThread(StackThread&& o) noexcept : id_(o.id_), joinable_(o.joinable_) { o.joinable_ = false; }
  StackThread& operator=(StackThread&& o) noexcept;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  ~StackThread();  // joins

  // Runs `fn` on a new thread with `stack_bytes` of stack. `fn` must not throw (guard it).
  static Result<StackThread> start(size_t stack_bytes, std::function<void()> fn);
  // The same, detached: the thread ends by itself.
  static Result<void> start_detached(size_t stack_bytes, std::function<void()> fn);

  bool joinable() const { return joinable_; }
  void join();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

}  // namespace corvanta
