/*
 * Reduces the nodes of a canvas to rectangles and computes sizes and positions from them. Single
 * and batch placement share one search: a candidate grown by a clearance is tested against the
 * whole list of rectangles, and a batch appends each planned rectangle before it places the next.
 * Arranging the whole canvas ignores that search and derives columns from the edges, using the old
 * positions just for the order within a column. Both graph walks release a node once its last
 * incoming edge is consumed, so what remains unreleased lies on or behind a cycle.
 */
#include "internal/canvasagent/canvas/layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <optional>
#include <unordered_map>

#include "base/utf8.h"

namespace corvanta::canvas {

namespace {

constexpr double kGapX = 60;       // between placed nodes, horizontally
constexpr double kGapY = 40;       // and vertically
constexpr double kClearX = 30;     // room kept free left and right of a candidate
constexpr double kClearY = 20;     // and above and below it
constexpr double kRatioCap = 560;  // the longer side of a ratio-sized node
// At most 400 * 12 = 4800 cells are tried, each against the whole rectangle list.
constexpr int kGridColumns = 400;
constexpr int kGridRows = 12;
constexpr int kPushDownSteps = 40;

struct rect {
  double x = 0, y = 0, w = 0, h = 0;
  rect inflate(double dx, double dy) const { return {x - dx, y - dy, w + 2 * dx, h + 2 * dy}; }
  // Touching edges do not overlap.
  bool overlaps(const rect& b) const { return x < b.x + b.w && b.x < x + w && y < b.y + b.h && b.y < y + h; }
};

rect rect_of(const Node& n) {
  Size s = SizeOf(n);
  // SizeOf rather than the stored size, so a node without a size still takes up room.
  return {n.Position.X, n.Position.Y, s.Width, s.Height};
}

std::vector<rect> occupied(const Canvas& c) {
  std::vector<rect> out;
  out.reserve(c.Nodes.size());
  for (const auto& n : c.Nodes) out.push_back(rect_of(n));
  return out;
}

bool free(const std::vector<rect>& rects, double x, double y, double w, double h) {
  // The clearance (30, 20) must stay below the gaps (60, 40), or a node placed one gap away would
  // be rejected: beside a node spanning 0 to 280 the candidate at 340 grows to 310 and passes.
  rect grown = rect{x, y, w, h}.inflate(kClearX, kClearY);
  return std::none_of(rects.begin(), rects.end(), [&](const rect& r) { return grown.overlaps(r); });
}

// The smallest rectangle holding every node, or none on an empty canvas.
std::optional<rect> boundsOf(const std::vector<rect>& rects) {
  if (rects.empty()) return std::nullopt;
  // Seeded from the first rectangle, not from zeros, which would stretch the bounds to the origin.
  double x0 = rects[0].x, y0 = rects[0].y, x1 = x0 + rects[0].w, y1 = y0 + rects[0].h;
  for (const auto& r : rects) {
    x0 = std::min(x0, r.x);
    y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.w);
    y1 = std::max(y1, r.y + r.h);
  }
  return rect{x0, y0, x1 - x0, y1 - y0};
}

// The placing rules work on the rectangles of the canvas's nodes plus those already
// planned, and the anchor's rectangle when the anchor exists.
Position find_slot(const std::vector<rect>& rects, const std::optional<rect>& anchor, double w, double h) {
  auto bounds = boundsOf(rects);
  Position start{0, 0};
  // Beside an anchor the new node is centred on it vertically: anchor at y 0 with height 280, new
  // height 200, gives y 40. Without one it lines up with the top of the bounds.
  if (anchor)
    start = {anchor->x + anchor->w + kGapX, anchor->y + (anchor->h - h) / 2};
  else if (bounds)
    start = {bounds->x + bounds->w + kGapX, bounds->y};
  if (free(rects, start.X, start.Y, w, h)) return start;
  // Rows run inside columns, so the search goes down before it goes right. Without an anchor the
  // start is already a full gap past all nodes, so the grid matters only beside an anchor.
  for (int col = 0; col < kGridColumns; ++col)
    for (int row = 0; row < kGridRows; ++row) {
      double x = start.X + col * (w + kGapX), y = start.Y + row * (h + kGapY);
      if (free(rects, x, y, w, h)) return {x, y};
    }
  // With the grid exhausted, the place right of all nodes is free by construction.
  if (bounds) return {bounds->x + bounds->w + kGapX, bounds->y};
  return start;
}

Position pushDown(const std::vector<rect>& rects, double w, double h, double x, double y) {
  // Each step moves by the node's own height plus the gap. After 40 blocked steps the column is
  // given up for a place right of everything.
  for (int i = 0; i < kPushDownSteps; ++i, y += h + kGapY)
    if (free(rects, x, y, w, h)) return {x, y};
  return find_slot(rects, std::nullopt, w, h);
}

std::optional<rect> anchor_rect(const Canvas& c, std::string_view anchor_id) {
  // An empty id and an unknown id both mean "no anchor"; neither is an error.
  if (anchor_id.empty()) return std::nullopt;
  const Node* n = c.FindNode(anchor_id);
  if (!n) return std::nullopt;
  return rect_of(*n);
}

struct ratio {
  double w, h;
};

bool parse_positive(std::string_view s, double& out) {
  s = utf8::trim_space(s);
  // from_chars takes no leading plus, so it is dropped here. It does accept "inf" and "nan", hence
  // the finite check below, and the end check rejects trailing text such as "16px".
  if (s.starts_with('+')) s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(out) && out > 0;
}

std::optional<ratio> parseRatio(std::string_view text) {
  // "×", "x", "X", "/" and "*" all separate the sides (none is part of another).
  std::string s;
  for (size_t i = 0; i < text.size();) {
    // "×" takes more than one byte in UTF-8, so it is matched whole before the byte-wise step.
    if (text.substr(i).starts_with("×")) {
      s += ':';
      i += std::string_view("×").size();
      continue;
    }
    const char c = text[i++];
    s += (c == 'x' || c == 'X' || c == '/' || c == '*') ? ':' : c;
  }
  size_t colon = s.find(':');
  // Exactly one separator is required: "16" and "16:9:1" are both refused.
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return std::nullopt;
  ratio r;
  if (!parse_positive(std::string_view(s).substr(0, colon), r.w) ||
      !parse_positive(std::string_view(s).substr(colon + 1), r.h))
    return std::nullopt;
  return r;
}

struct min_size {
  std::string_view type;
  double w, h;
};
// A type missing from this table ignores the ratio and keeps its default size.
constexpr min_size kMinSizes[] = {{"image", 200, 200}, {"video", 260, 180}, {"panorama", 320, 160}};

// The column of each node: its longest path from a node without incoming edges.
std::unordered_map<std::string, int> depthOf(const Canvas& c) {
  std::unordered_map<std::string, int> indeg, depth;
  std::unordered_map<std::string, std::vector<std::string>> next;
  for (const auto& n : c.Nodes) indeg[n.ID] = 0;
  for (const auto& e : c.Edges) {
    // An edge with an end that is not a node is dropped; counting it could leave its target
    // waiting forever.
    if (!indeg.contains(e.Source) || !indeg.contains(e.Target)) continue;
    next[e.Source].push_back(e.Target);
    ++indeg[e.Target];
  }
  std::vector<std::string> start;
  for (const auto& [id, d] : indeg)
    if (d == 0) start.push_back(id);
  std::sort(start.begin(), start.end());
  std::deque<std::string> queue(start.begin(), start.end());
  size_t processed = 0;
  while (!queue.empty()) {
    std::string u = std::move(queue.front());
    queue.pop_front();
    ++processed;
    for (const auto& v : next[u]) {
      // A node is queued only after all its incoming edges, so its depth is final by then. With
      // a>b>c>d and a>d, d first gets 1 from a and later 3 from c.
      depth[v] = std::max(depth[v], depth[u] + 1);
      if (--indeg[v] == 0) queue.push_back(v);
    }
  }
  if (processed < indeg.size()) {
    // Nodes on a cycle, or reachable only through one, go after everything else.
    int m = 0;
    for (const auto& [id, d] : depth) m = std::max(m, d);
    // Leftover nodes lose any partial depth and share one column past the deepest.
    for (const auto& [id, d] : indeg)
      if (d > 0) depth[id] = m + 1;
  }
  return depth;
}

}  // namespace

