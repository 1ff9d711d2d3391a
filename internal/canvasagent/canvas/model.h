// The canvas document: generation nodes on an unbounded plane, the edges that say which
// node feeds which, named groups, the viewport and canvas-wide settings. Records are plain
// values and a copy is a deep, independent copy. The document is changed only by patches
// (patch.h) that the canvas store applies to a copy and then swaps in.
//
// Coordinates and sizes are canvas units with a node's origin at its top-left corner;
// times are Unix milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::canvas {

// Node types in the order the editing tools list them.
inline const std::vector<std::string>& NodeTypes() {
  static const std::vector<std::string> v = {"text", "image", "video", "audio", "asr", "tts", "panorama"};
  return v;
}

// Node statuses in the order the editing tools list them. "done" and "failed" end a node's
// wait for its task; "queued" and "running" are where a submit can have been cut off.
inline const std::vector<std::string>& NodeStatuses() {
  static const std::vector<std::string> v = {"draft", "ready", "queued", "running", "done", "failed"};
  return v;
}

// Who made a change: the UI and start-up recovery, the model's tools, generation watchers.
inline constexpr const char* kOriginUser = "user";
inline constexpr const char* kOriginAgent = "agent";
inline constexpr const char* kOriginSystem = "system";

struct Position {
  double X = 0;
  double Y = 0;
  bool operator==(const Position&) const = default;
};
inline auto json_fields(const Position*) {
  return json::fields(json::field(&Position::X, "x"), json::field(&Position::Y, "y"));
}

// A side that is not positive means the node's type's default size (SizeOf).
struct Size {
  double Width = 0;
  double Height = 0;
  bool operator==(const Size&) const = default;
};
inline auto json_fields(const Size*) {
  return json::fields(json::field(&Size::Width, "width"), json::field(&Size::Height, "height"));
}

// The backend generation task of a node and the index of its result within the task.
struct TaskRef {
  int64_t TaskID = 0;
  int Seq = 0;
  std::string Kind;  // "image", "video", "asr" or "tts"
  bool operator==(const TaskRef&) const = default;
};
inline auto json_fields(const TaskRef*) {
  return json::fields(json::field(&TaskRef::TaskID, "task_id"), json::field(&TaskRef::Seq, "seq"),
                      json::field(&TaskRef::Kind, "kind"));
}

struct NodeMeta {
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string AgentNote;  // the assistant's note on the node
  bool operator==(const NodeMeta&) const = default;
};
inline auto json_fields(const NodeMeta*) {
  return json::fields(json::field(&NodeMeta::CreatedAt, "created_at"), json::field(&NodeMeta::UpdatedAt, "updated_at"),
                      json::field(&NodeMeta::AgentNote, "agent_note").omitempty());
}

// The node data entry "submit_pending": a generation submit marked the node before the
// backend answered with a task number.
struct PendingSubmit {
  std::string Kind;
  int64_t At = 0;
  bool operator==(const PendingSubmit&) const = default;
};
inline auto json_fields(const PendingSubmit*) {
  return json::fields(json::field(&PendingSubmit::Kind, "kind"), json::field(&PendingSubmit::At, "at"));
}

// The generation task whose results belong to a node (not serialised).
struct TaskTarget {
  int64_t TaskID = 0;
  int Seq = 0;
  std::string Kind;
  bool operator==(const TaskTarget&) const = default;
};

struct Node {
  std::string ID;
  std::string Type;  // one of NodeTypes(); the document accepts any non-empty text
  canvas::Position Position;
  canvas::Size Size;
  // The node's business fields (name, prompt, ratio, url, generation settings): a JSON
  // object, or null when the node has none. A change always replaces the whole value under
  // a key, never a part of it.
  json::Value Data;
  std::string Status;
  std::string Origin;
  std::string SessionKey;
  std::optional<canvas::TaskRef> TaskRef;
  std::string Error;
  NodeMeta Meta;

  bool operator==(const Node&) const = default;

  // The task whose results belong to this node: the task reference when its task id is
  // positive, else data "task_id" and "result_seq"; the kind defaults to the type's.
  std::optional<canvas::TaskTarget> TaskTarget() const;
  // The task target of a node still waiting for its result (not done or failed, no url).
  std::optional<canvas::TaskTarget> PendingTask() const;
  // A submit cut off after it marked the node "queued" or "running" and before the backend
  // gave a task number: the kind and time of "submit_pending".
  std::optional<PendingSubmit> OrphanSubmit() const;
};

struct Edge {
  std::string ID;
  std::string Source;
  std::string Target;
  std::string SourceHandle;
  std::string TargetHandle;
  std::string Type;
  std::string Origin;
  std::string SessionKey;
  bool operator==(const Edge&) const = default;
};
inline auto json_fields(const Edge*) {
  return json::fields(
      json::field(&Edge::ID, "id"), json::field(&Edge::Source, "source"), json::field(&Edge::Target, "target"),
      json::field(&Edge::SourceHandle, "source_handle").omitempty(),
      json::field(&Edge::TargetHandle, "target_handle").omitempty(), json::field(&Edge::Type, "type").omitempty(),
      json::field(&Edge::Origin, "origin"), json::field(&Edge::SessionKey, "session_key").omitempty());
}

