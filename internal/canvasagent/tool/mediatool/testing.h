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

// Hands the run its inputs by their paths, as the launcher then finds them, instead of the
// files that were opened and judged: shows what a file swapped after its check would reach.
inline std::atomic<bool>& inputsByPathFlag() {
  static std::atomic<bool> on{false};
  return on;
}
inline bool inputsByPath() { return inputsByPathFlag().load(); }

// Hands the run today's folder of this canvas by what its path resolves to, unjudged.
inline std::atomic<bool>& earlierByPathFlag() {
  static std::atomic<bool> on{false};
  return on;
}
inline bool earlierByPath() { return earlierByPathFlag().load(); }

// Leaves the run folders of a killed program where they are until the tools are first made.
inline std::atomic<bool>& noClearAtStartFlag() {
  static std::atomic<bool> on{false};
  return on;
}
inline bool noClearAtStart() { return noClearAtStartFlag().load(); }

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
using InputsByPath = Scoped<inputsByPathFlag>;
using EarlierByPath = Scoped<earlierByPathFlag>;
using NoClearAtStart = Scoped<noClearAtStartFlag>;

}  // namespace corvanta::mediatool::testing
