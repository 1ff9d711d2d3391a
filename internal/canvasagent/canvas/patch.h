// The patch language: every change to a canvas is a list of operations of eight kinds,
// with the revision its sender last saw and who sent it. Applying a list gives the
// normalised list (what really happened: the nodes as added, the edges a node removal
// took along, the groups it pruned), which is what the store records, publishes and hands
// back, and what a revision restore replays.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/canvasagent/canvas/model.h"

namespace corvanta::canvas {

inline constexpr const char* kOpAddNode = "add_node";
inline constexpr const char* kOpUpdateNode = "update_node";
inline constexpr const char* kOpMoveNode = "move_node";
inline constexpr const char* kOpRemoveNode = "remove_node";
inline constexpr const char* kOpAddEdge = "add_edge";
inline constexpr const char* kOpRemoveEdge = "remove_edge";
inline constexpr const char* kOpSetGroup = "set_group";
inline constexpr const char* kOpSetViewport = "set_viewport";

// Who sent a patch.
struct Source {
  std::string Origin;      // kOriginUser, kOriginAgent or kOriginSystem
  std::string SessionKey;  // the assistant session of an agent patch
  std::string CallID;      // the tool call that produced the patch, when the sender gives one
  bool operator==(const Source&) const = default;
};
inline auto json_fields(const Source*) {
  return json::fields(json::field(&Source::Origin, "origin"), json::field(&Source::SessionKey, "session_key"),
                      json::field(&Source::CallID, "call_id"));
}

// One operation; only the fields its type uses matter.
struct Op {
  std::string Type;
  std::optional<canvas::Node> Node;          // add_node
  std::string NodeID;                        // update_node, move_node, remove_node
  json::Value Fields;                        // update_node: an object; null values delete data keys
  std::optional<canvas::Position> Position;  // move_node
  std::optional<canvas::Edge> Edge;          // add_edge
  std::string EdgeID;                        // remove_edge
  std::optional<canvas::Group> Group;        // set_group
  std::optional<canvas::Viewport> Viewport;  // set_viewport
  bool operator==(const Op&) const = default;
};
// Every key but "type" is left out when empty or absent.
void json_encode(json::Writer& w, const Op& op);
inline auto json_fields(const Op*) {
  return json::fields(
      json::field(&Op::Type, "type"), json::field(&Op::Node, "node"), json::field(&Op::NodeID, "node_id"),
      json::field(&Op::Fields, "fields"), json::field(&Op::Position, "position"), json::field(&Op::Edge, "edge"),
      json::field(&Op::EdgeID, "edge_id"), json::field(&Op::Group, "group"), json::field(&Op::Viewport, "viewport"));
}

struct Patch {
  std::string CanvasID;
  // The revision the sender built the patch on; in an accepted patch, the one it was
  // applied to.
  int64_t BaseRevision = 0;
  int64_t Revision = 0;  // set on acceptance (base + 1); ignored on submission
  std::vector<Op> Ops;
  canvas::Source Source;
  bool operator==(const Patch&) const = default;
};
inline auto json_fields(const Patch*) {
  return json::fields(json::field(&Patch::CanvasID, "canvas_id"), json::field(&Patch::BaseRevision, "base_revision"),
                      json::field(&Patch::Revision, "revision"), json::field(&Patch::Ops, "ops"),
                      json::field(&Patch::Source, "source"));
}

// The update_node field names that act on the node itself rather than on its data.
inline const std::vector<std::string>& TopLevelFields() {
  static const std::vector<std::string> v = {"status", "error", "position", "size", "task_ref", "agent_note", "data"};
  return v;
}

// The first thing wrong with a patch: "补丁不能为空" without ops, else
// "第 %d 个操作不合法: %w" with the op's position and its own message. Node types,
// statuses and whether referenced nodes exist are not checked here.
Result<void> Validate(const Patch& p);

// The ops_json text of an op list ("序列化补丁操作失败: %w").
Result<std::string> MarshalOps(const std::vector<Op>& ops);
// An op list from its text; an empty text gives no ops ("解析补丁操作失败: %w").
Result<std::vector<Op>> UnmarshalOps(std::string_view text);

// Applies recorded (normalised) ops with the rules of applyOps and a source of the recorded
// origin and session key. A remove_edge of an edge that an earlier remove_node of the same
// list already took along is passed over. The first failure is returned; the canvas keeps
// the ops applied before it. The caller sets the canvas revision.
Result<void> Replay(Canvas& c, const std::vector<Op>& ops, const std::string& origin, const std::string& session_key);

// The canvas row's text kept from one write to the next: the canvas JSON with spaces after its
// parts, laid out so that while every part fits the room it was given the text keeps its
// length and each part its place. A patch that changes a few nodes then changes only their
// bytes, and the database rewrites only the pages they sit on instead of the whole row. A
// part that outgrows its room, or a list that gains or loses an item, lays the text out anew.
class RowLayout {
 public:
  // One piece of the JSON text in document order, after a comma when `comma`.
  struct Part {
    bool comma = false;
    std::string_view text;
  };
  // The parts' text with white space between them; valid until the next call.
  std::string_view Lay(const std::vector<Part>& parts);

