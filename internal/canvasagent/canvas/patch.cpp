#include "internal/canvasagent/canvas/patch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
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

// Keeps a list's order of texts true after an item was appended to make it `size` long: the
// new text joins an order that held the list before; an emptied order stays empty.
void keepOrder(std::vector<std::string*>& order, size_t size, std::string* text) {
  if (order.size() + 1 == size)
    order.push_back(text);
  else
    order.clear();
}

// Makes room for `more` items beyond the present ones, growing by at least half again, so a
// list that many patches extend a little each is not copied whole on every one of them.
template <class List>
void makeRoom(List& list, size_t more) {
  const size_t need = list.size() + more;
  if (need <= list.capacity()) return;
  list.reserve(std::max(need, list.capacity() + list.capacity() / 2));
}

template <class Map>
void makeRoomInMap(Map& map, size_t more) {
  const size_t need = map.size() + more;
  if (need <= static_cast<size_t>(static_cast<double>(map.bucket_count()) * map.max_load_factor())) return;
  map.reserve(std::max(need, map.size() * 2));
}

Op op_of(const char* type) {
  Op o;
  o.Type = type;
  return o;
}

// Node data and update fields must be objects; the generic reader takes any value.
std::optional<Error> check_objects(const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    if (!op.Fields.is_null() && !op.Fields.is_object())
      return json::kind_error("fields", "对象", json::kind_words(op.Fields));
    if (op.Node && !op.Node->Data.is_null() && !op.Node->Data.is_object())
      return json::kind_error("node.data", "对象", json::kind_words(op.Node->Data));
  }
  return std::nullopt;
}

}  // namespace

Editor::Editor(Canvas& c) : c_(c), revision_(c.Revision), updatedAt_(c.UpdatedAt) { reindex(); }

void Editor::reindex() {
  nodeAt_.clear();
  edgeAt_.clear();
  nodeTexts_.clear();
  edgeTexts_.clear();
  degree_.clear();
  nodeAt_.reserve(c_.Nodes.size());
  edgeAt_.reserve(c_.Edges.size());
  for (size_t i = 0; i < c_.Nodes.size(); ++i) nodeAt_.try_emplace(c_.Nodes[i].ID, Slot{i, {}});
  for (size_t i = 0; i < c_.Edges.size(); ++i) {
    edgeAt_.try_emplace(c_.Edges[i].ID, Slot{i, {}});
    countEdge(c_.Edges[i], 1);
  }
}

// Entries before `pos` kept their places. Going backwards leaves each id at its first place at
// or after `pos`; an id whose first place is before `pos` keeps it.
void Editor::reindexNodesFrom(size_t pos) {
  for (size_t i = c_.Nodes.size(); i-- > pos;) {
    auto [it, added] = nodeAt_.try_emplace(c_.Nodes[i].ID, Slot{i, {}});
    if (!added && it->second.at >= pos) it->second.at = i;
  }
}

void Editor::reindexEdgesFrom(size_t pos) {
  for (size_t i = c_.Edges.size(); i-- > pos;) {
    auto [it, added] = edgeAt_.try_emplace(c_.Edges[i].ID, Slot{i, {}});
    if (!added && it->second.at >= pos) it->second.at = i;
  }
}

std::optional<size_t> Editor::nodePos(const std::string& id) const {
  auto it = nodeAt_.find(id);
  if (it == nodeAt_.end()) return std::nullopt;
  return it->second.at;
}

std::optional<size_t> Editor::edgePos(const std::string& id) const {
  auto it = edgeAt_.find(id);
  if (it == edgeAt_.end()) return std::nullopt;
  return it->second.at;
}

Node* Editor::node(const std::string& id) {
  auto pos = nodePos(id);
  return pos ? &c_.Nodes[*pos] : nullptr;
}

void Editor::countEdge(const Edge& e, int step) {
  auto bump = [&](const std::string& id) {
    size_t& n = degree_[id];
    n = step > 0 ? n + 1 : (n > 0 ? n - 1 : 0);
  };
  bump(e.Source);
  if (e.Target != e.Source) bump(e.Target);
}

