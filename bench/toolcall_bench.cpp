// Tool-calling costs over a scripted model: one typed function tool called directly (argument
// validation, handler, result normalisation), the same call run by the tool-calling loop's
// execution (result content, tool message, logging checks), and a whole two-request loop run
// (model answer with a call, tool, second answer) next to pulling the same two model answers
// directly. Prints the per-call and per-run overheads and, last, "ratio: <loop run / direct>".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "agent/harness/toolautocall/autocall.h"
#include "agent/tool/functool/functool.h"

namespace {

namespace tac = agent::harness::toolautocall;
using agent::ResponseUpdatePtr;

struct NodeIn {
  std::string NodeID;
  std::vector<std::string> NodeIDs;
};
// The pointer parameter has no name and is never read; its type alone selects the overload, so
// NodeIn and NodeOut can each have their own field list.
inline auto json_fields(const NodeIn*) {
  return corvanta::json::fields(corvanta::json::field(&NodeIn::NodeID, "node_id").desc("节点 id"),
                                corvanta::json::field(&NodeIn::NodeIDs, "node_ids").omitempty());
}
struct NodeOut {
  std::string ID;
  std::string Title;
  int64_t Width = 0;
};
inline auto json_fields(const NodeOut*) {
  return corvanta::json::fields(corvanta::json::field(&NodeOut::ID, "id"),
                                corvanta::json::field(&NodeOut::Title, "title"),
                                corvanta::json::field(&NodeOut::Width, "width"));
}

// The keys must stay those listed in json_fields for NodeIn. Both tool benchmarks and the scripted
// call send this same text, so their timings cover equal arguments.
constexpr char kArgs[] = R"({"node_id":"node-42","node_ids":["a","b","c"]})";

agent::tool::FuncToolPtr Tool() {
  // The handler only copies the id and returns fixed values, so the time measured is almost all
  // spent around it, not in it.
  return agent::tool::functool::MustNew<NodeIn, NodeOut>(
      {"canvas_read_node", "读取节点", ""}, [](const corvanta::Context&, NodeIn in) -> corvanta::Result<NodeOut> {
        return NodeOut{in.NodeID, "标题", 1920};
      });
}

ResponseUpdatePtr Text(std::string t) {
  auto u = std::make_shared<agent::ResponseUpdate>();
  u->Role = agent::message::RoleAssistant;
  auto c = std::make_shared<agent::message::TextContent>();
  c->Text = std::move(t);
  u->Contents.push_back(c);
  return u;
}

// The name must match the one Tool() registers, since the loop run gets its tool from there.
ResponseUpdatePtr Call() {
  auto u = std::make_shared<agent::ResponseUpdate>();
  u->Role = agent::message::RoleAssistant;
  auto c = std::make_shared<agent::message::FunctionCallContent>();
  c->Name = "canvas_read_node";
  c->CallID = "call-1";
  c->Arguments = kArgs;
  u->Contents.push_back(c);
  return u;
}

// Two answers: the first asks for the tool, the second answers. Calls get fresh objects, as
// a real provider makes them.
agent::RunFunc Model() {
  return [](const corvanta::Context&, const agent::Messages& ms, const agent::Options&) -> agent::ResponseStream {
    // The model keeps no state between requests: the message count alone picks the answer. One
    // message gets the tool call, and a history grown by the call and its result gets the closing
    // text.
    bool first = ms.size() <= 1;
    return [first](const agent::Yield& y) {
      if (first) {
        // A consumer that returns false after the text ends the answer there, and the call is
        // never yielded.
        y(Text("让我看看"), std::nullopt) && y(Call(), std::nullopt);
      } else {
        y(Text("节点是 node-42"), std::nullopt);
      }
    };
  };
}

void BM_ToolCallDirect(benchmark::State& state) {
  auto tool = Tool();
  corvanta::Context ctx;
  for (auto _ : state) {
    auto r = tool->Call(ctx, kArgs);
    benchmark::DoNotOptimize(r);
  }
}

void BM_ToolCallThroughExecution(benchmark::State& state) {
  tac::autocall ac(tac::Config{});
  auto tools = std::make_shared<const std::map<std::string, agent::tool::ToolPtr>>(
      std::map<std::string, agent::tool::ToolPtr>{{"canvas_read_node", Tool()}});
  corvanta::Context ctx;
  for (auto _ : state) {
    // The call is built inside the timed loop, so its allocation and string copies count towards
    // this figure, while BM_ToolCallDirect has no such cost.
    auto c = std::make_shared<agent::message::FunctionCallContent>();
    c->Name = "canvas_read_node";
    c->CallID = "call-1";
    c->Arguments = kArgs;
    auto r = ac.processFunctionCalls(ctx, tools, {c}, 0);
    benchmark::DoNotOptimize(r);
  }
}

void BM_ModelDirect(benchmark::State& state) {
  auto model = Model();
  agent::Messages one{agent::message::NewText(agent::message::RoleUser, "hi")};
  // Only the number of messages matters to the model: three is more than one, so this picks the
  // second answer without a real tool exchange.
  agent::Messages three{one[0], one[0], one[0]};
  for (auto _ : state) {
    size_t n = 0;
    // Each iteration counts three contents: text and call from the first answer, text from the
    // second.
    auto count = [&](const ResponseUpdatePtr& u, const std::optional<corvanta::Error>&) {
      n += u->Contents.size();
      return true;
    };
    model(corvanta::Context(), one, {})(count);
    model(corvanta::Context(), three, {})(count);
    benchmark::DoNotOptimize(n);
  }
}

void BM_LoopRun(benchmark::State& state) {
  auto loop = tac::New(tac::Config{});
  auto model = Model();
  // Argument 1 turns streaming on and 0 turns it off.
  agent::Options opts{agent::Stream(state.range(0) == 1), agent::WithTool(Tool())};
  agent::Messages one{agent::message::NewText(agent::message::RoleUser, "hi")};
  for (auto _ : state) {
    size_t n = 0;
    loop->Run(model, corvanta::Context(), one,
              opts)([&](const ResponseUpdatePtr& u, const std::optional<corvanta::Error>&) {
      if (u) n += u->Contents.size();
      return true;
    });
    benchmark::DoNotOptimize(n);
  }
}

// The two sides of each comparison alternate so that both see the same machine state.
BENCHMARK(BM_ToolCallDirect);
BENCHMARK(BM_ToolCallThroughExecution);
BENCHMARK(BM_ModelDirect);
// The argument becomes part of the reported name, giving "BM_LoopRun/1" and "BM_LoopRun/0"; main
// looks up only the first.
BENCHMARK(BM_LoopRun)->Arg(1)->Arg(0);
BENCHMARK(BM_ToolCallDirect);
BENCHMARK(BM_ModelDirect);
BENCHMARK(BM_LoopRun)->Arg(1);

class Collecting : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Benchmarks registered twice report under one name and share a slot. Runs of 100 and 120 ns
      // leave a sum of 220 and a count of 2, which ns() turns into 110.
      auto& slot = ns_[r.benchmark_name()];
      // This time is in the benchmark's own unit, nanoseconds by default; setting another unit on
      // a registration would make the printed "ns" figures wrong.
      slot.first += r.GetAdjustedRealTime();
      slot.second += 1;
    }
    // The base class prints the usual table, which would be lost without this call.
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a name that never ran, for example one left out by a benchmark filter; main
  // takes 0 as not measured.
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() || it->second.second == 0 ? 0 : it->second.first / it->second.second;
  }

 private:
  std::map<std::string, std::pair<double, int>> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double tool = reporter.ns("BM_ToolCallDirect");
  double exec = reporter.ns("BM_ToolCallThroughExecution");
  double direct = reporter.ns("BM_ModelDirect");
  double loop = reporter.ns("BM_LoopRun/1");
  if (tool > 0 && exec > 0) std::printf("tool call: direct %.0f ns, through execution %.0f ns\n", tool, exec);
  // Both figures must exist, which also keeps the division below from dividing by zero. With 200
  // ns direct and 500 ns through the loop, the overhead is 300 ns and the ratio 2.50.
  if (direct > 0 && loop > 0) {
    std::printf("two-request run: model alone %.0f ns, through the loop %.0f ns, overhead %.0f ns\n", direct, loop,
                loop - direct);
    std::printf("ratio: %.2f\n", loop / direct);
  }
  return 0;
}
