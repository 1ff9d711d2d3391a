#include "internal/canvasagent/canvas/patch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "base/gofmt.h"
#include "base/timefmt.h"

namespace corvanta::canvas {

namespace {

// The op's own complaint, or none; the checks run in the order a sender should fix them.
std::optional<Error> check_op(const Op& op) {
  const std::string& t = op.Type;
  if (t == kOpAddNode) {
    if (!op.Node || op.Node->ID.empty()) return Error("add_node 缺少节点或节点 id");
    if (op.Node->Type.empty()) return Error("add_node 缺少节点类型");
  } else if (t == kOpUpdateNode) {
    if (op.NodeID.empty()) return Error("update_node 缺少 node_id");
    if (!op.Fields.is_object() || op.Fields.size() == 0) return Error("update_node 缺少变更字段");
  } else if (t == kOpMoveNode) {
    if (op.NodeID.empty() || !op.Position) return Error("move_node 缺少 node_id 或 position");
  } else if (t == kOpRemoveNode) {
    if (op.NodeID.empty()) return Error("remove_node 缺少 node_id");
  } else if (t == kOpAddEdge) {
    if (!op.Edge || op.Edge->ID.empty()) return Error("add_edge 缺少边或边 id");
    if (op.Edge->Source.empty() || op.Edge->Target.empty()) return Error("add_edge 缺少 source 或 target");
  } else if (t == kOpRemoveEdge) {
    if (op.EdgeID.empty()) return Error("remove_edge 缺少 edge_id");
  } else if (t == kOpSetGroup) {
    if (!op.Group || op.Group->ID.empty()) return Error("set_group 缺少分组或分组 id");
  } else if (t == kOpSetViewport) {
    if (!op.Viewport) return Error("set_viewport 缺少 viewport");
  } else {
    return Error(sprintf("未知操作类型 %q", t));
  }
  return std::nullopt;
}

bool missing_record(const Op& op) {
  const std::string& t = op.Type;
  return (t == kOpAddNode && !op.Node) || (t == kOpMoveNode && !op.Position) || (t == kOpAddEdge && !op.Edge) ||
         (t == kOpSetGroup && !op.Group) || (t == kOpSetViewport && !op.Viewport) ||
         (t != kOpAddNode && t != kOpUpdateNode && t != kOpMoveNode && t != kOpRemoveNode && t != kOpAddEdge &&
          t != kOpRemoveEdge && t != kOpSetGroup && t != kOpSetViewport);
}

Error node_missing(const std::string& id) { return Error(sprintf("节点 %s 不存在", id)); }

void normalizeNewNode(Node& n, const Source& src, int64_t now) {
  if (n.Status.empty()) n.Status = "draft";
  if (n.Origin.empty()) n.Origin = src.Origin;
  if (n.SessionKey.empty()) n.SessionKey = src.SessionKey;
  if (!n.Data.is_object()) n.Data = json::Value::object();
  if (n.Meta.CreatedAt == 0) n.Meta.CreatedAt = now;
  n.Meta.UpdatedAt = now;
}

// Each entry replaces the whole value under its key; null deletes the key.
void mergeData(Node& n, const json::Value::Object& entries) {
  if (!n.Data.is_object()) n.Data = json::Value::object();
  for (const auto& m : entries) {
    if (m.value.is_null()) {
      n.Data.erase(m.key);
    } else if (json::Value* cur = n.Data.find(m.key)) {
      *cur = m.value;
    } else {
      n.Data.as_object().push_back(m);
    }
  }
}

bool is_top_level(std::string_view key) {
  const auto& v = TopLevelFields();
  return std::find(v.begin(), v.end(), key) != v.end();
}

Op op_of(const char* type) {
  Op o;
  o.Type = type;
  return o;
}

// Applies ops in order. `out` collects the normalised list when given. `replaying` passes
// over a remove_edge of an edge that an earlier remove_node of the list took along.
Result<void> apply(Canvas& c, const std::vector<Op>& ops, const Source& src, int64_t now, std::vector<Op>* out,
                   bool replaying) {
  std::set<std::string> detached;
  auto emit = [&](Op o) {
    if (out) out->push_back(std::move(o));
  };
  for (const Op& op : ops) {
    const std::string& t = op.Type;
    // A recorded list is not validated again before replay; an op without its record
    // cannot apply.
    if (missing_record(op)) return fail(*check_op(op));
    if (t == kOpAddNode) {
      if (c.FindNode(op.Node->ID)) return fail(sprintf("节点 %s 已存在", op.Node->ID));
      c.Nodes.push_back(*op.Node);
      normalizeNewNode(c.Nodes.back(), src, now);
      if (out) {
        Op o = op_of(kOpAddNode);
        o.Node = c.Nodes.back();
        emit(std::move(o));
      }
    } else if (t == kOpUpdateNode) {
      Node* n = c.FindNode(op.NodeID);
      if (!n) return fail(node_missing(op.NodeID));
      detail::mergeNodeFields(*n, op.Fields, now);
      if (out) {
        Op o = op_of(kOpUpdateNode);
        o.NodeID = n->ID;
        o.Fields = op.Fields;
        emit(std::move(o));
      }
    } else if (t == kOpMoveNode) {
      Node* n = c.FindNode(op.NodeID);
      if (!n) return fail(node_missing(op.NodeID));
      n->Position = *op.Position;
      n->Meta.UpdatedAt = now;
      if (out) {
        Op o = op_of(kOpMoveNode);
        o.NodeID = n->ID;
        o.Position = op.Position;
        emit(std::move(o));
      }
    } else if (t == kOpRemoveNode) {
      auto it = std::find_if(c.Nodes.begin(), c.Nodes.end(), [&](const Node& n) { return n.ID == op.NodeID; });
      if (it == c.Nodes.end()) return fail(node_missing(op.NodeID));
      const std::string id = it->ID;
      c.Nodes.erase(it);
      Op removed = op_of(kOpRemoveNode);
      removed.NodeID = id;
      emit(std::move(removed));
      // Edges that touch the node go with it, each reported in its former order.
      std::erase_if(c.Edges, [&](const Edge& e) {
        if (e.Source != id && e.Target != id) return false;
        if (replaying) detached.insert(e.ID);
        Op o = op_of(kOpRemoveEdge);
        o.EdgeID = e.ID;
        emit(std::move(o));
        return true;
      });
      // Groups lose the node but stay, even when left empty.
      for (auto& g : c.Groups) {
        if (std::erase(g.NodeIDs, id) == 0) continue;
        Op o = op_of(kOpSetGroup);
        o.Group = g;
        emit(std::move(o));
      }
    } else if (t == kOpAddEdge) {
      const Edge& e = *op.Edge;
      if (c.FindEdge(e.ID)) return fail(sprintf("连线 %s 已存在", e.ID));
      if (!c.FindNode(e.Source)) return fail(sprintf("连线起点节点 %s 不存在", e.Source));
      if (!c.FindNode(e.Target)) return fail(sprintf("连线终点节点 %s 不存在", e.Target));
      c.Edges.push_back(e);
      Edge& added = c.Edges.back();
      if (added.Origin.empty()) added.Origin = src.Origin;
      if (added.SessionKey.empty()) added.SessionKey = src.SessionKey;
      if (added.Type.empty()) added.Type = c.Settings.DefaultEdgeType;
      if (out) {
        Op o = op_of(kOpAddEdge);
        o.Edge = added;
        emit(std::move(o));
      }
    } else if (t == kOpRemoveEdge) {
      auto it = std::find_if(c.Edges.begin(), c.Edges.end(), [&](const Edge& e) { return e.ID == op.EdgeID; });
      if (it == c.Edges.end()) {
        if (replaying && detached.contains(op.EdgeID)) continue;
        return fail(sprintf("连线 %s 不存在", op.EdgeID));
      }
      c.Edges.erase(it);
      Op o = op_of(kOpRemoveEdge);
      o.EdgeID = op.EdgeID;
      emit(std::move(o));
    } else if (t == kOpSetGroup) {
      const Group& g = *op.Group;
      auto it = std::find_if(c.Groups.begin(), c.Groups.end(), [&](const Group& x) { return x.ID == g.ID; });
      if (it != c.Groups.end()) {
        // An empty list removes the group.
        if (!g.NodeIDs.empty())
          *it = g;
        else
          c.Groups.erase(it);
      } else if (!g.NodeIDs.empty()) {
        c.Groups.push_back(g);
      }
      if (out) {
        Op o = op_of(kOpSetGroup);
        o.Group = g;
        emit(std::move(o));
      }
    } else if (t == kOpSetViewport) {
      c.Viewport = *op.Viewport;
      if (out) {
        Op o = op_of(kOpSetViewport);
        o.Viewport = op.Viewport;
        emit(std::move(o));
      }
    }
  }
  c.UpdatedAt = now;
  return {};
}

// Node data and update fields must be objects; the generic reader takes any value.
std::optional<Error> check_objects(const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    const json::Value* bad = nullptr;
    if (!op.Fields.is_null() && !op.Fields.is_object())
      bad = &op.Fields;
    else if (op.Node && !op.Node->Data.is_null() && !op.Node->Data.is_object())
      bad = &op.Node->Data;
    if (bad)
      return Error(sprintf("json: cannot unmarshal %s into a value of type map[string]interface {}",
                           json::detail::json_type_word(*bad)));
  }
  return std::nullopt;
}

}  // namespace

