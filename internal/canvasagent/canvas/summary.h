// What the assistant's model reads of a canvas: a summary with counts, groups and a
// one-line brief of every node, a filtered list of node and edge briefs, and the brief of
// one node. Their JSON keys and the shortening of names are part of what the model sees.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "internal/canvasagent/canvas/model.h"

namespace corvanta::canvas {

struct NodeBrief {
  std::string ID;
  std::string Type;
  std::string Name;  // data "name", else data "prompt", else empty
  std::string Status;
  std::string Note;  // the assistant's note
  canvas::Position Position;
  bool HasResult = false;  // data "url" is a non-empty text
};
inline auto json_fields(const NodeBrief*) {
  return json::fields(json::field(&NodeBrief::ID, "id"), json::field(&NodeBrief::Type, "type"),
                      json::field(&NodeBrief::Name, "name"), json::field(&NodeBrief::Status, "status"),
                      json::field(&NodeBrief::Note, "note"), json::field(&NodeBrief::Position, "position"),
                      json::field(&NodeBrief::HasResult, "has_result"));
}

struct EdgeBrief {
  std::string ID;
  std::string Source;
  std::string Target;
};
inline auto json_fields(const EdgeBrief*) {
  return json::fields(json::field(&EdgeBrief::ID, "id"), json::field(&EdgeBrief::Source, "source"),
                      json::field(&EdgeBrief::Target, "target"));
}

struct GroupBrief {
  std::string ID;
  std::string Name;
  int Count = 0;  // entries of the group's id list, repeats included
};
inline auto json_fields(const GroupBrief*) {
  return json::fields(json::field(&GroupBrief::ID, "id"), json::field(&GroupBrief::Name, "name"),
                      json::field(&GroupBrief::Count, "count"));
}

struct Summary {
  std::string CanvasID;
  int64_t Revision = 0;
  int NodeCount = 0;
  int EdgeCount = 0;
  std::map<std::string, int> ByType;
  std::map<std::string, int> ByStatus;
  std::vector<GroupBrief> Groups;
  std::vector<NodeBrief> Nodes;       // names and notes cut to 40 characters
  std::vector<std::string> Selected;  // the user's selection, filled by the caller
};
inline auto json_fields(const Summary*) {
  return json::fields(json::field(&Summary::CanvasID, "canvas_id"), json::field(&Summary::Revision, "revision"),
                      json::field(&Summary::NodeCount, "node_count"), json::field(&Summary::EdgeCount, "edge_count"),
                      json::field(&Summary::ByType, "by_type"), json::field(&Summary::ByStatus, "by_status"),
                      json::field(&Summary::Groups, "groups"), json::field(&Summary::Nodes, "nodes"),
                      json::field(&Summary::Selected, "selected"));
}

struct NodeList {
  int64_t Revision = 0;
  std::vector<NodeBrief> Nodes;
  std::vector<EdgeBrief> Edges;
};
inline auto json_fields(const NodeList*) {
  return json::fields(json::field(&NodeList::Revision, "revision"), json::field(&NodeList::Nodes, "nodes"),
                      json::field(&NodeList::Edges, "edges"));
}

// The summary of a canvas with an empty selection.
Summary Summarize(const Canvas& c);
// Full briefs of the nodes of the type and status (an empty filter takes all) and every edge.
NodeList ListNodes(const Canvas& c, std::string_view type, std::string_view status);
// The node's full brief, not cut.
NodeBrief BriefOf(const Node& n);

namespace detail {
// A node's brief with name and note cut to `n` characters (not cut when n < 1).
NodeBrief brief(const Node& node, int n);
// The text trimmed of white space and, beyond n code points, cut to n followed by "…".
std::string truncate(std::string_view text, int n);
}  // namespace detail

}  // namespace corvanta::canvas
