// A scope of the desktop's service manager for one confined run, where the program cannot make
// a control group itself: the user's service manager (systemd's user instance, reached on the
// user's session bus) makes a transient scope with the run's memory and task bounds and moves
// the launcher into it before the launcher runs, so the kernel then bounds everything the run
// starts. Where there is no such manager the scope is not made and the caller's watch alone
// bounds the run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace corvanta::process {

class UserScope {
 public:
  struct Limits {
    uint64_t memory = 0;  // bytes; 0: not bounded here
    uint64_t tasks = 0;   // processes and threads; 0: not bounded here
  };
  // A scope to be made for one child, or null when no user service manager can be reached
  // (no session bus).
  static std::shared_ptr<UserScope> make(const Limits& limits);

  // Asks for the scope with `pid` in it and waits (at most two seconds) until the process is
  // there; false when the manager refused or did not answer. Called by the child's start while
  // the launcher waits to run.
  bool enter(pid_t pid);
  // Whether the process was moved into the scope.
  bool entered() const { return !cgroup_.empty(); }
  // Whether the kernel ended a process for memory, or refused one for the task bound.
  bool memory_hit() const;
  bool tasks_hit() const;

 private:
  UserScope() = default;
  std::string address_;
  Limits limits_;
  std::string cgroup_;  // the scope's folder below /sys/fs/cgroup, once entered
};

}  // namespace corvanta::process