void Editor::Commit() {
  undo_.clear();
  revision_ = c_.Revision;
  updatedAt_ = c_.UpdatedAt;
}

void Editor::Rollback() {
  if (undo_.empty() && c_.Revision == revision_ && c_.UpdatedAt == updatedAt_) return;
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)(c_);
  undo_.clear();
  c_.Revision = revision_;
  c_.UpdatedAt = updatedAt_;
  reindex();
}

Result<void> Editor::parts(std::vector<RowLayout::Part>& out) {
  // The record without its nodes and edges gives every other member as MarshalCanvas writes
  // it; the kept texts go into its two empty lists. A JSON string never holds a bare quote,
  // so the first "nodes":[] is the member itself.
  Canvas shell;
  shell.SchemaVersion = c_.SchemaVersion;
  shell.CanvasID = c_.CanvasID;
  shell.ProjectID = c_.ProjectID;
  shell.Revision = c_.Revision;
  shell.Viewport = c_.Viewport;
  shell.Groups = c_.Groups;
  shell.Settings = c_.Settings;
  shell.UpdatedAt = c_.UpdatedAt;
  auto head = MarshalCanvas(shell);
  if (!head) return fail(head.error());
  head_ = std::move(*head);
  constexpr std::string_view kNodes = "\"nodes\":[", kEdges = "\"edges\":[";
  const size_t nodesAt = head_.find(kNodes);
  const size_t edgesAt = nodesAt == std::string::npos ? nodesAt : head_.find(kEdges, nodesAt);
  if (edgesAt == std::string::npos) {
    auto whole = MarshalCanvas(c_);
    if (!whole) return fail(whole.error());
    head_ = std::move(*whole);
    out.assign(1, {false, head_});
    return {};
  }

  // Fills `order` with the texts of `items` in list order, writing those not yet written, and
  // gives whether `order` may be kept for the next call: a second node or edge of an id is
  // written afresh each time, so a list holding one is not kept.
  fresh_.clear();
  auto texts = [&](auto& slots, const auto& items, std::vector<std::string*>& order) -> Result<bool> {
    bool keep = true;
    if (order.size() != items.size()) {
      order.clear();
      order.reserve(items.size());
      for (size_t i = 0; i < items.size(); ++i) {
        Slot& slot = slots.find(items[i].ID)->second;
        keep = keep && slot.at == i;
        order.push_back(slot.at == i ? &slot.text : &fresh_.emplace_back());
      }
    }
    for (size_t i = 0; i < items.size(); ++i) {
      std::string& text = *order[i];
      if (text.empty()) {
        auto t = json::marshal(items[i]);
        if (!t) return fail(errorf("序列化画布失败: %w", t.error()));
        text = std::move(*t);
      }
    }
    return keep;
  };
  auto keepNodes = texts(nodeAt_, c_.Nodes, nodeTexts_);
  auto keepEdges = keepNodes ? texts(edgeAt_, c_.Edges, edgeTexts_) : Result<bool>(false);
  if (!keepNodes || !keepEdges) {
    nodeTexts_.clear();
    edgeTexts_.clear();
    return fail(keepNodes ? keepEdges.error() : keepNodes.error());
  }

  const std::string_view h = head_;
  const size_t afterNodes = nodesAt + kNodes.size(), afterEdges = edgesAt + kEdges.size();
  out.clear();
  out.reserve(nodeTexts_.size() + edgeTexts_.size() + 3);
  auto list = [&](const std::vector<std::string*>& items) {
    for (size_t i = 0; i < items.size(); ++i) out.push_back({i > 0, *items[i]});
  };
  out.push_back({false, h.substr(0, afterNodes)});
  list(nodeTexts_);
  out.push_back({false, h.substr(afterNodes, afterEdges - afterNodes)});
  list(edgeTexts_);
  out.push_back({false, h.substr(afterEdges)});
  // A list that may not be kept still backs this call's parts; the next call writes it afresh.
  keepNodes_ = *keepNodes;
  keepEdges_ = *keepEdges;
  return {};
}

