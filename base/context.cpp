/*
 * Implements contexts as a chain of shared states, each pointing to its parent. Lookups of
 * cancellation, deadline and stop token walk up to the nearest cancelable state and stop there,
 * while a value lookup goes on until a key matches or the chain ends. Ending travels downwards: a
 * state is marked ended and its callbacks and children are taken under its lock, then run and
 * cancelled with the lock released. One detached timer thread feeds passed deadlines into that
 * same path.
 */
#include "base/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace corvanta {

// The parent link is strong and the child links are weak, so a child keeps its ancestors alive
// without forming a cycle. mu guards ended, error, next_id, callbacks and children. The parent,
// flags, deadline and value are set before the state is shared and stay unchanged, so they are
// read without the lock.
struct Context::State {
  std::shared_ptr<State> parent;
  std::mutex mu;
  bool cancelable = false;
  bool ended = false;
  std::optional<Error> error;
  std::optional<Clock::time_point> deadline;
  std::stop_source stop;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  // The value of a with_value context.
  std::string key;
  std::any value;
  bool has_value = false;
  ~State();
  void cancel(const Error& why);
};

namespace {

// One process-wide timer thread ends contexts whose deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      q_.push({when, std::move(s)});
    }
    // The new deadline may be earlier than the one the thread is sleeping towards, so it has to
    // wake and look at the top again.
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> s;
    // With std::greater this puts the earliest deadline on top of the queue.
    bool operator>(const Item& o) const { return when > o.when; }
  };
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (s) {
        // Ending a context runs its callbacks here, and one that creates a context with a deadline
        // calls add(), which would deadlock if mu_ were still held.
        lk.unlock();
        s->cancel(ErrDeadlineExceeded());
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
};

}  // namespace

Context::State::~State() = default;

void Context::State::cancel(const Error& why) {
  std::map<uint64_t, std::function<void()>> cbs;
  std::vector<std::weak_ptr<State>> kids;
  {
    std::lock_guard lk(mu);
    // The first end wins: a later call changes neither the error nor runs a callback again.
    if (ended) return;
    ended = true;
    error = why;
    // Taken out under the lock but run after it, because a callback may use this same context,
    // whose methods lock mu.
    cbs.swap(callbacks);
    kids.swap(children);
  }
  stop.request_stop();
  for (auto& [id, fn] : cbs) fn();
  for (auto& k : kids)
    if (auto c = k.lock()) c->cancel(why);
}

Context::Context() : s_(background().s_) {}

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(std::shared_ptr<State>(root));
}

bool Context::done() const {
  if (!s_) return false;
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->cancelable) {
      std::lock_guard lk(s->mu);
      if (s->ended) return true;
      if (s->deadline && Clock::now() >= *s->deadline) {
        // The timer thread may not have fired yet; report the deadline now.
        return true;
      }
      return false;  // a cancelable state mirrors its ancestors through propagation
    }
  }
  return false;
}

std::optional<Error> Context::err() const {
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->cancelable) {
      std::unique_lock lk(s->mu);
      if (s->ended) return s->error;
      if (s->deadline && Clock::now() >= *s->deadline) {
        // cancel() locks the same mutex. The error is read again afterwards because another thread
        // may have ended the context first, with a different error.
        lk.unlock();
        s->cancel(ErrDeadlineExceeded());
        lk.lock();
        return s->error;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The nearest cancelable state is enough, since make_child has already folded an earlier parent
// deadline into it.
std::optional<Context::Clock::time_point> Context::deadline() const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->cancelable) return s->deadline;
  return std::nullopt;
}

std::stop_token Context::stop_token() const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->cancelable) return s->stop.get_token();
  return {};
}

void Context::Callback::release() noexcept {
  if (!state_) return;
  // This local reference outlives the lock guard, so the mutex is still there to be unlocked even
  // when state_ was the last owner.
  auto s = std::static_pointer_cast<State>(state_);
  std::lock_guard lk(s->mu);
  s->callbacks.erase(id_);
  state_.reset();
}

Context::Callback& Context::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Callback::~Callback() { release(); }

Context::Callback Context::on_done(std::function<void()> fn) const {
  Callback cb;
  State* owner = nullptr;
  std::shared_ptr<State> owner_sp;
  for (auto s = s_; s; s = s->parent) {
    if (s->cancelable) {
      owner_sp = s;
      owner = s.get();
      break;
    }
  }
  if (!owner) return cb;  // never ends
  {
    // Checking ended and registering under one lock leaves no gap: either cancel() finds the
    // callback in the map, or this call sees the end and runs it below, outside the lock.
    std::lock_guard lk(owner->mu);
    if (!owner->ended) {
      cb.id_ = owner->next_id++;
      owner->callbacks.emplace(cb.id_, std::move(fn));
      cb.state_ = owner_sp;
      return cb;
    }
  }
  fn();
  return cb;
}

bool Context::sleep_for(std::chrono::nanoseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  auto st = stop_token();
  auto until = Clock::now() + d;
  // The predicate never holds, so spurious wake-ups are absorbed and only the stop request or the
  // time limit ends the wait.
  cv.wait_until(lk, st, until, [] { return false; });
  return !done() && Clock::now() >= until;
}

// The pointer refers into the state that holds the value, so it is valid only while some context
// keeps that state alive.
const std::any* Context::value(const std::string& key) const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->has_value && s->key == key) return &s->value;
  return nullptr;
}

namespace {

CancelableContext make_child(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->cancelable = true;
  // The child's deadline is the earlier of its own and its parent's.
  auto pd = parent.deadline();
  // With a parent deadline in 10 s and a requested one in 60 s the child gets 10 s; with none
  // requested it inherits the 10 s.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  // Register with the nearest cancelable ancestor so its end reaches the child.
  for (Context::State* a = parent.state().get(); a; a = a->parent.get()) {
    if (!a->cancelable) continue;
    // The check and the registration share the parent's lock, so a parent ending at the same time
    // cannot miss the child.
    std::unique_lock lk(a->mu);
    if (a->ended) {
      auto why = *a->error;
      lk.unlock();
      s->cancel(why);
    } else {
      // Drop registrations of children that are gone, so long-lived parents stay small.
      std::erase_if(a->children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      a->children.push_back(s);
    }
    break;
  }
  if (deadline) DeadlineTimer::instance().add(*deadline, s);
  // The cancel function holds the state weakly: keeping it does not keep the context alive, and
  // calling it after the context is gone does nothing.
  std::weak_ptr<Context::State> w = s;
  return {Context(s), [w] {
            if (auto p = w.lock()) p->cancel(ErrCanceled());
          }};
}

}  // namespace

CancelableContext with_cancel(const Context& parent) { return make_child(parent, std::nullopt); }

CancelableContext with_deadline(const Context& parent, Context::Clock::time_point deadline) {
  return make_child(parent, deadline);
}

CancelableContext with_timeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return make_child(parent, Context::Clock::now() + timeout);
}

Context with_value(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

Context without_cancel(const Context& parent) {
  // A cancelable state of its own that no ancestor knows of: the lookups of cancellation,
  // deadline and stop token end here and find it never ended, while value lookups walk on
  // into the parent's chain.
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state();
  s->cancelable = true;
  return Context(s);
}

}  // namespace corvanta
