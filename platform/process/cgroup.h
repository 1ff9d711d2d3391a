// A control group of its own for one confined run, where the system lets the program make
// one: the kernel then bounds the memory and the number of processes (threads included) of
// everything the run starts, and counts when it hit either bound. Both cgroup versions are
// used as the system mounts them; where neither can be written the run has no group and the
// caller asks the user's service manager for a scope (scope.h) or watches the run (watch.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvanta::process {

class RunGroup {
 public:
  struct Limits {
    uint64_t memory = 0;  // bytes; 0: not bounded here
    uint64_t tasks = 0;   // processes and threads; 0: not bounded here
  };
  // A new group below the program's own, or null when none with these controllers can be made.
  static std::unique_ptr<RunGroup> make(const Limits& limits);
  ~RunGroup();  // removes the group (its processes have ended by then)

  // Removes the empty groups that runs of a program no longer running left (it was killed
  // before it could), beside the ones this program makes; another running program's are left
  // alone. Answers how many went.
  static int remove_left_behind();
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;

  // The files a process writes "0" to to enter the group.
  const std::vector<std::string>& procs() const { return procs_; }
  bool bounds_memory() const { return !memory_dir_.empty(); }
  bool bounds_tasks() const { return !tasks_dir_.empty(); }
  // Whether the kernel ended a process for memory, or refused one for the task bound.
  bool memory_hit() const;
  bool tasks_hit() const;

 private:
  RunGroup() = default;
  std::vector<std::string> dirs_;  // made by us, removed in the destructor
  std::vector<std::string> procs_;
  std::string memory_dir_, tasks_dir_;
  bool v2_memory_ = false, v2_tasks_ = false;
};

}  // namespace corvanta::process