void Editor::dropUnkept() {
  if (!keepNodes_) nodeTexts_.clear();
  if (!keepEdges_) edgeTexts_.clear();
  keepNodes_ = keepEdges_ = true;
}

Result<std::string> Editor::Marshal() {
  std::vector<RowLayout::Part> ps;
  auto r = parts(ps);
  if (!r) return fail(r.error());
  size_t bytes = 0;
  for (const auto& p : ps) bytes += p.comma + p.text.size();
  std::string whole;
  whole.reserve(bytes);
  for (const auto& p : ps) {
    if (p.comma) whole += ',';
    whole += p.text;
  }
  dropUnkept();
  return whole;
}

Result<std::string_view> Editor::RowText() {
  auto r = parts(rowParts_);
  if (!r) return fail(r.error());
  std::string_view text = row_.Lay(rowParts_);
  dropUnkept();
  return text;
}

std::string_view RowLayout::Lay(const std::vector<Part>& parts) {
  auto fits = [&] {
    if (parts.size() != at_.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i)
      if (parts[i].comma + parts[i].text.size() > room_[i]) return false;
    return true;
  };
  auto write = [&](size_t i) {
    char* at = text_.data() + at_[i];
    const Part& p = parts[i];
    const size_t n = p.comma + p.text.size();
    if (n == len_[i] && (!p.comma || at[0] == ',') && std::memcmp(at + p.comma, p.text.data(), p.text.size()) == 0)
      return;
    if (p.comma) at[0] = ',';
    std::memcpy(at + p.comma, p.text.data(), p.text.size());
    // Spaces stand where JSON allows white space: after a list item or a member's text.
    if (len_[i] > n) std::memset(at + n, ' ', len_[i] - n);
    len_[i] = n;
  };
  if (fits()) {
    for (size_t i = 0; i < parts.size(); ++i) write(i);
    return text_;
  }
  // Each part gets room to grow by about an eighth, so an edit that lengthens a node a little
  // still leaves every other byte where it was.
  at_.resize(parts.size());
  room_.resize(parts.size());
  len_.resize(parts.size());
  size_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t n = parts[i].comma + parts[i].text.size();
    at_[i] = total;
    room_[i] = n + n / 8 + 8;
    len_[i] = room_[i];
    total += room_[i];
  }
  text_.assign(total, ' ');
  for (size_t i = 0; i < parts.size(); ++i) write(i);
  return text_;
}

Result<std::vector<Op>> Editor::Apply(const std::vector<Op>& ops, const Source& src, int64_t now) {
  std::vector<Op> out;
  out.reserve(ops.size());
  if (auto r = run(ops, src, now, &out, false); !r) return fail(r.error());
  return out;
}

Result<void> Editor::Replay(const std::vector<Op>& ops, const Source& src, int64_t now) {
  return run(ops, src, now, nullptr, true);
}

