// Reading the small text files of /proc and of the control-group file system, shared by the
// groups the program makes itself (cgroup.cpp), the scopes the service manager makes
// (scope.cpp) and the watch of a run's processes (watch.cpp), which reads them every few
// milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace corvanta::process::detail {

// The whole text of a small file; empty when it cannot be read.
std::string read_small_file(const std::string& path);

// The number after `key` on its own line of a "key value" file (memory.events, pids.events,
// memory.oom_control); 0 when it is missing.
uint64_t event_counter(const std::string& path, const std::string& key);

}  // namespace corvanta::process::detail