Size SizeForRatio(std::string_view type, std::string_view ratio_text) {
  const Size def = SizeOfType(type);
  const min_size* min = nullptr;
  for (const auto& m : kMinSizes)
    if (m.type == type) min = &m;
  auto r = parseRatio(ratio_text);
  if (!min || !r) return def;
  // Keep the default area in the ratio's shape.
  double h = std::sqrt(def.Width * def.Height * r->h / r->w);
  // For an image at 16:9 the area is 280 * 280 = 78400, so h = sqrt(78400 * 9 / 16) = 210 and w =
  // 373.3.
  double w = r->w * h / r->h;
  double shrink = std::min(kRatioCap / w, kRatioCap / h);
  if (shrink < 1) w *= shrink, h *= shrink;
  // Runs after the cap, so the minimum wins over it: an image at 10:1 is capped to 560 by 56, then
  // grown to 2000 by 200.
  double grow = std::max(min->w / w, min->h / h);
  if (grow > 1) w *= grow, h *= grow;
  w = std::round(w);
  h = std::round(h);
  // Extreme ratios can overflow or vanish on the way; such a node keeps its default size.
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return def;
  return {w, h};
}

Position FindSlot(const Canvas& c, std::string_view anchor_id, double width, double height) {
  return find_slot(occupied(c), anchor_rect(c, anchor_id), width, height);
}

