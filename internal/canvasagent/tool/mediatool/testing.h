// For tests that show the confinement holds by itself: the command guard is skipped and the
// model's arguments run as they are (still confined). Never called by the program.
#pragma once

#include <atomic>
#include <functional>

namespace corvanta::mediatool::testing {

inline std::atomic<bool>& guardSkippedFlag() {
  static std::atomic<bool> skipped{false};
  return skipped;
}
inline bool guardSkipped() { return guardSkippedFlag().load(); }

// Runs without a control group, as on a system that lets the program make none: memory and
// processes are then bounded by a watch of the run's processes.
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
// The protections of the caps, each switched off to show what it stops: the disk watch as it
// was (every 50 ms, all the run's files by the space they take, no look at the disk's free
// space, no file cap), space reserved without writing, every regular file of a run kept as its
// product, and no watch of the run's processes where no control group bounds them.
inline std::atomic<bool>& oldDiskWatchFlag() {
  static std::atomic<bool> on{false};
  return on;
}
inline bool oldDiskWatch() { return oldDiskWatchFlag().load(); }
inline std::atomic<bool>& reservingAllowedFlag() {
  static std::atomic<bool> on{false};
  return on;
}
inline bool reservingAllowed() { return reservingAllowedFlag().load(); }
inline std::atomic<bool>& keepAllFilesFlag() {
  static std::atomic<bool> on{false};
  return on;
}
inline bool keepAllFiles() { return keepAllFilesFlag().load(); }
inline std::atomic<bool>& processWatchOffFlag() {
  static std::atomic<bool> on{false};
  return on;
}
inline bool processWatchOff() { return processWatchOffFlag().load(); }

// Called as a call moves its product, once the folders it moves between were reached and
// before the move: shows what a folder swapped in between would take in. Empty: none.
inline std::function<void()>& beforeMoveHook() {
  static std::function<void()> hook;
  return hook;
}

// The disk watch without the files a run holds open unlinked, and a run whose memory only the
// watch bounds let make memory the watch cannot see (memory files, System V shared memory).
inline std::atomic<bool>& heldFilesUncountedFlag() {
  static std::atomic<bool> on{false};
  return on;
}
inline bool heldFilesUncounted() { return heldFilesUncountedFlag().load(); }
inline std::atomic<bool>& hiddenMemoryAllowedFlag() {
  static std::atomic<bool> on{false};
  return on;
}
inline bool hiddenMemoryAllowed() { return hiddenMemoryAllowedFlag().load(); }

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
using OldDiskWatch = Scoped<oldDiskWatchFlag>;
using AllowReserving = Scoped<reservingAllowedFlag>;
using KeepAllFiles = Scoped<keepAllFilesFlag>;
using NoProcessWatch = Scoped<processWatchOffFlag>;
using UncountedHeldFiles = Scoped<heldFilesUncountedFlag>;
using AllowHiddenMemory = Scoped<hiddenMemoryAllowedFlag>;

}  // namespace corvanta::mediatool::testing
