// The step bodies of the clip road, registered with the dispatcher. Until they exist the
// prepare and export steps end their job with "该操作暂未开放".
#include "internal/clip/service.h"

namespace corvanta::clip {

StepTable roadSteps() { return StepTable{}; }

}  // namespace corvanta::clip