void json_encode(json::Writer& w, const Op& op) {
  w.begin_object();
  w.key("type");
  w.string(op.Type);
  if (op.Node) {
    w.key("node");
    json::encode(w, *op.Node);
  }
  if (!op.NodeID.empty()) {
    w.key("node_id");
    w.string(op.NodeID);
  }
  if (op.Fields.size() > 0) {
    w.key("fields");
    w.value(op.Fields);
  }
  if (op.Position) {
    w.key("position");
    json::encode(w, *op.Position);
  }
  if (op.Edge) {
    w.key("edge");
    json::encode(w, *op.Edge);
  }
  if (!op.EdgeID.empty()) {
    w.key("edge_id");
    w.string(op.EdgeID);
  }
  if (op.Group) {
    w.key("group");
    json::encode(w, *op.Group);
  }
  if (op.Viewport) {
    w.key("viewport");
    json::encode(w, *op.Viewport);
  }
  w.end_object();
}

Result<void> Validate(const Patch& p) {
  if (p.Ops.empty()) return fail("补丁不能为空");
  for (size_t i = 0; i < p.Ops.size(); ++i)
    if (auto e = check_op(p.Ops[i])) return fail(errorf("第 %d 个操作不合法: %w", static_cast<int64_t>(i + 1), *e));
  return {};
}

