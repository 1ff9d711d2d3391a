// A program started to outlive this one (an updater that replaces our files and restarts
// us): its own session, no death with the parent, standard streams on /dev/null.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvanta::process {

// Starts `program` (a path) with `args` and returns without waiting for it. The start
// failure reads like Go's ("fork/exec /x/update: no such file or directory"). The child is
// reaped in the background should it end while we run. Safe from any thread.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvanta::process
