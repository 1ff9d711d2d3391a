// Where new nodes go: a node's size from an aspect ratio, a free place next to an anchor
// node or beside everything on the canvas, places for several new nodes in a column, and
// the whole canvas laid out in columns by graph depth. These only compute; none changes the
// canvas it is given. Sized for canvases of tens to hundreds of nodes (plain list scans).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canvasagent/canvas/model.h"

namespace corvanta::canvas {

// The size of a new image, video or panorama node of the given ratio ("16:9", "16x9",
// "16 × 9", "16/9", "1.85*1"): the type's default area in the ratio's shape, the longer
// side capped at 560, then raised to the type's minimum. Other types, and ratios that do
// not parse or give no finite size, keep the type's default size.
Size SizeForRatio(std::string_view type, std::string_view ratio);

// A free place for a node of this size: right of the anchor (or of everything), else the
// first free cell of a grid searched column by column.
Position FindSlot(const Canvas& c, std::string_view anchor_id, double width, double height);

// One place per size, in order: the first by FindSlot, the others centred under it, each
// below the previous one.
std::vector<Position> PlanSlots(const Canvas& c, const std::vector<Size>& sizes, std::string_view anchor_id);

// A new position for every node: columns by longest path from a node without incoming
// edges (nodes on or behind a cycle in one column after the rest), each column keeping the
// nodes' vertical order.
std::map<std::string, Position> AutoArrange(const Canvas& c);

// The ids in dependency order, the smallest available id first; ids on or behind a cycle
// follow, sorted.
std::vector<std::string> TopoOrder(const Canvas& c, const std::vector<std::string>& ids);

}  // namespace corvanta::canvas