 private:
  std::string text_;
  std::vector<size_t> at_;    // where each part starts
  std::vector<size_t> room_;  // the bytes it may take, its spaces included
  std::vector<size_t> len_;   // the bytes it takes now, or its room where only spaces stand
};

// Applies patches to one canvas in place. Nodes and edges are found through an index of their
// ids kept beside the canvas, so an operation costs the same whatever the canvas's size (a
// removal still moves the entries after the removed one). The index stays true only while the
// canvas's node and edge lists change through this editor. What was applied since the last
// Commit can be taken back with Rollback: that is how a refused or unsaved patch leaves the
// canvas as it was without copying it first. Not thread-safe; the canvas's owner serialises.
class Editor {
 public:
  explicit Editor(Canvas& c);
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // Applies the ops in order and gives the normalised list. On failure the ops before the
  // failing one stay applied until Rollback.
  Result<std::vector<Op>> Apply(const std::vector<Op>& ops, const Source& src, int64_t now);
  // Applies recorded ops with the rules of Replay.
  Result<void> Replay(const std::vector<Op>& ops, const Source& src, int64_t now);
  // Rollback returns to this point from now on.
  void Commit();
  // The canvas as it was at the last Commit (or when the editor was made), revision and
  // update time included.
  void Rollback();

  // The canvas's JSON text, exactly as MarshalCanvas writes it. Each node's and edge's text is
  // kept until an op changes it, so writing a large canvas after a small patch encodes little.
  Result<std::string> Marshal();
  // The same document as the canvas row stores it (see RowLayout): equal to Marshal's text
  // but for white space. Valid until the next call of Marshal or RowText.
  Result<std::string_view> RowText();

 private:
  Result<void> run(const std::vector<Op>& ops, const Source& src, int64_t now, std::vector<Op>* out, bool replaying);
  // The canvas's JSON text as parts (kept node and edge texts between the other members).
  Result<void> parts(std::vector<RowLayout::Part>& out);
  // Forgets the lists of texts the last parts call could not keep.
  void dropUnkept();
  void reindex();
  void reindexNodesFrom(size_t pos);
  void reindexEdgesFrom(size_t pos);
  Node* node(const std::string& id);
  std::optional<size_t> nodePos(const std::string& id) const;
  std::optional<size_t> edgePos(const std::string& id) const;
  void countEdge(const Edge& e, int step);

  Canvas& c_;
  // Where the first node or edge of an id sits, and its JSON text once written (empty until
  // then and after every change to it).
  struct Slot {
    size_t at = 0;
    std::string text;
  };
  std::unordered_map<std::string, Slot> nodeAt_;
  std::unordered_map<std::string, Slot> edgeAt_;
  // The slots' texts in list order, so Marshal need not look every id up: each is either
  // empty or true for its whole list (ops that add or remove keep it true or empty it).
  std::vector<std::string*> nodeTexts_;
  std::vector<std::string*> edgeTexts_;
  std::string head_;               // the members other than nodes and edges, backing the parts
  std::deque<std::string> fresh_;  // texts written for one call only
  bool keepNodes_ = true, keepEdges_ = true;
  std::vector<RowLayout::Part> rowParts_;
  RowLayout row_;
  std::unordered_map<std::string, size_t> degree_;  // how many edges touch each node id
  std::vector<std::function<void(Canvas&)>> undo_;  // newest last
  int64_t revision_ = 0;
  int64_t updatedAt_ = 0;
};

namespace detail {

// Applies the ops in order to `c` (in place) and gives the normalised op list; fails at the
// first op that cannot apply, leaving the ops before it applied. `now` is Unix milliseconds.
Result<std::vector<Op>> applyOps(Canvas& c, const std::vector<Op>& ops, const Source& src, int64_t now);

// update_node's merge: top-level fields act on the node (a value of the wrong kind is
// ignored), every other key goes into the data, where null deletes a key.
void mergeNodeFields(Node& n, const json::Value& fields, int64_t now);

// Readers of update_node's "position" (both numbers required), "size" and "task_ref" (any
// object; missing or non-number parts become 0).
std::optional<Position> decodePosition(const json::Value& v);
std::optional<Size> decodeSize(const json::Value& v);
std::optional<TaskRef> decodeTaskRef(const json::Value& v);

}  // namespace detail

}  // namespace corvanta::canvas
