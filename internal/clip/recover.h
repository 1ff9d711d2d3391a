// Start-up recovery: clip jobs live only in memory, so tasks that a previous run left in a
// running status would never move on. Once per start, before the window opens, the backend's
// tasks in each running status that have no local job are reported failed.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "internal/apiclient/clip.h"

namespace corvanta::clip {

class queue;
class reporter;

// The one backend call recovery needs; the backend client serves it.
class clipLister {
 public:
  virtual ~clipLister() = default;
  virtual Result<apiclient::ClipTaskList> ListClipTasksContext(const Context& ctx,
                                                               const apiclient::ClipTaskQuery& q) = 0;
};

// Walks "CLIP", "VOICEOK", "EDITING", "COMPOUND" (first page of 100 each, every list call
// under `listTimeout`) and reports FAIL "客户端重启，剪辑已中断，请重新剪辑" for every task
// without a job in `q`, until `budget` has passed. Returns the tasks it reported.
int recoverFrom(clipLister& lister, clip::queue* q, clip::reporter& rep, std::chrono::milliseconds budget,
                std::chrono::milliseconds listTimeout);

}  // namespace corvanta::clip
