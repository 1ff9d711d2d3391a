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

// Runs without a control group, as on a system that lets the program make none: memory is
// then bounded by the address-space limit.
inline std::atomic<bool>& runGroupsOffFlag() {
  static std::atomic<bool> off{false};
  return off;
}
inline bool runGroupsOff() { return runGroupsOffFlag().load(); }

// Sets a flag while it lives.
template <std::atomic<bool>& (*Flag)()>
class Scoped {
 public:
  Scoped() { Flag() = true; }
  ~Scoped() { Flag() = false; }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
};
using SkipGuard = Scoped<guardSkippedFlag>;  // skips the guard
using NoRunGroups = Scoped<runGroupsOffFlag>;

}  // namespace corvanta::mediatool::testing
