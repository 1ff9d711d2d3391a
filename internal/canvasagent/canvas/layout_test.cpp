/*
 * Pins the layout rules to exact coordinates on small canvases. Most expected values follow from
 * three numbers: the default image size of 280 by 280, the horizontal gap of 60 and the vertical
 * gap of 40. A change to one of them therefore shifts results in several tests at once. Sizes,
 * slots, columns and dependency order are tested separately, with cycles covered in the last two.
 */
#include "internal/canvasagent/canvas/layout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvanta::canvas {
namespace {

// Without a size the node is measured by its type, 280 by 280 for an image.
Node at(std::string id, double x, double y, Size size = {}, std::string type = "image") {
  Node n;
  n.ID = std::move(id);
  n.Type = std::move(type);
  n.Position = {x, y};
  n.Size = size;
  return n;
}

Edge edge(std::string from, std::string to) { return {from + ">" + to, from, to, "", "", "", "", ""}; }

TEST(CanvasLayout, SizesFromRatios) {
  struct Case {
    std::string type, ratio;
    Size want;
  };
  // The expected sizes are rounded last. Video at 9:16 starts near 190 by 337 and is raised to the
  // minimum width of 260, giving 462; panorama at 4:1 starts near 509 by 127 and is raised to the
  // minimum height of 160, giving 640.
  const std::vector<Case> cases = {
      {"image", "16:9", {373, 210}},
      {"image", "9:16", {210, 373}},
      {"image", "1:1", {280, 280}},
      {"image", "3:4", {242, 323}},
      {"video", "16:9", {337, 190}},
      {"video", "9:16", {260, 462}},
      {"video", "21:9", {420, 180}},
      {"panorama", "4:1", {640, 160}},
      {"panorama", "2:1", {360, 180}},
      {"image", "10:1", {2000, 200}},
      {"image", "16x9", {373, 210}},
      {"image", "16 × 9", {373, 210}},
      {"image", "16/9", {373, 210}},
      {"image", "16X9", {373, 210}},
      {"video", "1.85*1", {344, 186}},
      {"text", "16:9", {300, 220}},
      {"audio", "1:1", {320, 180}},
      {"asr", "16:9", {300, 200}},
      {"tts", "16:9", {300, 200}},
      {"video", "wide", {320, 200}},
      {"video", "16:9:1", {320, 200}},
      {"video", "16", {320, 200}},
      {"video", "0:1", {320, 200}},
      {"video", "-4:3", {320, 200}},
      // Extreme ratios never give a size that cannot be written.
      {"image", "1e308:1e-308", {280, 280}},
      {"image", "inf:1", {280, 280}},
      {"image", "nan:1", {280, 280}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.ratio);
    EXPECT_EQ(SizeForRatio(c.type, c.ratio), c.want);
  }
  // The minimum width of 200 drives the height to about 2e302, huge but still finite, so only
  // finiteness is checked.
  Size tall = SizeForRatio("image", "1e-300:1");
  EXPECT_TRUE(std::isfinite(tall.Width) && std::isfinite(tall.Height));
}

TEST(CanvasLayout, FindSlot) {
  Canvas c = NewCanvas("c", 1);
  EXPECT_EQ(FindSlot(c, "", 280, 280), (Position{0, 0}));
  c.Nodes.push_back(at("a", 0, 0, {280, 280}));
  EXPECT_EQ(FindSlot(c, "", 280, 280), (Position{340, 0}));
  // x is 0 + 280 + 60 and y is (280 - 200) / 2.
  EXPECT_EQ(FindSlot(c, "a", 280, 200), (Position{340, 40}));
  EXPECT_EQ(FindSlot(c, "missing", 280, 200), (Position{340, 0}));
  // Something right of the anchor: the grid goes down the first column first.
  c.Nodes.push_back(at("b", 340, 0, {280, 280}));
  // Cell (340, 0) is taken by b; the next row starts at 280 + 40 = 320.
  EXPECT_EQ(FindSlot(c, "a", 280, 280), (Position{340, 320}));
}

TEST(CanvasLayout, TouchingTheClearanceIsFree) {
  Canvas only = NewCanvas("c", 1);
  only.Nodes.push_back(at("a", -400, 0, {100, 100}));
  only.Nodes.push_back(at("wall", 310, -1000, {10, 3000}));
  // Right of a (x -240) the grown candidate spans -270..70: free.
  EXPECT_EQ(FindSlot(only, "a", 280, 100), (Position{-240, 0}));
  Canvas tight = NewCanvas("c", 1);
  tight.Nodes.push_back(at("a", -400, 0, {100, 100}));
  tight.Nodes.push_back(at("wall", 70, -1000, {10, 3000}));  // grown candidate ends at 70: touching
  EXPECT_EQ(FindSlot(tight, "a", 280, 100), (Position{-240, 0}));
}

TEST(CanvasLayout, PlanSlotsStacksUnderTheFirst) {
  Canvas c = NewCanvas("c", 1);
  auto slots = PlanSlots(c, {{280, 280}, {200, 100}, {300, 200}}, "");
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0], (Position{0, 0}));
  // x is 280 / 2 - 200 / 2 = 40, y is 280 + 40 = 320. The third is centred on the first as well:
  // 140 - 150 = -10.
  EXPECT_EQ(slots[1], (Position{40, 320}));
  EXPECT_EQ(slots[2], (Position{-10, 460}));
  EXPECT_TRUE(PlanSlots(c, {}, "").empty());
  EXPECT_TRUE(c.Nodes.empty());  // the caller's canvas is untouched

  // Something in the way pushes the next one further down.
  c.Nodes.push_back(at("block", 0, 500, {280, 100}));
  auto pushed = PlanSlots(c, {{280, 280}, {280, 280}}, "");
  // With no anchor the batch starts right of the block, level with its top: x is 280 + 60. The
  // second follows at 500 + 280 + 40 = 820.
  EXPECT_EQ(pushed[0], (Position{340, 500}));
  EXPECT_EQ(pushed[1], (Position{340, 820}));
}

