// Throughput of reading a streamed chat answer on one core (Google Benchmark, bytes per
// second): SSE framing alone, and framing with chunk decoding and accumulation, over a body
// of typical chat chunks (role chunk, short text deltas, a tool call in fragments, usage).
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "platform/modelapi/chat.h"
#include "platform/modelapi/sse.h"

namespace {

using corvanta::json::Value;
using namespace corvanta::modelapi;

std::string chunk(const Value& delta, const Value& finish = Value()) {
  Value c = Value::object(
      {{"id", "chatcmpl-0123456789abcdef"},
       {"object", "chat.completion.chunk"},
       {"created", 1797551949},
       {"model", "qx-7"},
       {"choices", Value::array({Value::object({{"index", 0}, {"delta", delta}, {"finish_reason", finish}})})}});
  return "data: " + c.dump() + "\n\n";
}

// About 1 MiB of one answer's events.
const std::string& body() {
  static const std::string b = [] {
    std::string out = chunk(Value::object({{"role", "assistant"}, {"content", ""}}));
    const char* words[] = {"好的", "，我来", "看看这段", " video ", "的节奏", "和字幕。"};
    for (int i = 0; out.size() < (1u << 20); ++i) out += chunk(Value::object({{"content", words[i % 6]}}));
    out += chunk(Value::object(
        {{"tool_calls", Value::array({Value::object({{"index", 0},
                                                     {"id", "call_1"},
                                                     {"type", "function"},
                                                     {"function", Value::object({{"name", "canvas_read_node"},
                                                                                 {"arguments", "{\"node"}})}})})}}));
    out += chunk(Value::object(
        {{"tool_calls", Value::array({Value::object(
                            {{"index", 0}, {"function", Value::object({{"arguments", "_id\":\"n1\"}"}})}})})}}));
    out += chunk(Value::object(), "tool_calls");
    out += "data: [DONE]\n\n";
    return out;
  }();
  return b;
}

// The body as it arrives from the network: pieces of 16 KiB.
template <class Fn>
void feed_pieces(const std::string& b, Fn fn) {
  for (size_t i = 0; i < b.size(); i += 16384) fn(std::string_view(b).substr(i, 16384));
}

void BM_SSEFraming(benchmark::State& state) {
  const std::string& b = body();
  size_t events = 0;
  for (auto _ : state) {
    SSEParser p;
    feed_pieces(b, [&](std::string_view piece) {
      (void)p.feed(piece, [&](Event& e) -> corvanta::Result<void> {
        events += e.data.size() > 0;
        return {};
      });
    });
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_SSEFraming);

void BM_SSEDecodeAccumulate(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    SSEParser p;
    ChatCompletionAccumulator acc;
    feed_pieces(b, [&](std::string_view piece) {
      (void)p.feed(piece, [&](Event& e) -> corvanta::Result<void> {
        if (e.data == "[DONE]") return {};
        auto v = corvanta::json::parse(e.data);
        if (v) acc.AddChunk(*v);
        return {};
      });
    });
    benchmark::DoNotOptimize(acc.completion());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_SSEDecodeAccumulate);

}  // namespace

BENCHMARK_MAIN();