// Applies ops in order. `out` collects the normalised list when given. `replaying` passes
// over a remove_edge of an edge that an earlier remove_node of the list took along. Each
// change pushes the step that takes it back.
Result<void> Editor::run(const std::vector<Op>& ops, const Source& src, int64_t now, std::vector<Op>* out,
                         bool replaying) {
  Canvas& c = c_;
  std::set<std::string> detached;
  auto emit = [&](Op o) {
    if (out) out->push_back(std::move(o));
  };
  // A patch that adds many nodes or edges grows the lists and their indexes once.
  size_t addNodes = 0, addEdges = 0;
  for (const Op& op : ops) {
    if (op.Type == kOpAddNode) ++addNodes;
    if (op.Type == kOpAddEdge) ++addEdges;
  }
  makeRoom(c.Nodes, addNodes);
  makeRoomInMap(nodeAt_, addNodes);
  makeRoom(c.Edges, addEdges);
  makeRoomInMap(edgeAt_, addEdges);
  makeRoom(undo_, ops.size());
  for (const Op& op : ops) {
    const std::string& t = op.Type;
    // A recorded list is not validated again before replay; an op without its record
    // cannot apply.
    if (missing_record(op)) return fail(*check_op(op));
    if (t == kOpAddNode) {
      // One look-up both refuses a taken id and places the new one.
      auto [added, fresh] = nodeAt_.try_emplace(op.Node->ID, Slot{c.Nodes.size(), {}});
      if (!fresh) return fail(sprintf("节点 %s 已存在", op.Node->ID));
      c.Nodes.push_back(*op.Node);
      normalizeNewNode(c.Nodes.back(), src, now);
      keepOrder(nodeTexts_, c.Nodes.size(), &added->second.text);
      undo_.push_back([](Canvas& c) { c.Nodes.pop_back(); });
      if (out) {
        Op o = op_of(kOpAddNode);
        o.Node = c.Nodes.back();
        emit(std::move(o));
      }
    } else if (t == kOpUpdateNode || t == kOpMoveNode) {
      auto pos = nodePos(op.NodeID);
      if (!pos) return fail(node_missing(op.NodeID));
      Node& n = c.Nodes[*pos];
      undo_.push_back([pos = *pos, before = n](Canvas& c) { c.Nodes[pos] = before; });
      nodeAt_[n.ID].text.clear();
      Op o = op_of(t == kOpUpdateNode ? kOpUpdateNode : kOpMoveNode);
      o.NodeID = n.ID;
      if (t == kOpUpdateNode) {
        detail::mergeNodeFields(n, op.Fields, now);
        o.Fields = op.Fields;
      } else {
        n.Position = *op.Position;
        n.Meta.UpdatedAt = now;
        o.Position = op.Position;
      }
      emit(std::move(o));
    } else if (t == kOpRemoveNode) {
      auto pos = nodePos(op.NodeID);
      if (!pos) return fail(node_missing(op.NodeID));
      const std::string id = c.Nodes[*pos].ID;
      Node removedNode = std::move(c.Nodes[*pos]);
      c.Nodes.erase(c.Nodes.begin() + static_cast<std::ptrdiff_t>(*pos));
      nodeAt_.erase(id);
      if (!nodeTexts_.empty()) nodeTexts_.erase(nodeTexts_.begin() + static_cast<std::ptrdiff_t>(*pos));
      reindexNodesFrom(*pos);
      Op removed = op_of(kOpRemoveNode);
      removed.NodeID = id;
      emit(std::move(removed));
      // Edges that touch the node go with it, each reported in its former order.
      std::vector<std::pair<size_t, Edge>> takenEdges;
      if (auto d = degree_.find(id); d != degree_.end() && d->second > 0) {
        size_t keep = 0;
        for (size_t i = 0; i < c.Edges.size(); ++i) {
          Edge& e = c.Edges[i];
          if (e.Source != id && e.Target != id) {
            if (keep != i) c.Edges[keep] = std::move(e);
            ++keep;
            continue;
          }
          if (replaying) detached.insert(e.ID);
          Op o = op_of(kOpRemoveEdge);
          o.EdgeID = e.ID;
          emit(std::move(o));
          takenEdges.emplace_back(i, std::move(e));
        }
        c.Edges.resize(keep);
        if (!takenEdges.empty()) edgeTexts_.clear();
        for (auto& [at, e] : takenEdges) {
          countEdge(e, -1);
          if (auto f = edgeAt_.find(e.ID); f != edgeAt_.end() && f->second.at == at) edgeAt_.erase(f);
        }
        if (!takenEdges.empty()) reindexEdgesFrom(takenEdges.front().first);
      }
      // Groups lose the node but stay, even when left empty.
      std::vector<Group> groupsBefore;
      for (size_t gi = 0; gi < c.Groups.size(); ++gi) {
        Group& g = c.Groups[gi];
        if (std::find(g.NodeIDs.begin(), g.NodeIDs.end(), id) == g.NodeIDs.end()) continue;
        if (groupsBefore.empty()) groupsBefore = c.Groups;
        std::erase(g.NodeIDs, id);
        Op o = op_of(kOpSetGroup);
        o.Group = g;
        emit(std::move(o));
      }
      undo_.push_back([pos = *pos, n = std::move(removedNode), edges = std::move(takenEdges),
                       groups = std::move(groupsBefore)](Canvas& c) mutable {
        for (auto& [at, e] : edges) c.Edges.insert(c.Edges.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
        c.Nodes.insert(c.Nodes.begin() + static_cast<std::ptrdiff_t>(pos), std::move(n));
        if (!groups.empty()) c.Groups = std::move(groups);
      });
    } else if (t == kOpAddEdge) {
      const Edge& e = *op.Edge;
      if (edgePos(e.ID)) return fail(sprintf("连线 %s 已存在", e.ID));
      if (!nodePos(e.Source)) return fail(sprintf("连线起点节点 %s 不存在", e.Source));
      if (!nodePos(e.Target)) return fail(sprintf("连线终点节点 %s 不存在", e.Target));
      c.Edges.push_back(e);
      Edge& added = c.Edges.back();
      if (added.Origin.empty()) added.Origin = src.Origin;
      if (added.SessionKey.empty()) added.SessionKey = src.SessionKey;
      if (added.Type.empty()) added.Type = c.Settings.DefaultEdgeType;
      auto slot = edgeAt_.emplace(added.ID, Slot{c.Edges.size() - 1, {}}).first;
      keepOrder(edgeTexts_, c.Edges.size(), &slot->second.text);
      countEdge(added, 1);
      undo_.push_back([](Canvas& c) { c.Edges.pop_back(); });
      if (out) {
        Op o = op_of(kOpAddEdge);
        o.Edge = added;
        emit(std::move(o));
      }
    } else if (t == kOpRemoveEdge) {
      auto pos = edgePos(op.EdgeID);
      if (!pos) {
        if (replaying && detached.contains(op.EdgeID)) continue;
        return fail(sprintf("连线 %s 不存在", op.EdgeID));
      }
      Edge e = std::move(c.Edges[*pos]);
      c.Edges.erase(c.Edges.begin() + static_cast<std::ptrdiff_t>(*pos));
      edgeAt_.erase(op.EdgeID);
      if (!edgeTexts_.empty()) edgeTexts_.erase(edgeTexts_.begin() + static_cast<std::ptrdiff_t>(*pos));
      countEdge(e, -1);
      reindexEdgesFrom(*pos);
      undo_.push_back([pos = *pos, e = std::move(e)](Canvas& c) mutable {
        c.Edges.insert(c.Edges.begin() + static_cast<std::ptrdiff_t>(pos), std::move(e));
      });
      Op o = op_of(kOpRemoveEdge);
      o.EdgeID = op.EdgeID;
      emit(std::move(o));
    } else if (t == kOpSetGroup) {
      const Group& g = *op.Group;
      undo_.push_back([before = c.Groups](Canvas& c) mutable { c.Groups = std::move(before); });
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
      undo_.push_back([before = c.Viewport](Canvas& c) { c.Viewport = before; });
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
    return fail(errorf("解析补丁操作失败: %w", json::kind_error("", "数组", json::kind_words(*v))));
  if (auto r = json::from_value(*v, ops); !r) return fail(errorf("解析补丁操作失败: %w", r.error()));
  if (auto e = check_objects(ops)) return fail(errorf("解析补丁操作失败: %w", *e));
  return ops;
}

Result<void> Replay(Canvas& c, const std::vector<Op>& ops, const std::string& origin, const std::string& session_key) {
  return Editor(c).Replay(ops, Source{origin, session_key, ""}, timefmt::unix_millis(std::chrono::system_clock::now()));
}

namespace detail {

Result<std::vector<Op>> applyOps(Canvas& c, const std::vector<Op>& ops, const Source& src, int64_t now) {
  return Editor(c).Apply(ops, src, now);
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
