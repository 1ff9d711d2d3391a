/*
 * Asks the backend for one running status after another and sends FAIL for the listed tasks that
 * have no local job. The queue's ids are read once, before the first list call. A failed list call
 * is logged and costs its own status, while a spent budget ends the walk.
 */
#include "internal/clip/recover.h"

#include <set>

#include "base/log.h"
#include "internal/clip/goal.h"
#include "internal/clip/queue.h"
#include "internal/clip/report.h"

namespace corvanta::clip {

namespace {
constexpr const char* kOverBudget = "[剪辑] 启动收尾超出时限，剩余任务下次启动处理";
}

int recoverFrom(clipLister& lister, clip::queue* q, clip::reporter& rep, std::chrono::milliseconds budget,
                std::chrono::milliseconds listTimeout) {
  std::set<int64_t> skip;
  if (q)
    for (int64_t id : q->ids()) skip.insert(id);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto over = [&] { return std::chrono::steady_clock::now() >= deadline; };
  int count = 0;
  for (const char* status : kRunningStatuses) {
    if (over()) {
      log::record(log::Level::Warn, kOverBudget, {});
      return count;
    }
    apiclient::ClipTaskQuery query;
    query.Statuses = {status};
    query.Page = 1;
    query.Size = 100;
    auto ctx = with_timeout(Context::background(), listTimeout);
    auto list = lister.ListClipTasksContext(ctx.ctx, query);
    ctx.cancel();
    if (!list) {
      log::record(log::Level::Warn, "[剪辑] 读取运行态任务失败", {{"status", status}, {"err", list.error()}});
      continue;
    }
    for (const auto& task : list->list) {
      if (task.id <= 0 || skip.contains(task.id)) continue;
      // Checked before each report, so one already under way may overrun the budget with its
      // retries. The break leaves this list; the check ahead of the next status then ends the
      // walk.
      if (over()) {
        log::record(log::Level::Warn, kOverBudget, {});
        break;
      }
      (void)retry([&] { return rep.Report(task.id, "FAIL", 0, "客户端重启，剪辑已中断，请重新剪辑"); });
      log::record(log::Level::Info, "[剪辑] 已收尾上一轮中断的任务", {{"task_id", task.id}, {"status", status}});
      ++count;
    }
  }
  return count;
}

}  // namespace corvanta::clip
