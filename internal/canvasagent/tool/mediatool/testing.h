// For tests that show the confinement holds by itself: the command guard is skipped and the
// model's arguments run as they are (still confined). Never called by the program.
#pragma once

#include <atomic>

namespace corvanta::mediatool::testing {

inline std::atomic<bool>& guardSkippedFlag() {
  static std::atomic<bool> skipped{false};
  return skipped;
}
inline bool guardSkipped() { return guardSkippedFlag().load(); }

// Skips the guard while it lives.
class SkipGuard {
 public:
  SkipGuard() { guardSkippedFlag() = true; }
  ~SkipGuard() { guardSkippedFlag() = false; }
  SkipGuard(const SkipGuard&) = delete;
  SkipGuard& operator=(const SkipGuard&) = delete;
};

// Runs without a control group, as on a system that lets the program make none: memory is
// then bounded by the address-space limit.
inline std::atomic<bool>& runGroupsOffFlag() {
  static std::atomic<bool> off{false};
  return off;
}
inline bool runGroupsOff() { return runGroupsOffFlag().load(); }

class NoRunGroups {
 public:
  NoRunGroups() { runGroupsOffFlag() = true; }
  ~NoRunGroups() { runGroupsOffFlag() = false; }
  NoRunGroups(const NoRunGroups&) = delete;
  NoRunGroups& operator=(const NoRunGroups&) = delete;
};

}  // namespace corvanta::mediatool::testing
