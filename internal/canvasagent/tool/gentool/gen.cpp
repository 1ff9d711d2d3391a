/*
 * Submits a node's generation, lists the backend's models, and reports on or waits for generations
 * of the canvas in the run context. Both the status and the wait answers describe a node through
 * statusOf, so the two tools word its state alike. A wait runs in a fixed order: waitTargets picks
 * the ids from a first snapshot, the signals are waited on under one deadline, and waitResult then
 * reads a second snapshot. The generation service and the client may be null; submitting and
 * waiting fail without the service, listing models without the client.
 */
#include "internal/canvasagent/tool/gentool/gen.h"

#include "base/gofmt.h"
#include "base/strings.h"

namespace corvanta::gentools {

namespace {

// Takes the status field alone; statusOf replaces the text when the node has a pending task or an
// interrupted submission.
std::string progressName(const std::string& status) {
  if (status == "done") return "已完成";
  if (status == "draft") return "参数未齐";
  if (status == "ready") return "参数齐备，待提交";
  if (status == "failed") return "失败";
  if (status == "queued") return "排队中";
  if (status == "running") return "生成中";
  return "未知状态";
}

}  // namespace

Result<SubmitNodeOut> GenTools::submitNode(const Context& ctx, SubmitNodeIn in) {
  if (!gen_) return fail(ErrGenUnavailable());
  auto f = runctx::From(ctx);
  if (!f.ok) return fail(Error(kNoRunContext));
  // Only the node id comes from the caller. Canvas, project and session key are taken from the run
  // context.
  auto out = gen_->Submit({f.rc.CanvasID, f.rc.ProjectID, in.NodeID, {}, {canvas::kOriginAgent, f.rc.SessionKey, ""}});
  if (!out) return fail(out.error());
  SubmitNodeOut o{in.NodeID, out->TaskID, out->Status, out->Revision, out->URLs, ""};
  // The service may answer with a finished generation at once, so the status decides between the
  // two texts.
  o.Message = out->Status == "done" ? sprintf("已生成(任务 %d),节点已展示结果", out->TaskID)
                                    : sprintf("任务已提交(任务 %d),结果会自动回写到节点", out->TaskID);
  return o;
}

Result<std::vector<ModelCapability>> GenTools::listModels(const Context&, ListModelsIn in) {
  if (!client_) return fail(ErrGenUnavailable());
  std::vector<ModelCapability> out;
  // The kind is compared exactly, so "Image" ends in the error below. Image models get 0 for both
  // second limits.
  if (in.Kind == "image") {
    auto ms = client_->ListImageModels();
    if (!ms) return fail(ms.error());
    for (const auto& m : *ms)
      out.push_back({m.id, m.name, m.description, m.capabilities.ratios, m.capabilities.qualitys,
                     m.capabilities.gen_modes, m.capabilities.max_gen_num, m.capabilities.ref_image_num, 0, 0});
  } else if (in.Kind == "video") {
    auto ms = client_->ListVideoModels();
    if (!ms) return fail(ms.error());
    for (const auto& m : *ms)
      out.push_back({m.id, m.name, m.description, m.capabilities.ratios, m.capabilities.qualitys,
                     m.capabilities.gen_modes, m.capabilities.max_gen_num, m.capabilities.ref_image_num,
                     m.capabilities.min_seconds, m.capabilities.max_seconds});
  } else if (in.Kind == "asr") {
    auto ms = client_->ListASRModels();
    if (!ms) return fail(ms.error());
    // Only the first three fields are given; the optional lists stay unset and the numbers 0.
    for (const auto& m : *ms) out.push_back({m.id, m.name, m.description});
  } else if (in.Kind == "tts") {
    auto ms = client_->ListTTSModels();
    if (!ms) return fail(ms.error());
    for (const auto& m : *ms) out.push_back({m.id, m.name, m.description});
  } else {
    return fail(Error(sprintf("kind %q 不合法，合法取值：image / video / asr / tts", in.Kind)));
  }
  return out;
}

NodeGenStatus GenTools::statusOf(const canvas::Node& n) const {
  NodeGenStatus s;
  s.Progress = progressName(n.Status);
  s.NodeID = n.ID;
  s.Type = n.Type;
  s.Status = n.Status;
  s.Error = n.Error;
  s.URL = DataStr(n, "url");
  // The two branches exclude each other: the interrupted-submission text is used only for a node
  // without a task target.
  if (auto t = n.TaskTarget()) {
    s.TaskID = t->TaskID;
    s.Kind = t->Kind;
    s.Seq = t->Seq;
    // A pending task outranks the status text, matching the counts, which also test PendingTask
    // first.
    if (n.PendingTask()) s.Progress = "生成中";
    if (gen_) s.LocalPath = gen_->LocalCopy(n);
  } else if (n.OrphanSubmit()) {
    s.Progress = "上次提交被中断，没有任务号；系统启动时会自动核对，也可重新提交";
  }
  return s;
}

Result<NodeStatusOut> GenTools::nodeStatus(const Context& ctx, NodeStatusIn in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  // These point into the snapshot `l`, which has to live until the loop over them is done.
  std::vector<const canvas::Node*> nodes;
  // Without ids only nodes with a task target are listed. A node named by id is reported even if
  // it never had a task.
  if (in.NodeIDs.empty()) {
    for (const auto& n : l->c.Nodes)
      if (n.TaskTarget()) nodes.push_back(&n);
  } else {
    for (const auto& id : in.NodeIDs) {
      const canvas::Node* n = l->c.FindNode(id);
      if (!n) return fail(Error(sprintf("节点 %s 不存在", id)));
      nodes.push_back(n);
    }
  }
  NodeStatusOut out;
  for (const auto* n : nodes) {
    out.Nodes.push_back(statusOf(*n));
    // A node that is neither pending, done nor failed is in no count: one done and one draft node
    // give 2 nodes, 1 done, 0 failed, 0 running.
    if (n->PendingTask())
      ++out.Running;
    else if (n->Status == "done")
      ++out.Done;
    else if (n->Status == "failed")
      ++out.Failed;
  }
  out.Message =
      sprintf("%d 个节点：%d 已完成、%d 失败、%d 生成中", out.Nodes.size(), out.Done, out.Failed, out.Running);
  if (out.Running > 0) out.Message += sprintf("。结果会自动回写到节点，要等到出结论请调 %s", "gen_wait");
  return out;
}

Result<std::vector<std::string>> GenTools::waitTargets(const canvas::Canvas& c,
                                                       const std::vector<std::string>& ids) const {
  if (!ids.empty()) {
    // The first unusable id fails the whole call. A task that has already ended passes, as it
    // still has a task target and its result can be reported.
    for (const auto& id : ids) {
      const canvas::Node* n = c.FindNode(id);
      if (!n) return fail(Error(sprintf("节点 %s 不存在", id)));
      if (n->TaskTarget()) continue;
      if (n->OrphanSubmit())
        return fail(
            Error(sprintf("节点 %s "
                          "上次提交被中断（应用在下单途中退出），没有可等待的任务。系统会在启动时自动核对并给出结论；现"
                          "在可直接调 %s 重新提交",
                          id, "gen_submit_node")));
      return fail(Error(sprintf("节点 %s 没有生成任务（状态 %s）。请先调 %s 提交该节点的生成，再等待结果", id,
                                n->Status, "gen_submit_node")));
    }
    return ids;
  }
  // Interrupted submissions matter only when nothing is pending; next to a pending node they are
  // left out. An empty result tells wait that there is nothing to wait for.
  std::vector<std::string> targets, orphans;
  for (const auto& n : c.Nodes) {
    if (n.PendingTask())
      targets.push_back(n.ID);
    else if (n.OrphanSubmit())
      orphans.push_back(n.ID);
  }
  if (targets.empty() && !orphans.empty())
    return fail(Error(sprintf(
        "节点 %s 上次提交被中断（应用在下单途中退出），没有可等待的任务。系统会在启动时自动核对；也可直接重新提交",
        strings::join(orphans, "、"))));
  return targets;
}

WaitOut GenTools::waitResult(const canvas::Canvas& c, const std::vector<std::string>& ids) const {
  WaitOut out;
  for (const auto& id : ids) {
    const canvas::Node* n = c.FindNode(id);
    // The canvas was loaded again after the wait, so a target may be gone by now. It is listed but
    // enters no count.
    if (!n) {
      NodeGenStatus gone;
      gone.NodeID = id;
      gone.Progress = "节点已被删除";
      out.Nodes.push_back(gone);
      continue;
    }
    out.Nodes.push_back(statusOf(*n));
    if (n->PendingTask())
      ++out.Pending;
    else if (n->Status == "done")
      ++out.Done;
    else if (n->Status == "failed")
      ++out.Failed;
  }
  out.Revision = c.Revision;
  // Taken from the fresh canvas and not from the clock: a task that ended just before the reload
  // no longer counts as timed out.
  out.TimedOut = out.Pending > 0;
  if (out.Pending > 0)
    out.Message = sprintf(
        "等待超时：%d 个已完成、%d 个失败、%d 个仍在云端生成（任务没有中断，结果会自动回写到节点；可再调 %s 继续等）",
        out.Done, out.Failed, out.Pending, "gen_wait");
  else if (out.Failed == 0)
    out.Message = sprintf("%d 个节点已出结论，文件正在下落到本机", out.Done);
  else
    out.Message = sprintf("%d 个已完成、%d 个失败，失败原因见各节点 error", out.Done, out.Failed);
  return out;
}

Result<WaitOut> GenTools::wait(const Context& ctx, WaitIn in) {
  if (!gen_) return fail(ErrGenUnavailable());
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto targets = waitTargets(l->c, in.NodeIDs);
  if (!targets) return fail(targets.error());
  if (targets->empty()) {
    WaitOut out;
    out.Revision = l->c.Revision;
    out.Message = "没有正在生成的节点，无需等待";
    return out;
  }
  // Each target is watched before the first wait begins, so a later one is already observed while
  // an earlier one is waited on.
  std::vector<std::shared_ptr<canvasgen::Signal>> signals;
  for (const auto& id : *targets) signals.push_back(gen_->Watch(l->rc.CanvasID, l->rc.ProjectID, id));
  // 0 or a negative number gives 600 seconds, and 5000 is cut to 1800.
  int64_t secs = in.TimeoutSeconds <= 0 ? 600 : std::min<int64_t>(in.TimeoutSeconds, 1800);
  // One deadline serves all the signals; three nodes with a limit of 60 wait 60 seconds at most,
  // not 180.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  // The signals know nothing of the run, so each is waited on in short slices that look at
  // the run's cancellation and the deadline in between.
  for (const auto& s : signals) {
    while (!s->IsSet() && !ctx.done() && std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The last slice is shortened to what is left: with 30 ms to go it waits 30, not 50.
      s->Wait(std::min(left, std::chrono::milliseconds(50)));
    }
    // An unset signal here means the time is up, so the remaining signals are not waited on. Their
    // nodes are still reported from the reload below.
    if (ctx.done() || !s->IsSet()) break;
  }
  // A cancelled run gets its error and no partial answer, even if some targets have finished.
  if (auto e = ctx.err()) return fail(*e);
  // The first snapshot predates the wait, so the results must be read from a new one.
  auto fresh = snapshot(ctx);
  if (!fresh) return fail(fresh.error());
  return waitResult(fresh->c, *targets);
}

}  // namespace corvanta::gentools
