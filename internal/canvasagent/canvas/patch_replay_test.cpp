// Seeded random op sequences: what the store records (the normalised ops, written and read
// back as ops_json) must replay on the previous canvas to the same nodes and edges. Set
// CANVAS_REPLAY_SEED to rerun a failing seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "base/gofmt.h"
#include "internal/canvasagent/canvas/patch.h"

namespace corvanta::canvas {
namespace {

// Ids come from small pools (ten nodes, twelve edges, three groups), so ops often meet ids that
// exist, repeat or are gone. References are never checked here, and a list that cannot apply is
// skipped by the test. Every draw goes through rng_, so a seed reproduces a run only while the
// order and number of draws stay the same, and with the same standard library, whose distributions
// differ from others.
class OpMaker {
 public:
  explicit OpMaker(uint64_t seed) : rng_(seed) {}

  std::vector<Op> patch() {
    std::vector<Op> ops;
    for (int n = pick(1, 6); n > 0; --n) ops.push_back(one());
    return ops;
  }
  Source source() {
    static const char* origins[] = {"user", "agent", "system"};
    // The call id stays empty because Replay is given only the origin and the session key.
    return {origins[pick(0, 2)], pick(0, 1) ? "7:" + hex() : "", ""};
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string id(const char* prefix, int pool) { return prefix + std::to_string(pick(0, pool - 1)); }
  // The mask keeps 48 bits, which is twelve hex digits; smaller values are padded, so 0xabc gives
  // 000000000abc.
  std::string hex() { return sprintf("%012x", static_cast<int64_t>(rng_() & 0xffffffffffff)); }
  // Half the coordinates are whole; the others are sevenths, most of which have no exact short
  // decimal, so the recorded text must carry a double without losing digits for the comparison to
  // hold.
  double coord() { return pick(0, 1) ? pick(-500, 500) : pick(-50000, 50000) / 7.0; }

  json::Value value() {
    switch (pick(0, 6)) {
      case 0:
        return json::Value();
      case 1:
        return json::Value(pick(-3, 1000));
      case 2:
        return json::Value(coord());
      case 3:
        return json::Value(pick(0, 1) == 1);
      case 4:
        return json::Value("文本" + std::to_string(pick(0, 99)));
      case 5:
        return json::Value::array({json::Value(pick(0, 9)), json::Value("x")});
      default:
        return json::Value::object({{"k", json::Value(pick(0, 9))}});
    }
  }

  json::Value fields() {
    // The first seven keys are those of TopLevelFields and act on the node; the last six, "id"
    // among them, go into its data.
    static const char* keys[] = {"status", "error",  "agent_note", "position", "size", "task_ref", "data",
                                 "name",   "prompt", "seed",       "url",      "id",   "ratio"};
    json::Value f = json::Value::object();
    for (int n = pick(1, 4); n > 0; --n) {
      std::string k = keys[pick(0, 12)];
      // A value of random kind is drawn first and replaced only some of the time, so the node's
      // own fields also receive values of the wrong kind. "data" alone is always an object.
      json::Value v = value();
      if (k == "position" && pick(0, 1)) v = json::Value::object({{"x", coord()}, {"y", pick(-9, 9)}});
      if (k == "size" && pick(0, 1)) v = json::Value::object({{"width", pick(0, 600)}});
      if (k == "task_ref" && pick(0, 1)) v = json::Value::object({{"task_id", pick(0, 99)}, {"seq", 1.5}});
      if (k == "data") v = json::Value::object({{"prompt", value()}, {"seed", value()}});
      if (k == "status" && pick(0, 1)) v = "running";
      f.set(k, v);
    }
    return f;
  }

  Op one() {
    // add_node stands twice and so has two chances in nine, which lets the canvas fill up against
    // the removals.
    static const char* types[] = {"add_node", "add_node",    "update_node", "move_node",   "remove_node",
                                  "add_edge", "remove_edge", "set_group",   "set_viewport"};
    Op o;
    o.Type = types[pick(0, 8)];
    if (o.Type == kOpAddNode) {
      Node n;
      n.ID = id("n", 10);
      n.Type = NodeTypes()[pick(0, 6)];
      n.Position = {coord(), coord()};
      if (pick(0, 1)) n.Size = {static_cast<double>(pick(0, 400)), static_cast<double>(pick(0, 400))};
      if (pick(0, 1)) n.Data = json::Value::object({{"prompt", value()}});
      if (pick(0, 2) == 0) n.Status = "ready";
      o.Node = n;
    } else if (o.Type == kOpUpdateNode) {
      o.NodeID = id("n", 10);
      o.Fields = fields();
    } else if (o.Type == kOpMoveNode) {
      o.NodeID = id("n", 10);
      o.Position = Position{coord(), coord()};
    } else if (o.Type == kOpRemoveNode) {
      o.NodeID = id("n", 10);
    } else if (o.Type == kOpAddEdge) {
      Edge e;
      e.ID = id("e", 12);
      e.Source = id("n", 10);
      e.Target = id("n", 10);
      if (pick(0, 1)) e.Type = "smooth";
      o.Edge = e;
    } else if (o.Type == kOpRemoveEdge) {
      o.EdgeID = id("e", 12);
    } else if (o.Type == kOpSetGroup) {
      Group g{id("g", 3), "组", {}, pick(0, 1) ? "blue" : ""};
      // Members may repeat or name no existing node, and with none drawn the op removes a group
      // that exists.
      for (int n = pick(0, 3); n > 0; --n) g.NodeIDs.push_back(id("n", 10));
      o.Group = g;
    } else {
      o.Viewport = Viewport{coord(), coord(), pick(1, 40) / 10.0};
    }
    return o;
  }

  std::mt19937_64 rng_;
};

// Nodes with their update times set aside, which a replay sets to its own time.
std::vector<Node> without_update_times(std::vector<Node> nodes) {
  for (auto& n : nodes) n.Meta.UpdatedAt = 0;
  return nodes;
}

TEST(CanvasPatchReplay, RecordedOpsReplayToTheSameNodesAndEdges) {
  uint64_t seed = std::chrono::steady_clock::now().time_since_epoch().count();
  if (const char* s = std::getenv("CANVAS_REPLAY_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE("CANVAS_REPLAY_SEED=" + std::to_string(seed));
  OpMaker maker(seed);

  // 4000 lists are tried (20 rounds of 200), so the bound at the end asks for more than a tenth to
  // apply.
  int accepted = 0;
  for (int round = 0; round < 20; ++round) {
    Canvas live = NewCanvas("c", 1);
    for (int step = 0; step < 200; ++step) {
      std::vector<Op> ops = maker.patch();
      Source src = maker.source();
      // A failing applyOps keeps the ops before the failure, so it works on a copy that is dropped
      // with the refusal.
      Canvas next = live;
      auto normalised = detail::applyOps(next, ops, src, 1000 + step);
      if (!normalised) continue;  // the store would refuse it and keep the canvas
      ++accepted;
      auto text = MarshalOps(*normalised);
      ASSERT_TRUE(text) << text.error().what();
      auto recorded = UnmarshalOps(*text);
      ASSERT_TRUE(recorded) << recorded.error().what();

      // The replay starts from the canvas before the patch, so live may move on only after both
      // comparisons.
      Canvas replayed = live;
      auto r = Replay(replayed, *recorded, src.Origin, src.SessionKey);
      ASSERT_TRUE(r) << "round " << round << " step " << step << ": " << r.error().what() << "\n" << *text;
      ASSERT_EQ(without_update_times(replayed.Nodes), without_update_times(next.Nodes))
          << "round " << round << " step " << step << "\n"
          << *text;
      ASSERT_EQ(replayed.Edges, next.Edges) << "round " << round << " step " << step << "\n" << *text;
      live = std::move(next);
    }
  }
  // Enough of the lists applied for the comparison to mean something.
  EXPECT_GT(accepted, 400);
}

}  // namespace
}  // namespace corvanta::canvas
