// Cancellation, deadlines and request-scoped values for blocking work (Go's context).
// A Context is a cheap handle; children are cancelled with their parent.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace corvanta {

// A Context and copies of it may be used from any thread at once; nothing but sleep_for
// and wait blocks. A context ends on the thread that cancels it (the cancel function's
// caller, an ancestor's canceller, the process-wide deadline thread, or err() noticing a
// passed deadline): that thread runs the on_done callbacks, outside the context's lock.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline, no values.
  static Context background();
  Context();  // the background context

  // True once cancelled or past its deadline.
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded (by identity) once done; empty before.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // A stop token that is requested when this context ends (for std::stop_callback and
  // condition_variable_any waits).
  std::stop_token stop_token() const;

  // Calls `fn` once when the context ends (at once, on this thread, if it already has).
  // The callback is dropped when the returned handle is destroyed; destroying it does not
  // wait for a call already under way on the ending thread.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept = default;
    // Assigning over a registration ends it first, as destroying it would.
    Callback& operator=(Callback&& other) noexcept;
    ~Callback();

   private:
    void release() noexcept;
    friend class Context;
    std::shared_ptr<void> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Callback on_done(std::function<void()> fn) const;

  // Blocks for `d` or until the context ends; true when the full time passed.
  bool sleep_for(std::chrono::nanoseconds d) const;

  // Blocks on `cv` until `pred` holds or the context ends; true when `pred` holds.
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lock, stop_token(), pred);
  }

  // Value lookup through the chain of with_value contexts (nearest first).
  const std::any* value(const std::string& key) const;
  template <class T>
  const T* value_as(const std::string& key) const {
    const std::any* v = value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// A context and the function that cancels it (safe to call more than once, from any thread).
struct CancelableContext {
  Context ctx;
  std::function<void()> cancel;
};

CancelableContext with_cancel(const Context& parent);
CancelableContext with_deadline(const Context& parent, Context::Clock::time_point deadline);
CancelableContext with_timeout(const Context& parent, std::chrono::nanoseconds timeout);
Context with_value(const Context& parent, std::string key, std::any value);
// A context with the parent's values that is never cancelled and has no deadline, whatever
// becomes of the parent: for work that must finish after its caller was cancelled, such
// as recording what a cancelled turn did.
Context without_cancel(const Context& parent);

}  // namespace corvanta
