// Test support of the agent framework: a scripted model whose answers are lists of updates
// (or errors), which records every request it receives and how far each answer was pulled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "agent/tool/functool/functool.h"

namespace agent::testing {

// A content of kind C, filled in by `fill`.
template <class C>
std::shared_ptr<C> Make(std::function<void(C&)> fill) {
  auto c = std::make_shared<C>();
  fill(*c);
  return c;
}

// A text content.
message::ContentPtr Text(std::string text);

// The pairs a stream hands on, in order; the pull stops after `stopAfter` of them.
using Pulled = std::vector<std::pair<ResponseUpdatePtr, std::optional<Error>>>;
Pulled Pull(const ResponseStream& s, size_t stopAfter = SIZE_MAX);

// The weather tool the protocol tests offer: "get_weather" with a required "city", answering
// that city with a clear sky, and counting its calls.
struct WeatherTool : tool::FuncTool {
  int calls = 0;
  std::string Name() const override { return "get_weather"; }
  std::string Description() const override { return "查天气"; }
  corvanta::json::Value Schema() const override;
  corvanta::json::Value ReturnSchema() const override { return corvanta::json::Value(); }
  Result<std::any> Call(const Context& ctx, std::string_view args) override;
};

// One pair a scripted answer yields.
struct Step {
  Step(ResponseUpdatePtr u, std::optional<Error> e = std::nullopt) : update(std::move(u)), err(std::move(e)) {}
  ResponseUpdatePtr update;
  std::optional<Error> err;
};
using Answer = std::vector<Step>;

// A text update of role "assistant".
ResponseUpdatePtr TextUpdate(std::string text);

struct Request {
  Messages messages;
  Options options;
};

// Answers model calls from a script, one answer per call (the last one repeats). Every
// method may be called from any thread and returns at once; an answer streams on the thread
// that reads it, never under the lock.
class ScriptedModel : public std::enable_shared_from_this<ScriptedModel> {
 public:
  explicit ScriptedModel(std::vector<Answer> answers);

  // The run function to put into a ProviderConfig.
  RunFunc Run();
  // A provider configuration over Run().
  ProviderConfig Provider(std::string name = "scripted");

  std::vector<Request> Requests() const;
  // Pairs handed to consumers, over all calls.
  size_t Yielded() const;
  // Whether any call's producer was called back after its consumer had stopped.
  bool YieldedAfterStop() const;

 private:
  mutable std::mutex mu_;  // guards answers_, next_, requests_, yielded_, after_stop_
  std::vector<Answer> answers_;
  size_t next_ = 0;
  std::vector<Request> requests_;
  size_t yielded_ = 0;
  bool after_stop_ = false;
};

// A history provider that counts its calls and keeps what it was told. Its calls may come
// from any thread; a test reads the members under `mu`.
class RecordingHistory : public HistoryProvider {
 public:
  Result<void> Invoked(const Context& ctx, const InvokedContext& ic) override;
  Result<Messages> Invoking(const Context& ctx, const InvokingContext& ic) override;

  mutable std::mutex mu;  // guards the members below
  int invoking = 0;
  int invoked = 0;
  std::vector<InvokedContext> told;
  std::vector<Context> toldOn;  // the context of each Invoked call
  Messages history;             // put in front of every request
};

// A structured logger that keeps every record at or above `min_level`. Every method may be
// called from any thread and returns at once.
class CapturingLogger : public internal::slogx::StructuredLogger {
 public:
  explicit CapturingLogger(int min_level = internal::slogx::LevelDebug) : min_(min_level) {}
  bool Enabled(const Context&, int level) const override { return level >= min_; }
  void Handle(const Context&, int level, std::string_view msg,
              const std::vector<internal::slogx::Field>& fields) override;

  struct Record {
    int level;
    std::string msg;
    std::vector<internal::slogx::Field> fields;
    const std::string* Get(std::string_view key) const;
  };
  std::vector<Record> Records() const;

 private:
  int min_;
  mutable std::mutex mu_;  // guards records_
  std::vector<Record> records_;
};

}  // namespace agent::testing
