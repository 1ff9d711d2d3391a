// A watch over a child and everything it starts, for a system where the program cannot give
// the child a control group of its own: it sums the memory in use and the threads of all
// processes below the child every few milliseconds, and kills the child's process group the
// moment either passes its bound. The kernel bounds neither then; what the child takes
// between two looks (a few milliseconds of allocation or of forking) is the margin.
//
// Memory in use is the resident pages of each process; where their sum passes the bound, the
// pages that processes share (a forked child's copy of its parent) are counted once, by each
// process's proportional share, before the child is killed. The watch keeps the files it
// reads open and spaces its looks by what they cost, so that it takes at most an eightieth of a
// processor core however many processes and threads the child has.
//
// The watch also answers which files the child's processes hold open without a name, for the
// count of a run's disk space.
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
    uint64_t memory = 0;  // bytes in use, summed over the processes; 0: not bounded
    uint64_t tasks = 0;   // processes and threads; 0: not bounded
    std::chrono::milliseconds every{10};
  };
  // With neither bound the watch only keeps the child, for unlinked_files.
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

  // The regular files on the device `dev` that the child's processes hold open after their
  // last name went, each file once. With `mapped`, files only mapped into a process are
  // looked for too. `complete` is false when one of them could not be looked at (nor its
  // size read): what holds such a file cannot be bounded by a count.
  struct Unlinked {
    uint64_t bytes = 0;      // by size or space on disk, whichever is more
    uint64_t allocated = 0;  // space on disk
    uint64_t files = 0;
    bool complete = true;
  };
  Unlinked unlinked_files(dev_t dev, bool mapped) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the processes below `root` (itself included) take now, looked at once.
struct TreeUsage {
  uint64_t memory = 0;       // resident bytes
  uint64_t shared_once = 0;  // the same with pages several processes share counted once
  uint64_t tasks = 0;        // threads of all processes
  uint64_t processes = 0;
};
TreeUsage tree_usage(pid_t root);

}  // namespace corvanta::process
