// Canvas patch throughput. Applying patch operations to a 500-node document in memory (the
// store's copy of the document per patch left out), and submitting patches through the
// store to a real SQLite file, where every patch writes a revision row and the canvas row
// and every 20th a snapshot. The last line is the in-memory rate over its target of 50,000
// operations per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>

#include "base/gofmt.h"
#include "base/testing/testing.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/event/bus.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/store/db.h"

namespace {

using namespace corvanta;
using namespace corvanta::canvas;

constexpr double kTargetOpsPerSecond = 50000;

Node make_node(int i) {
  Node n;
  n.ID = sprintf("node-%012x", static_cast<int64_t>(i) * 7919);
  n.Type = NodeTypes()[i % NodeTypes().size()];
  n.Position = {static_cast<double>(i % 25) * 340, static_cast<double>(i / 25) * 320};
  n.Status = "draft";
  n.Origin = "agent";
  n.Data = json::Value::object({{"name", sprintf("镜头 %d", i)},
                                {"prompt", "a quiet harbour at dawn, mist over the water, fishing boats"},
                                {"ratio", "16:9"},
                                {"model_id", 12}});
  return n;
}

Canvas make_canvas(int nodes) {
  Canvas c = NewCanvas("bench", 1);
  for (int i = 0; i < nodes; ++i) c.Nodes.push_back(make_node(i));
  for (int i = 1; i < nodes; i += 2)
    c.Edges.push_back({sprintf("edge-%d", i), c.Nodes[i - 1].ID, c.Nodes[i].ID, "", "", "default", "agent", ""});
  return c;
}

// One patch of ten operations that leaves the document at its size: updates, moves, an
// added node linked and removed again (taking its edge along), a group and the viewport.
std::vector<Op> mixed_patch(const Canvas& c, std::mt19937& rng, int round) {
  auto pick = [&] { return c.Nodes[rng() % c.Nodes.size()].ID; };
  std::vector<Op> ops;
  for (int i = 0; i < 4; ++i) {
    Op u;
    u.Type = kOpUpdateNode;
    u.NodeID = pick();
    u.Fields = json::Value::object({{"prompt", sprintf("revised prompt %d", round)}, {"status", "ready"}});
    ops.push_back(std::move(u));
  }
  for (int i = 0; i < 2; ++i) {
    Op m;
    m.Type = kOpMoveNode;
    m.NodeID = pick();
    m.Position = Position{static_cast<double>(rng() % 9000), static_cast<double>(rng() % 9000)};
    ops.push_back(std::move(m));
  }
  Op add;
  add.Type = kOpAddNode;
  add.Node = make_node(100000 + round);
  Op link;
  link.Type = kOpAddEdge;
  link.Edge = Edge{"bench-edge", pick(), add.Node->ID, "", "", "", "", ""};
  Op drop;
  drop.Type = kOpRemoveNode;
  drop.NodeID = add.Node->ID;
  Op view;
  view.Type = kOpSetViewport;
  view.Viewport = Viewport{1, 2, 1};
  ops.push_back(std::move(add));
  ops.push_back(std::move(link));
  ops.push_back(std::move(drop));
  ops.push_back(std::move(view));
  return ops;
}

void BM_ApplyOps500Nodes(benchmark::State& state) {
  Canvas c = make_canvas(500);
  std::mt19937 rng(7);
  std::vector<std::vector<Op>> patches;
  for (int i = 0; i < 64; ++i) patches.push_back(mixed_patch(c, rng, i));
  const Source src{"agent", "7:aaaaaaaaaaaa", "call"};
  size_t ops = 0, i = 0;
  for (auto _ : state) {
    const auto& p = patches[i++ % patches.size()];
    auto out = detail::applyOps(c, p, src, 1000);
    if (!out) state.SkipWithError(out.error().what().c_str());
    benchmark::DoNotOptimize(out);
    ops += p.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(ops));
  state.counters["nodes"] = static_cast<double>(c.Nodes.size());
}
BENCHMARK(BM_ApplyOps500Nodes);

void BM_StoreSubmitToSQLite(benchmark::State& state) {
  testkit::TempDir dir{"canvas_bench"};
  auto db = store::DB::Open((dir.path() / "app.db").string());
  if (!db || !history::EnsureSchema((*db)->SQL())) {
    state.SkipWithError("cannot open the database");
    return;
  }
  Store s(std::make_shared<history::Repo>((*db)->SQL()), std::make_shared<event::Bus>());
  const int nodes = static_cast<int>(state.range(0));
  Patch seed;
  seed.CanvasID = "bench";
  seed.Source = {"user", "", ""};
  for (int i = 0; i < nodes; ++i) {
    Op add;
    add.Type = kOpAddNode;
    add.Node = make_node(i);
    seed.Ops.push_back(std::move(add));
  }
  auto first = s.Submit(seed, 1);
  if (!first) {
    state.SkipWithError(first.error().what().c_str());
    return;
  }
  int64_t base = first->Revision;
  std::mt19937 rng(11);
  for (auto _ : state) {
    Patch p;
    p.CanvasID = "bench";
    p.BaseRevision = base;
    p.Source = {"agent", "7:aaaaaaaaaaaa", "call"};
    Op u;
    u.Type = kOpUpdateNode;
    u.NodeID = seed.Ops[rng() % nodes].Node->ID;
    u.Fields = json::Value::object({{"prompt", sprintf("take %d", base)}});
    p.Ops.push_back(std::move(u));
    auto r = s.Submit(p, 1);
    if (!r) {
      state.SkipWithError(r.error().what().c_str());
      break;
    }
    base = r->Revision;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["snapshot_every"] = static_cast<double>(Store::kSnapshotEvery);
}
BENCHMARK(BM_StoreSubmitToSQLite)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the in-memory rate for the last line.
class Reporter : public benchmark::ConsoleReporter {
 public:
  double apply_rate = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.benchmark_name().starts_with("BM_ApplyOps500Nodes") && r.counters.contains("items_per_second"))
        apply_rate = r.counters.at("items_per_second");
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("apply ops per second: %.0f (target %.0f)\n", reporter.apply_rate, kTargetOpsPerSecond);
  std::printf("ratio: %.2f\n", reporter.apply_rate / kTargetOpsPerSecond);
  return 0;
}
