// System-call filters a confined child starts under (handed to bwrap, which installs them
// before the child's program runs). A filter is a classic BPF program for the kernel's
// seccomp; it checks the architecture first, so a program of another one (a 32-bit binary on
// a 64-bit system) cannot reach the calls by other numbers.
#pragma once

#include "base/error.h"

namespace corvanta::process {

// An open, readable descriptor of a filter program; closed with the object.
class SeccompFilter {
 public:
  // Space on disk is taken only by writing: reserving it (fallocate, the space-reserving
  // ioctls, io_uring, which could do either) fails with EOPNOTSUPP (io_uring: ENOSYS), so a
  // watch of the disk sees the space go at the speed of writes. The C library's
  // posix_fallocate then writes instead. Local (AF_UNIX) sockets cannot be made either
  // (EAFNOSUPPORT): a descriptor sent in a message is held by no process, so an unlinked file
  // it names would take space no count of the run's open files sees. With `no_unowned_memory`, memory that no process's
  // pages show (memory files, secret memory, System V shared memory and message queues) cannot
  // be made either (ENOSYS), for a run whose memory only a watch of its processes bounds.
  // Fails on an architecture the filter does not know.
  static Result<SeccompFilter> no_reserved_space(bool no_unowned_memory = false);

  SeccompFilter(SeccompFilter&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SeccompFilter& operator=(SeccompFilter&& o) noexcept;
  SeccompFilter(const SeccompFilter&) = delete;
  SeccompFilter& operator=(const SeccompFilter&) = delete;
  ~SeccompFilter();

  // The program's descriptor, positioned at its start. The launcher reads it to its end, and
  // the position is shared with it: one filter serves one start (or is set back to 0).
  int fd() const { return fd_; }

 private:
  explicit SeccompFilter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvanta::process
