// A one-shot completion signal: set once, waited on by any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvanta::canvasgen {

// Every method may be called from any thread; Set and IsSet return at once, Wait blocks up
// to its time-out.
class Signal {
 public:
  void Set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  // True when the signal was set within `timeout`.
  bool Wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return set_; });
  }

  static std::shared_ptr<Signal> Done() {
    auto s = std::make_shared<Signal>();
    s->Set();
    return s;
  }

 private:
  mutable std::mutex mu_;               // guards set_
  mutable std::condition_variable cv_;  // signalled when set
  bool set_ = false;
};

}  // namespace corvanta::canvasgen
