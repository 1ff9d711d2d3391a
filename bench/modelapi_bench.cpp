// Throughput of reading a streamed chat answer on one core: SSE framing alone; framing with a
// fresh value tree per chunk and the accumulator (how chunks were decoded before); and the
// chat chunk stream as the provider reads it (framing, each chunk read over the storage of
// the one before, the in-band checks) with the accumulator. The body holds typical chat
// chunks (a role chunk, short text deltas, a tool call in fragments, the closing "[DONE]") of
// 1, 10 and 100 MiB. The three sides take turns round by round in one run; each load prints
// the medians in MB/s (10^6 bytes per second), then "ratio:" the stream's throughput over the
// tree-per-chunk side's at 100 MiB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/load_average.h"
#include "platform/modelapi/chat.h"
#include "platform/modelapi/sse.h"

namespace {

using corvanta::json::Value;
using namespace corvanta::modelapi;
using Clock = std::chrono::steady_clock;

std::string chunk(const Value& delta, const Value& finish = Value()) {
  Value c = Value::object(
      {{"id", "chatcmpl-0123456789abcdef"},
       {"object", "chat.completion.chunk"},
       {"created", 1797551949},
       {"model", "qx-7"},
       {"choices", Value::array({Value::object({{"index", 0}, {"delta", delta}, {"finish_reason", finish}})})}});
  return "data: " + c.dump() + "\n\n";
}

// One answer's events, about `bytes` long.
std::string body(size_t bytes) {
  std::string out = chunk(Value::object({{"role", "assistant"}, {"content", ""}}));
  const char* words[] = {"好的", "，我来", "看看这段", " video ", "的节奏", "和字幕。"};
  for (int i = 0; out.size() < bytes; ++i) out += chunk(Value::object({{"content", words[i % 6]}}));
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
}

// The body as it arrives from the network, in pieces of 16 KiB, framed as the client frames
// it ("[DONE]" ends it).
class BodyEvents : public EventStream {
 public:
  explicit BodyEvents(const std::string& b) : body_(b) {}
  bool next() override {
    while (queue_.empty()) {
      if (done_ || at_ >= body_.size()) return false;
      std::string_view piece = std::string_view(body_).substr(at_, 16384);
      at_ += piece.size();
      (void)parser_.feed(piece, [this](Event& e) -> corvanta::Result<void> {
        queue_.push_back(std::move(e));
        return {};
      });
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    if (current_.data == "[DONE]") {
      done_ = true;
      return false;
    }
    return true;
  }
  const Event& current() const override { return current_; }
  const std::optional<corvanta::Error>& err() const override { return err_; }
  void close() override { done_ = true; }
  bool done() const override { return done_; }

 private:
  const std::string& body_;
  size_t at_ = 0;
  SSEParser parser_;
  std::deque<Event> queue_;
  Event current_;
  std::optional<corvanta::Error> err_;
  bool done_ = false;
};

size_t sink = 0;

void framing(const std::string& b) {
  SSEParser p;
  for (size_t i = 0; i < b.size(); i += 16384)
    (void)p.feed(std::string_view(b).substr(i, 16384), [&](Event& e) -> corvanta::Result<void> {
      sink += e.data.size() > 0;
      return {};
    });
}

void treePerChunk(const std::string& b) {
  SSEParser p;
  ChatCompletionAccumulator acc;
  for (size_t i = 0; i < b.size(); i += 16384)
    (void)p.feed(std::string_view(b).substr(i, 16384), [&](Event& e) -> corvanta::Result<void> {
      if (e.data == "[DONE]") return {};
      auto v = corvanta::json::parse(e.data);
      if (v) acc.AddChunk(*v);
      return {};
    });
  sink += acc.completion().size();
}

void chunkStream(const std::string& b) {
  ChatChunkStream s(std::make_unique<BodyEvents>(b));
  ChatCompletionAccumulator acc;
  while (s.next()) acc.AddChunk(s.current());
  if (s.err()) std::fprintf(stderr, "stream failed: %s\n", s.err()->message().c_str());
  sink += acc.completion().size();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double megabytesPerSecond(F f, const std::string& b) {
  auto t = Clock::now();
  f(b);
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  return double(b.size()) / s / 1e6;
}

}  // namespace

int main() {
  std::printf("load average at start: %s\n", load_average().c_str());
  std::printf("%-6s %10s %14s %20s %16s\n", "load", "body MiB", "framing MB/s", "tree per chunk MB/s", "stream MB/s");
  double ratio = 0;
  for (int load : {1, 10, 100}) {
    const std::string b = body(size_t(load) << 20);
    const int rounds = load == 100 ? 5 : load == 10 ? 9 : 31;
    std::vector<double> frame, tree, stream;
    for (int r = 0; r < rounds; ++r) {
      frame.push_back(megabytesPerSecond(framing, b));
      tree.push_back(megabytesPerSecond(treePerChunk, b));
      stream.push_back(megabytesPerSecond(chunkStream, b));
    }
    std::printf("%-6s %10.1f %14.1f %20.1f %16.1f\n", (std::to_string(load) + "x").c_str(),
                double(b.size()) / (1 << 20), median(frame), median(tree), median(stream));
    ratio = median(stream) / median(tree);
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  std::printf("ratio: %.3f\n", ratio);
  return sink == 0;
}
