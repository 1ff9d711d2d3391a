// Starting a child confined by the kernel: it runs in fresh namespaces (bubblewrap's bwrap)
// where the file system holds only the system's programs and libraries, read-only, the
// paths the caller lets it read and the folders it lets it write; it has no network (a
// network namespace of its own), no capabilities, no view of other processes, and a /tmp
// of its own that vanishes with it. Whatever its arguments say, it reaches nothing else.
//
// A confined start never falls back to an unconfined one: when the confinement cannot be
// set up the start fails, with a message that names what is missing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvanta::process {

class TreeWatch;
class UserScope;

struct Confinement {
  std::vector<std::string> read;   // absolute paths (files or folders) visible read-only; missing ones are skipped
  std::vector<std::string> write;  // absolute folders visible read-write; each must exist
  std::string launcher;            // the bwrap program; empty: "bwrap" on the search path
  // The size of its /tmp and /dev/shm (each a tmpfs); 0: the kernel's default of half the
  // memory. When set, the rest of /dev is read-only.
  uint64_t tmp_size = 0;
  // Environment variables set inside (name, value).
  std::vector<std::pair<std::string, std::string>> env;
  // Resource limits (RLIMIT_*, value) the launcher starts under; its children inherit them.
  std::vector<std::pair<int, uint64_t>> rlimits;
  // Control-group files ("cgroup.procs") the launcher enters before it starts, so that all it
  // starts is counted there.
  std::vector<std::string> cgroup_procs;
  // Open descriptors the launcher receives, after the caller's own extra descriptors; the
  // launcher's arguments name each by its number there (fd_number). The caller keeps its
  // copies and closes them once the child has started.
  std::vector<int> fds;
  // The launcher's number of fds[0]: set by the child start (3 plus the caller's extra
  // descriptors) before the command is made.
  int first_fd = 3;
  int fd_number(size_t i) const { return first_fd + int(i); }
  // Indexes into `fds` of system-call filter programs (seccomp.h) the child starts under.
  std::vector<size_t> seccomp;
  // Watches the memory and the tasks of the launcher and all below it (watch.h), from the
  // moment it starts; null: none.
  std::shared_ptr<TreeWatch> watch;
  // A scope of the user's service manager (scope.h) the launcher is moved into before it
  // runs; null: none. Where the manager does not make it the launcher runs without it.
  std::shared_ptr<UserScope> scope;
};

// Whether confined children can be started with this launcher ("bwrap" when empty): it is
// found and sets up its namespaces on this machine. Success is remembered per launcher;
// a failure is checked afresh next time. The error is Chinese and names what is missing.
Result<std::string> confinement_ready(const std::string& launcher);

struct ConfinedCommand {
  std::string program;            // the launcher
  std::vector<std::string> args;  // its arguments, ending with the confined program and its own
};
// The command that runs `program` (a path or a name on the search path) with `args` inside
// the confinement, `dir` its working folder (empty: none is set, it must then not matter).
Result<ConfinedCommand> confine_command(const Confinement& c, const std::string& program,
                                        const std::vector<std::string>& args, const std::string& dir);

}  // namespace corvanta::process
