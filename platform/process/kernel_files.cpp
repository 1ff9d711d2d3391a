/*
 * Loads a file whole through a raw descriptor and scans it for a key's number, rereading it on
 * every lookup.
 */
#include "platform/process/kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace corvanta::process::detail {

std::string read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // An error midway ends the loop like end of file, keeping the text already read.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

uint64_t event_counter(const std::string& path, const std::string& key) {
  std::istringstream in(read_small_file(path));
  std::string k;
  uint64_t v = 0;
  // Keys match whole, so "oom" skips "oom_kill 2"; a non-numeric value ends the scan.
  while (in >> k >> v)
    if (k == key) return v;
  return 0;
}

}  // namespace corvanta::process::detail