std::vector<Position> PlanSlots(const Canvas& c, const std::vector<Size>& sizes, std::string_view anchor_id) {
  std::vector<Position> out;
  if (sizes.empty()) return out;
  // Planned nodes take room as if they were already on the canvas; a side that is not
  // positive takes the room of a node of no known type.
  std::vector<rect> rects = occupied(c);
  auto room = [](const Position& p, const Size& s) {
    Size r = (s.Width > 0 && s.Height > 0) ? s : SizeOfType("");
    return rect{p.X, p.Y, r.Width, r.Height};
  };
  const Position p0 = find_slot(rects, anchor_rect(c, anchor_id), sizes[0].Width, sizes[0].Height);
  out.push_back(p0);
  rects.push_back(room(p0, sizes[0]));
  for (size_t i = 1; i < sizes.size(); ++i) {
    const Size& s = sizes[i];
    // Centred on the first node, not the previous one, so differing widths do not make the column
    // drift. Under a 280 wide node at x 0, a 200 wide one goes to 40.
    double x = p0.X + sizes[0].Width / 2 - s.Width / 2;
    double y = out.back().Y + sizes[i - 1].Height + kGapY;
    Position p = pushDown(rects, s.Width, s.Height, x, y);
    out.push_back(p);
    rects.push_back(room(p, s));
  }
  return out;
}

std::map<std::string, Position> AutoArrange(const Canvas& c) {
  std::map<std::string, Position> out;
  if (c.Nodes.empty()) return out;
  auto depth = depthOf(c);
  int max_depth = 0;
  for (const auto& [id, d] : depth) max_depth = std::max(max_depth, d);
  std::vector<std::vector<const Node*>> columns(max_depth + 1);
  for (const auto& n : c.Nodes) {
    auto it = depth.find(n.ID);
    // Isolated nodes have no depth entry and belong in column 0.
    columns[it == depth.end() ? 0 : it->second].push_back(&n);
  }
  double col_x = 0;
  for (auto& col : columns) {
    // An empty column takes no width; column 0 is empty when all nodes sit on or behind a cycle.
    if (col.empty()) continue;
    // Stable, so nodes at equal height keep their order in the canvas.
    std::stable_sort(col.begin(), col.end(),
                     [](const Node* a, const Node* b) { return a->Position.Y < b->Position.Y; });
    double col_w = 0;
    for (const Node* n : col) col_w = std::max(col_w, SizeOf(*n).Width);
    double row_y = 0;
    for (const Node* n : col) {
      Size s = SizeOf(*n);
      out[n->ID] = {col_x + (col_w - s.Width) / 2, row_y};
      row_y += s.Height + kGapY;
    }
    col_x += col_w + kGapX;
  }
  return out;
}

std::vector<std::string> TopoOrder(const Canvas& c, const std::vector<std::string>& ids) {
  std::map<std::string, int> indeg;
  // The map merges repeated ids, so each comes out once.
  for (const auto& id : ids) indeg[id] = 0;
  std::map<std::string, std::vector<std::string>> next;
  for (const auto& e : c.Edges) {
    // Only direct edges inside the set count: a dependency that runs through an id outside it
    // imposes no order.
    if (!indeg.contains(e.Source) || !indeg.contains(e.Target)) continue;
    next[e.Source].push_back(e.Target);
    ++indeg[e.Target];
  }
  std::vector<std::string> queue, out;
  for (const auto& [id, d] : indeg)
    if (d == 0) queue.push_back(id);  // the map gives them sorted
  std::map<std::string, bool> done;
  while (!queue.empty()) {
    std::string u = queue.front();
    queue.erase(queue.begin());
    out.push_back(u);
    done[u] = true;
    for (const auto& v : next[u])
      if (--indeg[v] == 0) queue.push_back(v);
    // Sorted again after each release, so a newly available smaller id goes ahead of those already
    // waiting.
    std::sort(queue.begin(), queue.end());
  }
  for (const auto& [id, d] : indeg)
    if (!done.contains(id)) out.push_back(id);
  return out;
}

}  // namespace corvanta::canvas