struct Group {
  std::string ID;
  std::string Name;
  std::vector<std::string> NodeIDs;
  std::string Color;
  bool operator==(const Group&) const = default;
};
inline auto json_fields(const Group*) {
  return json::fields(json::field(&Group::ID, "id"), json::field(&Group::Name, "name"),
                      json::field(&Group::NodeIDs, "node_ids"), json::field(&Group::Color, "color").omitempty());
}

struct Viewport {
  double X = 0;
  double Y = 0;
  double Zoom = 0;
  bool operator==(const Viewport&) const = default;
};
inline auto json_fields(const Viewport*) {
  return json::fields(json::field(&Viewport::X, "x"), json::field(&Viewport::Y, "y"),
                      json::field(&Viewport::Zoom, "zoom"));
}

struct Settings {
  std::string DefaultEdgeType;
  int SnapGrid = 0;
  bool ShowBackground = false;
  bool operator==(const Settings&) const = default;
};
inline auto json_fields(const Settings*) {
  return json::fields(json::field(&Settings::DefaultEdgeType, "default_edge_type"),
                      json::field(&Settings::SnapGrid, "snap_grid"),
                      json::field(&Settings::ShowBackground, "show_background"));
}

struct Canvas {
  int SchemaVersion = 0;
  std::string CanvasID;
  int64_t ProjectID = 0;
  int64_t Revision = 0;     // 0 for a blank canvas; one more for every accepted patch
  std::vector<Node> Nodes;  // insertion order
  std::vector<Edge> Edges;
  canvas::Viewport Viewport;
  std::vector<Group> Groups;
  canvas::Settings Settings;
  int64_t UpdatedAt = 0;  // when the last patch was applied

  bool operator==(const Canvas&) const = default;

  // An independent deep copy (every copy of a Canvas is one; the name says why it is made).
  Canvas Clone() const { return *this; }

  // The first node or edge with exactly this id, or null (a linear search).
  const Node* FindNode(std::string_view id) const;
  Node* FindNode(std::string_view id);
  const Edge* FindEdge(std::string_view id) const;
  Edge* FindEdge(std::string_view id);
};
inline auto json_fields(const Canvas*) {
  return json::fields(json::field(&Canvas::SchemaVersion, "schema_version"),
                      json::field(&Canvas::CanvasID, "canvas_id"), json::field(&Canvas::ProjectID, "project_id"),
                      json::field(&Canvas::Revision, "revision"), json::field(&Canvas::Nodes, "nodes"),
                      json::field(&Canvas::Edges, "edges"), json::field(&Canvas::Viewport, "viewport"),
                      json::field(&Canvas::Groups, "groups"), json::field(&Canvas::Settings, "settings"),
                      json::field(&Canvas::UpdatedAt, "updated_at"));
}

// Node JSON: the keys in field order; "size" left out when both sides are 0, "data" when it
// has no entries, "session_key", "task_ref" and "error" when empty or absent. Reading goes
// by the field list.
void json_encode(json::Writer& w, const Node& n);
inline auto json_fields(const Node*) {
  return json::fields(
      json::field(&Node::ID, "id"), json::field(&Node::Type, "type"), json::field(&Node::Position, "position"),
      json::field(&Node::Size, "size"), json::field(&Node::Data, "data"), json::field(&Node::Status, "status"),
      json::field(&Node::Origin, "origin"), json::field(&Node::SessionKey, "session_key"),
      json::field(&Node::TaskRef, "task_ref"), json::field(&Node::Error, "error"), json::field(&Node::Meta, "meta"));
}

// A blank canvas: schema version 1, revision 0, no nodes, edges or groups, viewport at the
// origin with zoom 1, default edge type "default", no snap grid, background shown.
Canvas NewCanvas(std::string canvas_id, int64_t project_id);

// The default size of a node type; 300 × 220 for a type outside NodeTypes().
Size SizeOfType(std::string_view type);
// The node's own size when both sides are positive, else its type's default size.
Size SizeOf(const Node& n);

// The task kind a node type's generation produces: "asr", "tts", "video", else "image".
std::string TaskKindOfNodeType(std::string_view type);

// An integer read from node data: the number under `key` truncated toward zero; 0 when the
// data or the key is missing or the value is not a number.
int64_t DataInt(const json::Value& data, std::string_view key);

// A fresh id: the prefix, a hyphen and 12 lower-case hex digits of 6 random bytes
// ("%s-fb%d" with the time in nanoseconds when the system has no randomness to give).
std::string NewID(std::string_view prefix);

// The canvas JSON text ("序列化画布失败: %w" when a value cannot be written, such as a
// coordinate that is not a finite number).
Result<std::string> MarshalCanvas(const Canvas& c);
// A canvas from its JSON text; no canvas for an empty text ("解析画布失败: %w").
Result<std::optional<Canvas>> UnmarshalCanvas(std::string_view text);

namespace detail {
// A JSON number as a 64-bit float, whatever its literal (integers included); none for
// anything else, texts of digits included.
std::optional<double> toFloat(const json::Value* v);
}  // namespace detail

}  // namespace corvanta::canvas