TEST(CanvasLayout, AutoArrangeByDepth) {
  Canvas chain = NewCanvas("c", 1);
  // Listed against the edge direction, so the columns can only come from the edges.
  chain.Nodes = {at("c", 0, 0), at("b", 0, 0), at("a", 0, 0)};
  chain.Edges = {edge("a", "b"), edge("b", "c")};
  auto got = AutoArrange(chain);
  EXPECT_EQ(got["a"], (Position{0, 0}));
  EXPECT_EQ(got["b"], (Position{340, 0}));
  EXPECT_EQ(got["c"], (Position{680, 0}));

  // Parents at depths 0 and 2 put the child at depth 3; a narrow node is centred.
  Canvas deep = NewCanvas("c", 1);
  deep.Nodes = {at("a", 0, 0), at("b", 0, 0), at("c", 0, 0), at("d", 0, 0, {100, 50}), at("e", 0, 0)};
  deep.Edges = {edge("a", "b"), edge("b", "c"), edge("c", "d"), edge("a", "d"), edge("c", "e")};
  got = AutoArrange(deep);
  // Column 3 starts at 3 * 340 = 1020, and the 100 wide node is shifted by (280 - 100) / 2 = 90.
  // It precedes e because both have y 0 and d is listed first.
  EXPECT_EQ(got["d"], (Position{1020 + 90, 0}));
  EXPECT_EQ(got["e"], (Position{1020, 90}));

  // A cycle alone: depth 1 for both, and with depth 0 empty they make the first column,
  // keeping their vertical order.
  Canvas cycle = NewCanvas("c", 1);
  cycle.Nodes = {at("x", 0, 500), at("y", 0, 100)};
  cycle.Edges = {edge("x", "y"), edge("y", "x")};
  got = AutoArrange(cycle);
  EXPECT_EQ(got["y"], (Position{0, 0}));
  EXPECT_EQ(got["x"], (Position{0, 320}));
  EXPECT_TRUE(AutoArrange(NewCanvas("c", 1)).empty());
}

TEST(CanvasLayout, TopoOrderTakesTheSmallestAvailableFirst) {
  Canvas c = NewCanvas("c", 1);
  c.Edges = {edge("b", "a"), edge("c", "d"), edge("x", "y"), edge("y", "x")};
  // The canvas has no nodes: only edges between the given ids matter. At first b and c are
  // available; taking b releases a, which then goes ahead of c. The repeated b appears once, and
  // the cycle of x and y comes last.
  EXPECT_EQ(TopoOrder(c, {"d", "a", "c", "b", "x", "y", "b"}),
            (std::vector<std::string>{"b", "a", "c", "d", "x", "y"}));
}

}  // namespace
}  // namespace corvanta::canvas
