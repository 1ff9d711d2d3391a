// Connecting and disconnecting nodes, tidying the layout, groups and the viewport.
#include <set>
#include <utility>

#include "base/gofmt.h"
#include "internal/canvasagent/canvas/layout.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/tool/canvastool/tools.h"

namespace corvanta::canvastools {

namespace {

// The first edge from source to target; direction matters.
const canvas::Edge* findEdge(const canvas::Canvas& c, const std::string& source, const std::string& target) {
  // The result points into c.Edges, so it is valid only while the caller keeps c alive and
  // unchanged.
  for (const auto& e : c.Edges)
    if (e.Source == source && e.Target == target) return &e;
  return nullptr;
}

// Builds the operation without submitting it. The id is made here and not by the store, so callers
// can report it once the patch is accepted. Origin and session mark the edge as the assistant's
// work.
canvas::Op addEdgeOp(const std::string& source, const std::string& target, const std::string& type,
                     const std::string& session_key) {
  canvas::Edge e;
  e.ID = canvas::NewID("edge");
  e.Source = source;
  e.Target = target;
  e.Type = type;
  e.Origin = canvas::kOriginAgent;
  e.SessionKey = session_key;
  canvas::Op op;
  op.Type = canvas::kOpAddEdge;
  op.Edge = std::move(e);
  return op;
}

// The text is meant for the model, so it names the tool that gets it out of the situation.
Error missingNode(const std::string& id) {
  return Error(sprintf("节点 %s 不存在，请先调 %s 确认节点列表", id, "canvas_list_nodes"));
}

}  // namespace

// The check for equal ends needs no canvas and so comes before the snapshot. An edge that already
// exists counts as success and returns its own id, which makes a repeated call harmless; the type
// asked for is then ignored.
Result<WriteOut> Tools::addEdge(const Context& ctx, AddEdgeIn in) {
  if (in.Source == in.Target) return fail(Error("不能把节点连到自己"));
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  for (const auto& id : {in.Source, in.Target})
    if (!l->c.FindNode(id)) return fail(missingNode(id));
  if (const auto* e = findEdge(l->c, in.Source, in.Target))
    return WriteOut{l->c.Revision, e->ID, "这两个节点之间已有连线，无需重复连"};
  auto op = addEdgeOp(in.Source, in.Target, in.Type, l->rc.SessionKey);
  // Copied now because op is given away to submit on the next line.
  std::string id = op.Edge->ID;
  auto rev = submit(ctx, {std::move(op)});
  if (!rev) return fail(wrapConflict(rev.error()));
  return WriteOut{*rev, id, "连线已创建"};
}

// Links each id to the next in one patch, so the chain is written whole or not at all. Ids may
// recur: a, b, a gives a to b and b to a.
Result<BatchOut> Tools::connectChain(const Context& ctx, ConnectChainIn in) {
  if (in.NodeIDs.size() < 2) return fail(Error(sprintf("至少需要 2 个节点才能串联，当前 %d 个", in.NodeIDs.size())));
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  for (const auto& id : in.NodeIDs)
    if (!l->c.FindNode(id)) return fail(missingNode(id));
  // Pairs planned in this call. The snapshot does not change as operations are collected, so
  // findEdge alone would miss a pair that occurs twice in the same list.
  std::set<std::pair<std::string, std::string>> made;
  std::vector<canvas::Op> ops;
  BatchOut out;
  int skipped = 0;
  // Written as k + 1 < size so that the last id is never taken as a start; four ids give three
  // segments.
  for (size_t k = 0; k + 1 < in.NodeIDs.size(); ++k) {
    const auto& a = in.NodeIDs[k];
    const auto& b = in.NodeIDs[k + 1];
    // Leaving in the middle of the loop is harmless, since the operations collected so far have
    // not been submitted. The message counts segments from 1.
    if (a == b) return fail(Error(sprintf("第 %d 段的两端是同一个节点 %s", k + 1, a)));
    if (made.contains({a, b}) || findEdge(l->c, a, b)) {
      ++skipped;
      continue;
    }
    made.insert({a, b});
    ops.push_back(addEdgeOp(a, b, in.Type, l->rc.SessionKey));
    out.IDs.push_back(ops.back().Edge->ID);
  }
  // Nothing is submitted when every segment was skipped, so the revision stays as it was.
  if (ops.empty()) return BatchOut{l->c.Revision, {}, 0, "这些节点之间的连线都已存在，无需重复连"};
  auto rev = submit(ctx, std::move(ops));
  if (!rev) return fail(wrapConflict(rev.error()));
  out.Revision = *rev;
  out.Count = static_cast<int>(out.IDs.size());
  out.Message = sprintf("已连出 %d 条线，按给定顺序串联", out.Count);
  if (skipped > 0) out.Message += sprintf("；另有 %d 段本来就已连好，已跳过", skipped);
  return out;
}

// Takes no snapshot of its own: submit checks the run context, and an unknown edge id comes back
// as the store's error.
Result<WriteOut> Tools::removeEdge(const Context& ctx, RemoveEdgeIn in) {
  canvas::Op op;
  op.Type = canvas::kOpRemoveEdge;
  op.EdgeID = in.EdgeID;
  auto rev = submit(ctx, {std::move(op)});
  if (!rev) return fail(wrapConflict(rev.error()));
  return WriteOut{*rev, in.EdgeID, "连线已断开"};
}

// Computes a place for the nodes of the snapshot and turns the differences into one patch of
// moves.
Result<BatchOut> Tools::autoArrange(const Context& ctx, EmptyIn) {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  if (l->c.Nodes.empty()) return BatchOut{l->c.Revision, {}, 0, "画布为空，无需整理"};
  auto places = canvas::AutoArrange(l->c);
  std::vector<canvas::Op> ops;
  BatchOut out;
  for (const auto& n : l->c.Nodes) {
    auto it = places.find(n.ID);
    // Nodes already in place, or given no place, produce no operation. This is what lets a
    // repeated run end without a write; the comparison is exact, so the layout has to return the
    // same numbers for an unchanged canvas.
    if (it == places.end() || it->second == n.Position) continue;
    canvas::Op op;
    op.Type = canvas::kOpMoveNode;
    op.NodeID = n.ID;
    op.Position = it->second;
    ops.push_back(std::move(op));
    out.IDs.push_back(n.ID);
  }
  if (ops.empty()) return BatchOut{l->c.Revision, {}, 0, "排版已经是整齐的，无需调整"};
  auto rev = submit(ctx, std::move(ops));
  if (!rev) return fail(wrapConflict(rev.error()));
  out.Revision = *rev;
  out.Count = static_cast<int>(out.IDs.size());
  out.Message = sprintf("已重排 %d 个节点，按连线关系从左到右分层展开", out.Count);
  return out;
}

// Creates or replaces a group; an empty node list stands for deletion, and an empty GroupID gets a
// new id.
Result<WriteOut> Tools::setGroup(const Context& ctx, SetGroupIn in) {
  canvas::Group g;
  g.ID = in.GroupID.empty() ? canvas::NewID("group") : in.GroupID;
  g.Name = in.Name;
  g.NodeIDs = in.NodeIDs;
  g.Color = in.Color;
  // Saved before g is moved into the operation, because the answer needs it afterwards.
  std::string id = g.ID;
  bool deleting = in.NodeIDs.empty();
  canvas::Op op;
  op.Type = canvas::kOpSetGroup;
  op.Group = std::move(g);
  auto rev = submit(ctx, {std::move(op)});
  if (!rev) return fail(wrapConflict(rev.error()));
  return WriteOut{*rev, id, deleting ? "分组已删除" : "分组已更新"};
}

Result<WriteOut> Tools::setViewport(const Context& ctx, SetViewportIn in) {
  canvas::Op op;
  op.Type = canvas::kOpSetViewport;
  // An omitted zoom arrives as a number too, so zero and below are read as not given and become 1.
  op.Viewport = canvas::Viewport{in.X, in.Y, in.Zoom > 0 ? in.Zoom : 1};
  auto rev = submit(ctx, {std::move(op)});
  if (!rev) return fail(wrapConflict(rev.error()));
  return WriteOut{*rev, "", "视口已跳转"};
}

}  // namespace corvanta::canvastools
