// Canvas patch throughput at 100, 1,000 and 10,000 nodes: applying ten-operation patches to a
// document in memory through the editor the store keeps for it, one patch that adds every node of a document, and
// submitting patches through the store to a real SQLite file, where every patch writes a revision row and the whole
// canvas row (laid out so that an edit rewrites only the pages it changes) and every 20th a snapshot (also, at 10,000
// nodes, to a file made with 4 KiB pages by an earlier version). The last lines compare the 10,000-node figures with
// their targets (50,000 operations per second in memory, 200 patches per second through the store); `ratio:` is the
// smaller of the two quotients, so 1 or more means both hold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "base/allocator.h"
#include "base/gofmt.h"
#include "base/testing/testing.h"
#include "bench/load_average.h"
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
constexpr double kTargetPatchesPerSecond = 200;
constexpr int kLoads[] = {100, 1000, 10000};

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

void BM_ApplyOps(benchmark::State& state) {
  Canvas c = make_canvas(static_cast<int>(state.range(0)));
  std::mt19937 rng(7);
  std::vector<std::vector<Op>> patches;
  for (int i = 0; i < 64; ++i) patches.push_back(mixed_patch(c, rng, i));
  const Source src{"agent", "7:aaaaaaaaaaaa", "call"};
  // The store keeps one editor per cached canvas, so its index outlives each patch.
  Editor editor(c);
  size_t ops = 0, i = 0;
  for (auto _ : state) {
    const auto& p = patches[i++ % patches.size()];
    auto out = editor.Apply(p, src, 1000);
    if (!out) state.SkipWithError(out.error().what().c_str());
    editor.Commit();
    benchmark::DoNotOptimize(out);
    ops += p.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(ops));
  state.counters["nodes"] = static_cast<double>(c.Nodes.size());
}
BENCHMARK(BM_ApplyOps)->Arg(kLoads[0])->Arg(kLoads[1])->Arg(kLoads[2]);

// One patch that adds every node of a document to a blank canvas.
void BM_AddAllNodes(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  std::vector<Op> ops;
  for (int i = 0; i < nodes; ++i) {
    Op add;
    add.Type = kOpAddNode;
    add.Node = make_node(i);
    ops.push_back(std::move(add));
  }
  const Source src{"agent", "7:aaaaaaaaaaaa", "call"};
  for (auto _ : state) {
    Canvas c = NewCanvas("bench", 1);
    auto out = detail::applyOps(c, ops, src, 1000);
    if (!out) state.SkipWithError(out.error().what().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_AddAllNodes)->Arg(kLoads[0])->Arg(kLoads[1])->Arg(kLoads[2])->Unit(benchmark::kMillisecond);

// The canvas's text after a one-node patch: `row` as the store writes it into the canvas row
// (kept in place between writes), otherwise the compact text. The editor keeps every other
// node's text.
void textAfterPatch(benchmark::State& state, bool row) {
  Canvas c = make_canvas(static_cast<int>(state.range(0)));
  Editor editor(c);
  if (!editor.Marshal() || !editor.RowText()) state.SkipWithError("cannot write the canvas");
  std::mt19937 rng(3);
  const Source src{"agent", "7:aaaaaaaaaaaa", "call"};
  int round = 0;
  for (auto _ : state) {
    Op u;
    u.Type = kOpUpdateNode;
    u.NodeID = c.Nodes[rng() % c.Nodes.size()].ID;
    u.Fields = json::Value::object({{"prompt", sprintf("take %d", round++)}});
    if (!editor.Apply({u}, src, 1000)) state.SkipWithError("patch refused");
    editor.Commit();
    size_t bytes = 0;
    if (row) {
      auto text = editor.RowText();
      benchmark::DoNotOptimize(text);
      if (text) bytes = text->size();
    } else {
      auto text = editor.Marshal();
      benchmark::DoNotOptimize(text);
      if (text) bytes = text->size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
  }
}
void BM_MarshalAfterPatch(benchmark::State& state) { textAfterPatch(state, false); }
void BM_RowTextAfterPatch(benchmark::State& state) { textAfterPatch(state, true); }
BENCHMARK(BM_RowTextAfterPatch)->Arg(kLoads[0])->Arg(kLoads[1])->Arg(kLoads[2])->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarshalAfterPatch)->Arg(kLoads[0])->Arg(kLoads[1])->Arg(kLoads[2])->Unit(benchmark::kMicrosecond);

// Submits one-node patches to a canvas of state.range(0) nodes in a database file; with
// `older_file` the file was made with 4 KiB pages, as earlier versions of the program made it.
void submitToSQLite(benchmark::State& state, bool older_file) {
  testkit::TempDir dir{"canvas_bench"};
  const std::string path = (dir.path() / "app.db").string();
  if (older_file) {
    auto made = store::Conn::open(path);
    if (!made || !(*made)->exec_script("PRAGMA page_size=4096; CREATE TABLE made_earlier (v TEXT)") ||
        !(*made)->close()) {
      state.SkipWithError("cannot make the older file");
      return;
    }
  }
  auto db = store::DB::Open(path);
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

void BM_StoreSubmitToSQLite(benchmark::State& state) { submitToSQLite(state, false); }
BENCHMARK(BM_StoreSubmitToSQLite)
    ->Arg(kLoads[0])
    ->Arg(kLoads[1])
    ->Arg(kLoads[2])
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same through a file made with 4 KiB pages, which keeps them (not part of the ratio).
void BM_StoreSubmitToOlderFile(benchmark::State& state) { submitToSQLite(state, true); }
BENCHMARK(BM_StoreSubmitToOlderFile)->Arg(kLoads[2])->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the 10,000-node rates for the last lines.
class Reporter : public benchmark::ConsoleReporter {
 public:
  double apply_rate = 0;
  double store_rate = 0;
  void ReportRuns(const std::vector<Run>& runs) override {
    const std::string load = "/" + std::to_string(kLoads[2]);
    for (const auto& r : runs) {
      const std::string name = r.benchmark_name();
      if (!name.ends_with(load) && name.find(load + "/") == std::string::npos) continue;
      if (!r.counters.contains("items_per_second")) continue;
      if (name.starts_with("BM_ApplyOps")) apply_rate = r.counters.at("items_per_second");
      if (name.starts_with("BM_StoreSubmitToSQLite")) store_rate = r.counters.at("items_per_second");
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The allocator settings the program makes at its start.
  corvanta::allocator::keep_freed_memory();
  benchmark::Initialize(&argc, argv);
  const std::string load_at_start = load_average();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("load average at start: %s, at end: %s\n", load_at_start.c_str(), load_average().c_str());
  std::printf("apply ops per second at %d nodes: %.0f (target %.0f)\n", kLoads[2], reporter.apply_rate,
              kTargetOpsPerSecond);
  std::printf("store patches per second at %d nodes: %.1f (target %.0f)\n", kLoads[2], reporter.store_rate,
              kTargetPatchesPerSecond);
  std::printf("ratio: %.2f\n",
              std::min(reporter.apply_rate / kTargetOpsPerSecond, reporter.store_rate / kTargetPatchesPerSecond));
  return 0;
}
