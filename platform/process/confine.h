// Starting a child confined by the kernel: it runs in fresh namespaces (bubblewrap's bwrap)
// where the file system holds only the system's programs and libraries, read-only, the
// paths the caller lets it read and the folders it lets it write; it has no network (a
// network namespace of its own), no capabilities, no view of other processes, and a /tmp
// of its own that vanishes with it. Whatever its arguments say, it reaches nothing else.
//
// A confined start never falls back to an unconfined one: when the confinement cannot be
// set up the start fails, with a message that names what is missing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvanta::process {

// A file or folder held open (O_PATH, close-on-exec) after it was reached by a path with no
// link at any level, with its status and the path the kernel names it by once opened. A
// confined child given it (Confinement::read_fd) sees this very file, whatever its path names
// by then. Closed with the object; movable, not copyable.
class HeldPath {
 public:
  HeldPath() = default;
  HeldPath(int fd, std::string path, const struct stat& st) : fd_(fd), path_(std::move(path)), st_(st) {}
  HeldPath(HeldPath&& o) noexcept;
  HeldPath& operator=(HeldPath&& o) noexcept;
  HeldPath(const HeldPath&) = delete;
  HeldPath& operator=(const HeldPath&) = delete;
  ~HeldPath();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const struct stat& status() const { return st_; }

 private:
  int fd_ = -1;
  std::string path_;
  struct stat st_ {};
};

// Opens the absolute `path`, refusing a link at any level of it (the caller resolves the links
// it accepts first, so that one changed since makes the open fail with ELOOP): the error is
// the system's, its errno kept (syserr::error_errno). `readable` opens it for reading
// (without waiting on a pipe) instead of as a bare reference.
Result<HeldPath> hold_path(const std::string& path, bool readable = false);
// Opens `rel` below the held folder `dir` in the same way, never leaving it ("..", absolute
// names and links refused).
Result<HeldPath> hold_below(const HeldPath& dir, const std::string& rel);
// Opens the folder `rel` below the held folder `dir` one level at a time, making each level
// that is missing (permission bits 0755), never through a link and never leaving `dir`: a
// level that is a link fails with ELOOP, one that is no folder with ENOTDIR.
Result<HeldPath> hold_folder_below(const HeldPath& dir, const std::string& rel);
// Moves the entry `from_name` of the held folder `from` to `to_name` in the held folder `to`,
// never over an existing entry (EEXIST); each name is one path element. The entry goes from
// this folder to that one, whatever their paths name by then.
Result<void> move_held(const HeldPath& from, const std::string& from_name, const HeldPath& to,
                       const std::string& to_name);
// Whether two statuses are of one file.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace detail {
// hold_path as on a kernel without openat2: one level at a time, each opened without
// following a link.
Result<HeldPath> hold_path_by_levels(const std::string& path, bool readable);
}  // namespace detail

class TreeWatch;
class UserScope;

struct Confinement {
  // Absolute paths (files or folders) visible read-only; one that cannot be bound (missing, or
  // below a folder the user cannot search) is left out.
  std::vector<std::string> read;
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
  // Held files and folders visible read-only: fds[index] at `path` (absolute), after `read`.
  struct ReadFd {
    size_t index;
    std::string path;
  };
  std::vector<ReadFd> read_fds;
  // Hands `fd` (the caller's, kept open until the child has started) to the launcher and makes
  // what it refers to visible read-only at `path`, where the child's arguments name it.
  void read_fd(int fd, std::string path) {
    read_fds.push_back({fds.size(), std::move(path)});
    fds.push_back(fd);
  }
  // Indexes into `fds` of system-call filter programs (seccomp.h) the child starts under.
  std::vector<size_t> seccomp;
  // Hands the filter program `fd` (the caller's, kept open until the child has started) to
  // the launcher, which installs it before the child's program runs.
  void add_seccomp(int fd) {
    seccomp.push_back(fds.size());
    fds.push_back(fd);
  }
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
