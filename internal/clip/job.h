// A clip job as the backend's instructions hand it to the clip pipeline: which steps of a
// clip task run locally, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvanta::clip {

// 1 prepare, 2 export, 3 draft, 4 package.
using Step = int;
inline constexpr Step StepPrepare = 1;
inline constexpr Step StepExport = 2;
inline constexpr Step StepDraft = 3;
inline constexpr Step StepPackage = 4;

// The step's name in logs; "unknown" for any other value.
inline std::string String(Step s) {
  switch (s) {
    case StepPrepare:
      return "prepare";
    case StepExport:
      return "export";
    case StepDraft:
      return "draft";
    case StepPackage:
      return "package";
    default:
      return "unknown";
  }
}

struct Job {
  int64_t TaskID = 0;         // the backend clip task; only ids above 0 are accepted
  std::vector<Step> Steps;    // an empty list is ignored
  bool AutoContinue = false;  // after the prepare step, go on with the step it names
  bool operator==(const Job&) const = default;
};

}  // namespace corvanta::clip
