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

}  // namespace corvanta::mediatool::testing
