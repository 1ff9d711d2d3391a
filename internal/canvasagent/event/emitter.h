// The run emitter: the per-run convenience over the bus. It stamps the session key on
// every event, numbers the reasoning and text chunks of a stream and measures the turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "internal/canvasagent/event/event.h"

namespace corvanta::event {

// A cheap handle; copies share one emitter. A default-constructed handle is the absent
// emitter: every method does nothing and the readers give empty values. Any thread of the
// run may call any method.
class Emitter {
 public:
  Emitter() = default;
  // An emitter of one session's run; without a bus it publishes nothing.
  Emitter(std::shared_ptr<Publisher> bus, std::string session_key);

  explicit operator bool() const { return s_ != nullptr; }
  std::string SessionKey() const;

  // Opens a turn: resets the chunk and tool counters and starts the clock.
  void TurnStart(int64_t model_id, const std::string& mode) const;
  // Reasoning and text chunks share one counter, numbered from 1 in publishing order.
  void Reasoning(const std::string& text) const;
  void Delta(const std::string& text) const;
  // Ends the stream; the next chunk is numbered 1 again.
  void StreamEnd() const;
  void ToolPreparing(const std::string& call_id, const std::string& name, int index) const;
  // Counts the tool as used in this turn.
  void ToolStart(const std::string& call_id, const std::string& name, const json::Value& arguments) const;
  void ToolEnd(const std::string& call_id, const std::string& name, const std::string& result,
               const std::string& error) const;
  void Error(const std::string& message) const;
  void TodoUpdate(const json::Value& todos, const std::string& action) const;
  void PermissionRequest(const std::string& call_id, const std::string& tool_name, const std::string& display_name,
                         const json::Value& arguments, const std::string& reason) const;
  void PermissionResponse(const std::string& call_id, bool allowed) const;
  // Reports the turn's latency (0 when no turn was started) and its tools used.
  void TurnEnd() const;
  // Tool starts of the current turn.
  int64_t ToolsUsed() const;

 private:
  struct State {
    std::shared_ptr<Publisher> bus;
    std::string session_key;
    std::atomic<int64_t> stream_seq{0};
    std::atomic<int64_t> turn_start{0};  // Unix nanoseconds; 0 before the first turn
    std::atomic<int64_t> tools_used{0};
  };
  void publish(const char* type, int64_t seq, event::Payload payload) const;
  std::shared_ptr<State> s_;
};

}  // namespace corvanta::event
