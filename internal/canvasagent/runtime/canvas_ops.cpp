// The user's own operations on a project's canvas: loading, patches, node generation,
// selection, revision history, restore, checkpoints and approvals.
#include <chrono>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/runtime/runtime.h"

namespace corvanta::canvasagent {

namespace {

int64_t nowMs() { return timefmt::unix_millis(std::chrono::system_clock::now()); }

// Marks a change as made by the user; patches and node submissions both carry it.
canvas::Source userSource() {
  canvas::Source s;
  s.Origin = canvas::kOriginUser;
  return s;
}

}  // namespace

// The canvas id is computed from the project id, so project 42 has "canvas-42" and no lookup is
// needed to find it.
Result<canvas::Canvas> Runtime::LoadCanvas(int64_t project_id) {
  return canvas_->Load(runctx::CanvasID(project_id), project_id);
}

// For callers that do not track revisions: the head just loaded becomes the base. Loading and
// submitting are separate steps, so a change accepted between them makes that base older than the
// head.
Result<canvas::Patch> Runtime::ApplyUserPatch(int64_t project_id, const std::vector<canvas::Op>& ops) {
  auto c = LoadCanvas(project_id);
  if (!c) return fail(c.error());
  return SubmitPatch(project_id, c->Revision, ops);
}

// The base must be the revision the caller built the operations on, since the store judges the
// patch against it.
Result<canvas::Patch> Runtime::SubmitPatch(int64_t project_id, int64_t base_revision,
                                           const std::vector<canvas::Op>& ops) {
  canvas::Patch p;
  p.CanvasID = runctx::CanvasID(project_id);
  p.BaseRevision = base_revision;
  p.Ops = ops;
  p.Source = userSource();
  return canvas_->Submit(p, project_id);
}

Result<canvasgen::SubmitOut> Runtime::SubmitNode(int64_t project_id, const std::string& node_id,
                                                 const canvasgen::Params& params) {
  canvasgen::SubmitIn in;
  in.CanvasID = runctx::CanvasID(project_id);
  in.ProjectID = project_id;
  in.NodeID = node_id;
  in.Params = params;
  in.Source = userSource();
  return gen_->Submit(in);
}

Result<void> Runtime::SetSelection(int64_t project_id, const std::vector<std::string>& ids) {
  return canvas_->SetSelection(runctx::CanvasID(project_id), project_id, ids);
}

std::vector<std::string> Runtime::GetSelection(int64_t project_id) {
  return canvas_->Selection(runctx::CanvasID(project_id));
}

Result<std::vector<history::RevisionBrief>> Runtime::ListRevisions(int64_t project_id, int limit) {
  return repo_->ListRevisions(runctx::CanvasID(project_id), limit);
}

// The restore runs inside the store under the canvas's lock, so a patch accepted while the
// old revision is rebuilt can neither be overwritten by the restored head nor share its
// revision number; patches built before the restore are refused as a revision gap.
Result<canvas::Canvas> Runtime::RestoreRevision(int64_t project_id, int64_t revision) {
  const std::string id = runctx::CanvasID(project_id);
  return canvas_->ReplaceHead(id, project_id, [&](const canvas::Canvas& current) -> Result<canvas::Store::Head> {
    // Revision 0 is allowed and the current one is the upper limit. The limit comes from the head
    // passed to this callback under the lock, not from an earlier load.
    if (revision < 0 || revision > current.Revision)
      return fail(sprintf("修订 %d 不存在（当前最新 %d）", revision, current.Revision));
    auto restored = repo_->RestoreRevision(id, revision);
    if (!restored) return fail(restored.error());
    canvas::Store::Head h;
    h.Doc = std::move(*restored);
    // A restore moves forward instead of turning the number back: restoring revision 3 while the
    // head is 10 writes revision 11 with parent 10.
    h.Doc.Revision = current.Revision + 1;
    h.Doc.UpdatedAt = nowMs();
    // Serializing has to wait until the new number and time are set, or the snapshot would carry
    // those of the old revision and disagree with its row.
    auto json = canvas::MarshalCanvas(h.Doc);
    if (!json) return fail(json.error());
    h.Row.CanvasID = id;
    h.Row.Rev = h.Doc.Revision;
    h.Row.ParentRevision = current.Revision;
    h.Row.Kind = canvas::kRevisionSnapshot;
    h.Row.SnapshotJSON = std::move(*json);
    h.Row.Origin = canvas::kOriginUser;
    h.Row.Label = sprintf("恢复到修订 %d", revision);
    h.Row.CreatedAt = h.Doc.UpdatedAt;
    h.Reason = sprintf("已恢复到修订 %d", revision);
    return h;
  });
}

// Stores a labelled full snapshot of the canvas as it stands. The canvas itself is not changed and
// its revision does not advance.
Result<void> Runtime::SaveCheckpoint(int64_t project_id, const std::string& label) {
  if (label.empty()) return fail("存档点名称不能为空");
  auto c = LoadCanvas(project_id);
  if (!c) return fail(c.error());
  auto json = canvas::MarshalCanvas(*c);
  if (!json) return fail(json.error());
  canvas::Revision row;
  row.CanvasID = c->CanvasID;
  row.Rev = c->Revision;
  // Parent and revision are the same number, because a checkpoint records an existing revision and
  // creates no new one: with the head at 10 both are 10.
  row.ParentRevision = c->Revision;
  row.Kind = canvas::kRevisionSnapshot;
  row.SnapshotJSON = std::move(*json);
  row.Origin = canvas::kOriginUser;
  row.Label = label;
  row.CreatedAt = nowMs();
  return repo_->AppendRevision(row);
}

// Finds the node a generation task belongs to and publishes the task's state as an event. The
// caller gets no result, so a failed lookup is only logged and the event is dropped.
void Runtime::NotifyNodeTask(const std::string& kind, int64_t task_id, int seq, const std::string& status, int progress,
                             const std::string& error) {
  auto owner = repo_->FindNodeByTask(kind, task_id, seq);
  if (!owner) {
    log::record(log::Level::Warn, "反查任务所属节点失败",
                {{"kind", kind}, {"task_id", task_id}, {"error", owner.error().message()}});
    return;
  }
  // An empty id in the pair means that no node owns the task. That is not treated as an error, so
  // it ends without an event or a log entry.
  if (owner->first.empty() || owner->second.empty()) return;
  event::ExecEvent ev;
  ev.Type = event::kCanvasNodeTask;
  ev.Payload = event::CanvasNodeTaskPayload{owner->first, owner->second, task_id, seq, kind, status, progress, error};
  ev.Timestamp = nowMs();
  bus_->Publish(ev);
}

// Passes the user's answer to the waiting call. Submit returns the session's key and whether the
// answer was still accepted; a late one becomes an error.
Result<void> Runtime::SubmitApproval(const std::string& call_id, bool allowed, const std::string& scope) {
  if (call_id.empty()) return fail("缺少调用标识");
  auto [session_key, accepted] = permissions_->Submit(call_id, allowed, scope);
  if (!accepted) return fail("该审批已失效（可能已超时或执行已中断）");
  // Session state is saved only for a permission granted for the whole session; a refusal or
  // another scope is not saved here.
  if (allowed && scope == "session") saveSessionState(session_key);
  return {};
}

}  // namespace corvanta::canvasagent
