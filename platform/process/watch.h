// A watch over a child and everything it starts, for a system where the program cannot give
// the child a control group of its own: it sums the memory in use (resident pages) and the
// threads of all processes below the child every few milliseconds, and kills the child's
// process group the moment either passes its bound. The kernel bounds neither then; what
// the child takes between two looks (a few milliseconds of allocation or of forking) is the
// margin.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvanta::process {

class TreeWatch {
 public:
  struct Limits {
    uint64_t memory = 0;  // bytes resident, summed over the processes; 0: not bounded
    uint64_t tasks = 0;   // processes and threads; 0: not bounded
    std::chrono::milliseconds every{10};
  };
  explicit TreeWatch(Limits limits);
  ~TreeWatch();  // stops watching
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // Whether the watch killed the child for memory, or for the number of tasks. Any thread.
  bool memory_hit() const;
  bool tasks_hit() const;
  // The most memory seen in use at once, in bytes.
  uint64_t peak_memory() const;

  // Starts watching the tree below `root` (called by the child's start, once). `kill` ends
  // the child's process group and answers false once the child was reaped (its number may
  // belong to another process by then), which ends the watch.
  void attach(pid_t root, std::function<bool()> kill);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the processes below `root` (itself included) take now.
struct TreeUsage {
  uint64_t memory = 0;  // resident bytes
  uint64_t tasks = 0;   // threads of all processes
  uint64_t processes = 0;
};
TreeUsage tree_usage(pid_t root);

}  // namespace corvanta::process
