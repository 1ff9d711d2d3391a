// The frame every handler of the group shares, and the four reading tools.
#include "base/gofmt.h"
#include "internal/canvasagent/tool/canvastool/tools.h"

namespace corvanta::canvastools {

// Finds the canvas through the run context and returns it together with that context. The result
// owns its canvas, so node and edge pointers taken from it must not outlive it.
Result<Loaded> Tools::snapshot(const Context& ctx) {
  auto f = runctx::From(ctx);
  if (!f.ok) return fail(Error(kNoRunContext));
  auto c = store_->Load(f.rc.CanvasID, f.rc.ProjectID);
  if (!c) return fail(c.error());
  return Loaded{std::move(*c), f.rc};
}

// Submits the operations as one patch and returns the revision after it. Errors come back as the
// store gave them; the handlers that write pass them through wrapConflict. The checks a handler
// made on its own snapshot are not repeated here.
Result<int64_t> Tools::submit(const Context& ctx, std::vector<canvas::Op> ops, const std::string& call_id) {
  // A fresh load: the base is the revision current at the moment of writing, so the store
  // arbitrates only against what was accepted since.
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  canvas::Patch p;
  p.CanvasID = l->rc.CanvasID;
  p.BaseRevision = l->c.Revision;
  p.Ops = std::move(ops);
  p.Source = {canvas::kOriginAgent, l->rc.SessionKey, call_id};
  auto accepted = store_->Submit(p, l->rc.ProjectID);
  if (!accepted) return fail(accepted.error());
  return accepted->Revision;
}

// Adds advice for the model to the two errors that reading the canvas again can resolve. Both keep
// the original as their cause, and other errors pass unchanged.
Error wrapConflict(const Error& err) {
  if (const auto* ce = err.as<canvas::ConflictError>())
    return Error::wrap(sprintf("%s（提示：先调 %s 读回最新状态）", ce->Message, "canvas_read_summary"), {err});
  if (err.is(canvas::ErrRevisionGap()))
    return Error::wrap(sprintf("画布状态已过时，请先调用 %s 重新读取最新状态后再重试", "canvas_read_summary"), {err});
  return err;
}

// The selection is kept by the store apart from the canvas, so it is filled in separately and may
// name nodes that are gone.
Result<canvas::Summary> Tools::readSummary(const Context& ctx, EmptyIn) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  auto s = canvas::Summarize(l->c);
  s.Selected = store_->Selection(l->rc.CanvasID);
  return s;
}

// Type and status are passed on unchecked, so an unknown value gives an empty list and no error.
Result<canvas::NodeList> Tools::listNodes(const Context& ctx, ListNodesIn in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  return canvas::ListNodes(l->c, in.Type, in.Status);
}

Result<NodeDetail> Tools::readNode(const Context& ctx, ReadNodeIn in) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  const canvas::Node* n = l->c.FindNode(in.NodeID);
  if (!n) return fail(Error(sprintf("节点 %s 不存在，请先调 %s 确认当前节点列表", in.NodeID, "canvas_list_nodes")));
  NodeDetail d;
  d.ID = n->ID;
  d.Type = n->Type;
  d.Position = n->Position;
  // Data that is not an object is replaced by an empty one, so a reader can look up fields without
  // testing the type first.
  d.Data = n->Data.is_object() ? n->Data : json::Value(json::Value::Object{});
  d.Status = n->Status;
  d.Origin = n->Origin;
  d.Error = n->Error;
  d.Note = n->Meta.AgentNote;
  // Without a task the default TaskRef stays in place and is shown with its zero values.
  if (n->TaskRef) d.TaskRef = *n->TaskRef;
  // One pass over all edges collects both directions. Neighbours are listed once for each edge, so
  // parallel edges would repeat an id.
  for (const auto& e : l->c.Edges) {
    if (e.Target == n->ID) d.Incoming.push_back(e.Source);
    if (e.Source == n->ID) d.Outgoing.push_back(e.Target);
  }
  return d;
}

// Looks up the selected ids in the snapshot and drops those without a node. Count is taken after
// that, so a selection whose nodes were all removed also gets the message for an empty one.
Result<SelectionOut> Tools::getSelection(const Context& ctx, EmptyIn) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  SelectionOut out;
  for (const auto& id : store_->Selection(l->rc.CanvasID))
    if (const canvas::Node* n = l->c.FindNode(id)) out.Nodes.push_back(canvas::BriefOf(*n));
  out.Count = static_cast<int>(out.Nodes.size());
  if (out.Count == 0) out.Message = "用户当前没有选中任何节点，请问用户具体要操作哪些节点";
  return out;
}

}  // namespace corvanta::canvastools
