// Creating, changing, moving and deleting nodes.
#include <algorithm>

#include "base/gofmt.h"
#include "internal/canvasagent/canvas/layout.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/tool/canvastool/tools.h"

namespace corvanta::canvastools {

namespace {

// Creates, changes, moves and deletes canvas nodes by turning each call into a list of ops and
// submitting that list as one patch. Creation checks types and statuses, loads the canvas, plans
// positions and builds the nodes; updates, moves and single removal submit by id without loading
// the canvas first. Batch input is checked in full before any op is built, so a bad entry stops
// the call with nothing written. Errors from submit go through wrapConflict, which words a write
// conflict for the model.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
bool validType(const std::string& t) { return contains(canvas::NodeTypes(), t); }
bool validStatus(const std::string& s) { return contains(canvas::NodeStatuses(), s); }

// The ratio text of a node's data: its "ratio" when that is a string.
std::string ratioOf(const json::Value& data) {
  const json::Value* r = data.find("ratio");
  return r && r->is_string() ? r->as_string() : std::string();
}

// The status an update's fields set as a string, when they set one.
const json::Value* statusText(const json::Value& fields) {
  // The result points into `fields`, so it must be used before the fields are moved into an op.
  const json::Value* s = fields.find("status");
  return s && s->is_string() ? s : nullptr;
}

// Null, arrays and plain values count as empty too, so an update that passes this check is an
// object with at least one key.
bool emptyObject(const json::Value& v) { return !v.is_object() || v.size() == 0; }

// The node is moved in; a caller that wants its id must copy it beforehand.
canvas::Op addOp(canvas::Node n) {
  canvas::Op op;
  op.Type = canvas::kOpAddNode;
  op.Node = std::move(n);
  return op;
}

canvas::Op updateOp(const std::string& id, json::Value fields) {
  canvas::Op op;
  op.Type = canvas::kOpUpdateNode;
  op.NodeID = id;
  op.Fields = std::move(fields);
  return op;
}

canvas::Op removeOp(const std::string& id) {
  canvas::Op op;
  op.Type = canvas::kOpRemoveNode;
  op.NodeID = id;
  return op;
}

}  // namespace

// Builds the node in memory only; it reaches the canvas when its op is submitted. The id is made
// here, which lets a handler return it without reading the canvas again.
canvas::Node newNode(const std::string& type, json::Value data, const std::string& status, const std::string& note,
                     const std::string& session_key, double x, double y, int64_t project_id) {
  canvas::Node n;
  n.ID = canvas::NewID(type);
  n.Type = type;
  n.Position = {x, y};
  // The ratio must be read while `data` still holds the caller's value, because it is moved into
  // the node further down. A ratio that is missing or not a string is passed as empty text.
  n.Size = canvas::SizeForRatio(type, ratioOf(data));
  // A call may leave out its data; an empty object then takes its place, so that the project id
  // can be set on it.
  if (!data.is_object()) data = json::Value(json::Value::Object{});
  // Set after the caller's fields, so the project comes from the run context and not from a value
  // the model wrote under the same key.
  data.set("project_id", json::Value(project_id));
  n.Data = std::move(data);
  // This default is why the handlers let an empty status past their check.
  n.Status = status.empty() ? "draft" : status;
  n.Origin = canvas::kOriginAgent;
  n.SessionKey = session_key;
  n.Meta.AgentNote = note;
  return n;
}

Result<WriteOut> Tools::addNode(const Context& ctx, AddNodeIn in) {
  if (!validType(in.Type))
    return fail(Error(sprintf("节点类型 %q 不合法，合法取值：%v", in.Type, canvas::NodeTypes())));
  if (!in.Status.empty() && !validStatus(in.Status))
    return fail(Error(sprintf("节点状态 %q 不合法，合法取值：%v", in.Status, canvas::NodeStatuses())));
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  if (!in.AnchorNodeID.empty() && !l->c.FindNode(in.AnchorNodeID))
    return fail(Error(sprintf("锚点节点 %s 不存在，请先调 %s 确认节点列表", in.AnchorNodeID, "canvas_list_nodes")));
  // Worked out with the same function and input as in newNode, so the slot searched for has the
  // size the node will get. The data must not have been moved yet.
  canvas::Size size = canvas::SizeForRatio(in.Type, ratioOf(in.Data));
  canvas::Position pos = canvas::FindSlot(l->c, in.AnchorNodeID, size.Width, size.Height);
  // Explicit coordinates win over the slot, but only as a pair: x = 100 without y keeps the slot
  // that was found.
  if (in.X && in.Y) pos = {*in.X, *in.Y};
  auto n = newNode(in.Type, std::move(in.Data), in.Status, in.Note, l->rc.SessionKey, pos.X, pos.Y, l->rc.ProjectID);
  // Copied now, since the node is moved into the op on the next line.
  std::string id = n.ID;
  auto rev = submit(ctx, {addOp(std::move(n))});
  if (!rev) return fail(wrapConflict(rev.error()));
  return WriteOut{*rev, id, "节点已创建"};
}

Result<BatchOut> Tools::addNodes(const Context& ctx, AddNodesIn in) {
  if (in.Nodes.empty()) return fail(Error("nodes 不能为空"));
  for (size_t i = 0; i < in.Nodes.size(); ++i) {
    const auto& s = in.Nodes[i];
    // Messages count entries from 1, so the entry at index 0 is reported as the first.
    if (!validType(s.Type))
      return fail(Error(sprintf("第 %d 个节点类型 %q 不合法，合法取值：%v", i + 1, s.Type, canvas::NodeTypes())));
    if (!s.Status.empty() && !validStatus(s.Status))
      return fail(Error(sprintf("第 %d 个节点状态 %q 不合法，合法取值：%v", i + 1, s.Status, canvas::NodeStatuses())));
  }
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  if (!in.AnchorNodeID.empty() && !l->c.FindNode(in.AnchorNodeID))
    return fail(Error(sprintf("锚点节点 %s 不存在", in.AnchorNodeID)));
  std::vector<canvas::Size> sizes;
  // The sizes must be gathered before the creation loop, which moves each entry's data away and
  // with it the ratio.
  for (const auto& s : in.Nodes) sizes.push_back(canvas::SizeForRatio(s.Type, ratioOf(s.Data)));
  // Planned in one go because the snapshot does not hold the new nodes: separate searches against
  // it would know nothing of the slots given to the other entries.
  auto slots = canvas::PlanSlots(l->c, sizes, in.AnchorNodeID);
  std::vector<canvas::Op> ops;
  BatchOut out;
  for (size_t i = 0; i < in.Nodes.size(); ++i) {
    auto& s = in.Nodes[i];
    auto n =
        newNode(s.Type, std::move(s.Data), s.Status, s.Note, l->rc.SessionKey, slots[i].X, slots[i].Y, l->rc.ProjectID);
    // Ids are kept in input order, which lets the model match them to its list and pass them on to
    // the chain tool.
    out.IDs.push_back(n.ID);
    ops.push_back(addOp(std::move(n)));
  }
  auto rev = submit(ctx, std::move(ops));
  if (!rev) return fail(wrapConflict(rev.error()));
  out.Revision = *rev;
  out.Count = static_cast<int>(out.IDs.size());
  out.Message =
      sprintf("已创建 %d 个节点，竖向排成一列（尚未连线）。需要表达上下游关系时，用返回的这批 id 再调 %s / %s",
              out.Count, "canvas_connect_chain", "canvas_add_edge");
  return out;
}

Result<WriteOut> Tools::updateNode(const Context& ctx, UpdateNodeIn in) {
  if (emptyObject(in.Fields)) return fail(Error("fields 不能为空"));
  // Only a status given as text is compared with the known ones. The check comes before the next
  // step because `s` points into the fields that are moved there.
  if (const auto* s = statusText(in.Fields); s && !validStatus(s->as_string()))
    return fail(Error(sprintf("节点状态 %q 不合法，合法取值：%v", s->as_string(), canvas::NodeStatuses())));
  auto rev = submit(ctx, {updateOp(in.NodeID, std::move(in.Fields))});
  if (!rev) return fail(wrapConflict(rev.error()));
  return WriteOut{*rev, in.NodeID, "节点已更新"};
}

Result<BatchOut> Tools::updateNodes(const Context& ctx, UpdateNodesIn in) {
  if (in.Updates.empty()) return fail(Error("updates 不能为空"));
  for (size_t i = 0; i < in.Updates.size(); ++i) {
    const auto& u = in.Updates[i];
    if (u.NodeID.empty()) return fail(Error(sprintf("第 %d 项缺少 node_id", i + 1)));
    if (emptyObject(u.Fields)) return fail(Error(sprintf("第 %d 项（%s）的 fields 不能为空", i + 1, u.NodeID)));
    if (const auto* s = statusText(u.Fields); s && !validStatus(s->as_string()))
      return fail(
          Error(sprintf("第 %d 项状态 %q 不合法，合法取值：%v", i + 1, s->as_string(), canvas::NodeStatuses())));
  }
  std::vector<canvas::Op> ops;
  BatchOut out;
  for (auto& u : in.Updates) {
    // One id per update in input order, so Count is the number of updates.
    out.IDs.push_back(u.NodeID);
    ops.push_back(updateOp(u.NodeID, std::move(u.Fields)));
  }
  auto rev = submit(ctx, std::move(ops));
  if (!rev) return fail(wrapConflict(rev.error()));
  out.Revision = *rev;
  out.Count = static_cast<int>(out.IDs.size());
  out.Message = sprintf("已更新 %d 个节点", out.Count);
  return out;
}

Result<WriteOut> Tools::moveNode(const Context& ctx, MoveNodeIn in) {
  canvas::Op op;
  op.Type = canvas::kOpMoveNode;
  op.NodeID = in.NodeID;
  // The position is taken as given; no search for a free slot is made here.
  op.Position = canvas::Position{in.X, in.Y};
  auto rev = submit(ctx, {std::move(op)});
  if (!rev) return fail(wrapConflict(rev.error()));
  return WriteOut{*rev, in.NodeID, "节点已移动"};
}

Result<WriteOut> Tools::removeNode(const Context& ctx, RemoveNodeIn in) {
  auto rev = submit(ctx, {removeOp(in.NodeID)});
  if (!rev) return fail(wrapConflict(rev.error()));
  return WriteOut{*rev, in.NodeID, "节点及其连线已删除"};
}

Result<BatchOut> Tools::removeNodes(const Context& ctx, RemoveNodesIn in) {
  if (in.NodeIDs.empty()) return fail(Error("node_ids 不能为空"));
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  std::vector<canvas::Op> ops;
  BatchOut out;
  std::vector<std::string> missing;
  // Blank ids are dropped silently, unknown ones are collected for the message. With only "a" on
  // the canvas, ["a", "", "z"] gives one op, missing = ["z"] and a Count of 1.
  for (const auto& id : in.NodeIDs) {
    if (id.empty()) continue;
    if (l->c.FindNode(id)) {
      ops.push_back(removeOp(id));
      out.IDs.push_back(id);
    } else {
      missing.push_back(id);
    }
  }
  // With nothing to remove no patch is submitted. The two errors tell ids that are not on the
  // canvas from a list that held only blanks.
  if (ops.empty()) {
    if (!missing.empty()) return fail(Error(sprintf("要删除的节点都不存在: %v", missing)));
    return fail(Error("node_ids 里没有有效 id"));
  }
  auto rev = submit(ctx, std::move(ops));
  if (!rev) return fail(wrapConflict(rev.error()));
  out.Revision = *rev;
  out.Count = static_cast<int>(out.IDs.size());
  out.Message = sprintf("已删除 %d 个节点及其连线", out.Count);
  // Unknown ids next to known ones do not fail the call; the message names them so the model can
  // see what was skipped.
  if (!missing.empty()) out.Message += sprintf("；另有 %d 个节点不存在已跳过: %v", missing.size(), missing);
  return out;
}

}  // namespace corvanta::canvastools
