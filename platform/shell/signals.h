// SIGTERM and SIGINT end the application the orderly way (shut-down hooks run) in both
// fronts. The handler only writes to a pipe; a watcher thread calls `quit`. No signal mask
// is changed, so child processes inherit the default dispositions.
#pragma once

#include <functional>

namespace corvanta::shell {

// Installs the handlers (once per process; a later call replaces `quit`).
void quit_on_signals(std::function<void()> quit);

}  // namespace corvanta::shell
