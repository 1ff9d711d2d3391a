// The step bodies of the clip road, registered with the dispatcher.
#include "internal/clip/road.h"
#include "internal/clip/service.h"

namespace corvanta::clip {

StepTable roadSteps() {
  StepTable t;
  t.prepare = [](const Context& ctx, int64_t taskID, deps& d) { return RunPrepare(ctx, taskID, d); };
  t.exportVideo = [](const Context& ctx, int64_t taskID, deps& d) { return RunExport(ctx, taskID, d); };
  return t;
}

}  // namespace corvanta::clip
