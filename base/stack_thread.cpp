/*
 * Starts POSIX threads with a chosen stack size, passing the caller's function to them through the
 * heap. Both start functions go through spawn(); a joinable thread then belongs to one
 * StackThread, whose destructor waits for it to end.
 */
#include "base/stack_thread.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/syserr.h"

namespace corvanta {

namespace {

void* trampoline(void* arg) {
  // Takes over the heap copy made in spawn() and frees it once the function has returned.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

Result<pthread_t> spawn(size_t stack_bytes, std::function<void()> fn, bool detached) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return fail(syserr::syscall_error("pthread_attr_init", e));
  // pthread_attr_setstacksize rejects sizes below this minimum, so a smaller request is raised to
  // it.
  const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
  ::pthread_attr_setstacksize(&attr, std::max(stack_bytes, least));
  if (detached) ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t id;
  int e = ::pthread_create(&id, &attr, &trampoline, arg);
  ::pthread_attr_destroy(&attr);
  if (e != 0) {
    // No thread took the function over, so it is still owned here.
    delete arg;
    return fail(syserr::syscall_error("pthread_create", e));
  }
  return id;
}

}  // namespace

StackThread& StackThread::operator=(StackThread&& o) noexcept {
  if (this != &o) {
    // Blocks until the thread held so far has ended; overwriting its id first would leave nothing
    // to join it by.
    join();
    id_ = o.id_;
    joinable_ = o.joinable_;
    o.joinable_ = false;
  }
  return *this;
}

StackThread::~StackThread() { join(); }

Result<StackThread> StackThread::start(size_t stack_bytes, std::function<void()> fn) {
  auto id = spawn(stack_bytes, std::move(fn), false);
  if (!id) return fail(id.error());
  StackThread t;
  t.id_ = *id;
  t.joinable_ = true;
  return t;
}

Result<void> StackThread::start_detached(size_t stack_bytes, std::function<void()> fn) {
  auto id = spawn(stack_bytes, std::move(fn), true);
  if (!id) return fail(id.error());
  return {};
}

void StackThread::join() {
  if (!joinable_) return;
  ::pthread_join(id_, nullptr);
  joinable_ = false;
}

}  // namespace corvanta
