// Agent framework hot paths: what one streamed update costs on its way through a whole
// agent turn (both pipelines, identity stamping, the merged responses for the providers)
// next to pulling the model's stream directly, and a conversation's JSON round trip.
// Prints the per-update overhead and, last, "ratio: <agent time / direct time>".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "agent/agent.h"
#include "base/base64.h"

namespace {

// Updates per simulated turn. It is also the divisor that turns time per iteration into time per
// update in main, so both streaming benchmarks must use the same count.
constexpr int kUpdates = 256;

// Builds the updates once, before timing starts, so that creating them is not part of the measured
// cost.
std::vector<agent::ResponseUpdatePtr> MakeUpdates() {
  std::vector<agent::ResponseUpdatePtr> out;
  for (int i = 0; i < kUpdates; ++i) {
    auto u = std::make_shared<agent::ResponseUpdate>();
    u->Role = agent::message::RoleAssistant;
    auto t = std::make_shared<agent::message::TextContent>();
    t->Text = "token ";
    u->Contents.push_back(t);
    out.push_back(u);
  }
  return out;
}

// Calling the returned function only creates a stream; updates flow when that stream is called
// with a yield callback, and they stop once the callback returns false. The vector is captured by
// pointer, so it must outlive the function and its streams.
agent::RunFunc Model(const std::vector<agent::ResponseUpdatePtr>* updates) {
  return [updates](const corvanta::Context&, const agent::Messages&, const agent::Options&) -> agent::ResponseStream {
    return [updates](const agent::Yield& yield) {
      for (const auto& u : *updates)
        if (!yield(u, std::nullopt)) return;
    };
  };
}

// The baseline: the same updates pulled straight from the model function, with no agent in
// between.
void BM_StreamDirect(benchmark::State& state) {
  auto updates = MakeUpdates();
  auto run = Model(&updates);
  agent::Messages messages{agent::message::NewText(agent::message::RoleUser, "hi")};
  for (auto _ : state) {
    size_t n = 0;
    run(corvanta::Context(), messages,
        {})([&](const agent::ResponseUpdatePtr& u, const std::optional<corvanta::Error>&) {
      n += u->Contents.size();
      return true;
    });
    // Keeps the compiler from dropping the counting loop as unused work.
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kUpdates);
}

// A turn through the agent with a configured history provider, so the turn also folds every
// update into the response it hands to the provider.
class NullHistory : public agent::HistoryProvider {
 public:
  corvanta::Result<void> Invoked(const corvanta::Context&, const agent::InvokedContext&) override { return {}; }
  // Passes the messages through unchanged, so the provider adds almost no work of its own to the
  // measurement.
  corvanta::Result<agent::Messages> Invoking(const corvanta::Context&, const agent::InvokingContext& ic) override {
    return ic.Messages;
  }
};

// The benchmark argument sets the Stream option: 1 turns streaming on and 0 turns it off. The
// agent is built outside the timed loop, so only the turn itself is measured.
void BM_StreamThroughAgent(benchmark::State& state) {
  auto updates = MakeUpdates();
  agent::ProviderConfig p;
  p.Run = Model(&updates);
  agent::Config c;
  c.Name = "bench";
  c.HistoryProvider = std::make_shared<NullHistory>();
  auto a = agent::New(p, c);
  for (auto _ : state) {
    size_t n = 0;
    a->RunText(corvanta::Context(), "hi", {agent::Stream(state.range(0) != 0)})(
        [&](const agent::ResponseUpdatePtr& u, const std::optional<corvanta::Error>&) {
          n += u->Contents.size();
          return true;
        });
    benchmark::DoNotOptimize(n);
  }
  // Counts the updates the model produces, not those that reach the callback, so the rates of both
  // variants share one basis.
  state.SetItemsProcessed(state.iterations() * kUpdates);
}

// Builds one system message and eight turns of four messages (user, assistant with reasoning and
// call, tool result, final answer), 33 in all, so the round trip covers a mix of content types.
agent::Messages Conversation() {
  using namespace agent::message;
  Messages ms;
  ms.push_back(NewText(RoleSystem, "You are a helpful assistant for short videos."));
  for (int turn = 0; turn < 8; ++turn) {
    // The quotes in the title force the JSON writer to escape.
    ms.push_back(NewText(RoleUser, "Please cut the clip at 00:12 and add the title \"<Spring & Sea>\"."));
    auto reasoning = std::make_shared<TextReasoningContent>();
    reasoning->Text = "The user wants a cut and a title.";
    auto call = std::make_shared<FunctionCallContent>();
    call->CallID = "call_" + std::to_string(turn);
    call->Name = "cut_clip";
    call->Arguments = R"({"at":"00:12","title":"Spring & Sea"})";
    ms.push_back(New(RoleAssistant, {reasoning, call}));
    auto result = std::make_shared<FunctionResultContent>();
    // Ties the result to the call made earlier in the same turn.
    result->CallID = call->CallID;
    result->Result = corvanta::json::Value::object({{"ok", true}, {"duration", 12.5}});
    ms.push_back(New(RoleTool, {result}));
    auto usage = std::make_shared<UsageContent>();
    usage->Details.InputTokenCount = 1200;
    usage->Details.OutputTokenCount = 80;
    auto data = std::make_shared<DataContent>();
    data->MediaType = "image/png";
    data->Data = corvanta::base64_encode(std::string(96, 'x'));
    auto text = std::make_shared<TextContent>();
    text->Text = "Done: the clip is cut and titled.";
    ms.push_back(New(RoleAssistant, {text, data, usage}));
  }
  return ms;
}

void BM_ConversationJSONRoundTrip(benchmark::State& state) {
  auto conversation = Conversation();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = agent::message::MarshalMessages(conversation);
    auto back = agent::message::UnmarshalMessages(*text);
    // Adds up the size of the JSON text, so the reported byte rate covers writing and reading it
    // back as one step.
    bytes += text->size();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_StreamDirect);
// The argument becomes part of the name, and main looks up "BM_StreamThroughAgent/1"; a change
// here must be matched there.
BENCHMARK(BM_StreamThroughAgent)->Arg(1)->Arg(0);
BENCHMARK(BM_ConversationJSONRoundTrip);

// Keeps the time per iteration of every run, to print the comparison at the end.
class Collecting : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time is in the benchmark's own unit. None is set above, so it is the default,
    // nanoseconds, which the printed labels rely on.
    for (const auto& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Gives 0 for a benchmark that did not run, for example when a command-line filter left it out.
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collecting reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  double direct = reporter.ns("BM_StreamDirect") / kUpdates;
  double through = reporter.ns("BM_StreamThroughAgent/1") / kUpdates;
  // Without both figures there is nothing to compare, and a zero `direct` would be a division by
  // zero. With 2560 ns and 25600 ns per iteration, the lines show 10.0, 100.0, an overhead of 90.0
  // and a ratio of 10.00.
  if (direct > 0 && through > 0) {
    std::printf("per-update: direct %.1f ns, through the agent %.1f ns, overhead %.1f ns\n", direct, through,
                through - direct);
    std::printf("ratio: %.2f\n", through / direct);
  }
  return 0;
}