Result<std::string> MarshalOps(const std::vector<Op>& ops) {
  auto text = json::marshal(ops);
  if (!text) return fail(errorf("序列化补丁操作失败: %w", text.error()));
  return text;
}

Result<std::vector<Op>> UnmarshalOps(std::string_view text) {
  std::vector<Op> ops;
  if (text.empty()) return ops;
  auto v = json::parse(text);
  if (!v) return fail(errorf("解析补丁操作失败: %w", v.error()));
  if (!v->is_array() && !v->is_null())
    return fail(
        errorf("解析补丁操作失败: %w", Error(sprintf("json: cannot unmarshal %s into a value of type []canvas.Op",
                                                     json::detail::json_type_word(*v)))));
  if (auto r = json::from_value(*v, ops); !r) return fail(errorf("解析补丁操作失败: %w", r.error()));
  if (auto e = check_objects(ops)) return fail(errorf("解析补丁操作失败: %w", *e));
  return ops;
}

Result<void> Replay(Canvas& c, const std::vector<Op>& ops, const std::string& origin, const std::string& session_key) {
  return apply(c, ops, Source{origin, session_key, ""}, timefmt::unix_millis(std::chrono::system_clock::now()), nullptr,
               true);
}

namespace detail {

Result<std::vector<Op>> applyOps(Canvas& c, const std::vector<Op>& ops, const Source& src, int64_t now) {
  std::vector<Op> out;
  out.reserve(ops.size());
  if (auto r = apply(c, ops, src, now, &out, false); !r) return fail(r.error());
  return out;
}

std::optional<Position> decodePosition(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto x = toFloat(v.find("x"));
  auto y = toFloat(v.find("y"));
  if (!x || !y) return std::nullopt;
  return Position{*x, *y};
}

std::optional<Size> decodeSize(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  return Size{toFloat(v.find("width")).value_or(0), toFloat(v.find("height")).value_or(0)};
}

std::optional<TaskRef> decodeTaskRef(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* kind = v.find("kind");
  return TaskRef{DataInt(v, "task_id"), static_cast<int>(DataInt(v, "seq")),
                 kind && kind->is_string() ? kind->as_string() : std::string()};
}

void mergeNodeFields(Node& n, const json::Value& fields, int64_t now) {
  json::Value::Object rest;
  for (const auto& m : fields.as_object()) {
    // Of a repeated key only the last counts: that is the one the recorded op keeps.
    if (fields.find(m.key) != &m.value) continue;
    const json::Value& v = m.value;
    if (!is_top_level(m.key)) {
      rest.push_back(m);
      continue;
    }
    if (m.key == "status") {
      if (v.is_string()) n.Status = v.as_string();
    } else if (m.key == "error") {
      if (v.is_string()) n.Error = v.as_string();
    } else if (m.key == "agent_note") {
      if (v.is_string()) n.Meta.AgentNote = v.as_string();
    } else if (m.key == "position") {
      if (auto p = decodePosition(v)) n.Position = *p;
    } else if (m.key == "size") {
      if (auto s = decodeSize(v)) n.Size = *s;
    } else if (m.key == "task_ref") {
      if (auto t = decodeTaskRef(v)) n.TaskRef = *t;
    } else if (m.key == "data") {
      if (v.is_object()) mergeData(n, v.as_object());
    }
  }
  // Data keys given at the top level win over the same keys inside "data".
  mergeData(n, rest);
  n.Meta.UpdatedAt = now;
}

}  // namespace detail

}  // namespace corvanta::canvas
