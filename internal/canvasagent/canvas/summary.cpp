/*
 * Reduces a canvas to the smaller views declared in the header, without changing it or keeping
 * state. Every node view goes through detail::brief, and the limit passed there sets the
 * difference: Summarize passes 40 for short lines, while ListNodes and BriefOf pass 0 for full
 * text.
 */
#include "internal/canvasagent/canvas/summary.h"

#include "base/utf8.h"

namespace corvanta::canvas {

namespace {

constexpr int kBriefCut = 40;

// Data that is not an object, a missing key and a value that is not a string all give an empty
// string, so callers need only one check.
std::string non_empty_text(const json::Value& data, std::string_view key) {
  const json::Value* v = data.is_object() ? data.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

namespace detail {

// Trimming comes before counting, so outer spaces never cause a cut. With n = 3, " abc " stays
// "abc" and "abcd" becomes "abc…", one character longer than n.
std::string truncate(std::string_view text, int n) {
  std::string_view t = utf8::trim_space(text);
  if (utf8::count(t) <= static_cast<size_t>(n)) return std::string(t);
  return std::string(utf8::cut(t, n)) + "…";
}

NodeBrief brief(const Node& node, int n) {
  NodeBrief b;
  b.ID = node.ID;
  b.Type = node.Type;
  b.Name = non_empty_text(node.Data, "name");
  if (b.Name.empty()) b.Name = non_empty_text(node.Data, "prompt");
  b.Status = node.Status;
  b.Note = node.Meta.AgentNote;
  b.Position = node.Position;
  b.HasResult = !non_empty_text(node.Data, "url").empty();
  // With n below 1 the texts also keep their outer white space, since trimming happens only in
  // truncate.
  if (n >= 1) {
    b.Name = truncate(b.Name, n);
    b.Note = truncate(b.Note, n);
  }
  return b;
}

}  // namespace detail

Summary Summarize(const Canvas& c) {
  Summary s;
  s.CanvasID = c.CanvasID;
  s.Revision = c.Revision;
  s.NodeCount = static_cast<int>(c.Nodes.size());
  s.EdgeCount = static_cast<int>(c.Edges.size());
  for (const auto& n : c.Nodes) {
    ++s.ByType[n.Type];
    ++s.ByStatus[n.Status];
    s.Nodes.push_back(detail::brief(n, kBriefCut));
  }
  for (const auto& g : c.Groups) s.Groups.push_back({g.ID, g.Name, static_cast<int>(g.NodeIDs.size())});
  return s;
}

NodeList ListNodes(const Canvas& c, std::string_view type, std::string_view status) {
  NodeList l;
  l.Revision = c.Revision;
  for (const auto& n : c.Nodes)
    if ((type.empty() || n.Type == type) && (status.empty() || n.Status == status))
      l.Nodes.push_back(detail::brief(n, 0));
  // The filters do not apply to edges, so an edge may name nodes absent from the list.
  for (const auto& e : c.Edges) l.Edges.push_back({e.ID, e.Source, e.Target});
  return l;
}

NodeBrief BriefOf(const Node& n) { return detail::brief(n, 0); }

}  // namespace corvanta::canvas
