#include "internal/canvasagent/event/emitter.h"

#include <chrono>

namespace corvanta::event {

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Emitter::Emitter(std::shared_ptr<Publisher> bus, std::string session_key) : s_(std::make_shared<State>()) {
  s_->bus = std::move(bus);
  s_->session_key = std::move(session_key);
}

std::string Emitter::SessionKey() const { return s_ ? s_->session_key : std::string(); }

void Emitter::publish(const char* type, int64_t seq, event::Payload payload) const {
  if (!s_ || !s_->bus) return;
  ExecEvent ev;
  ev.Type = type;
  ev.SessionKey = s_->session_key;
  ev.Seq = seq;
  ev.Payload = std::move(payload);
  ev.Timestamp = now_ns() / 1'000'000;
  s_->bus->Publish(ev);
}

void Emitter::TurnStart(int64_t model_id, const std::string& mode) const {
  if (!s_) return;
  s_->stream_seq = 0;
  s_->tools_used = 0;
  s_->turn_start = now_ns();
  publish(kTurnStart, 0, TurnStartPayload{model_id, mode});
}

void Emitter::Reasoning(const std::string& text) const {
  if (!s_) return;
  publish(kReasoning, ++s_->stream_seq, ReasoningPayload{text});
}

void Emitter::Delta(const std::string& text) const {
  if (!s_) return;
  publish(kDelta, ++s_->stream_seq, DeltaPayload{text});
}

void Emitter::StreamEnd() const {
  if (!s_) return;
  publish(kStreamEnd, 0, std::monostate{});
  s_->stream_seq = 0;
}

void Emitter::ToolPreparing(const std::string& call_id, const std::string& name, int index) const {
  publish(kToolPreparing, 0, ToolPreparingPayload{call_id, name, index});
}

void Emitter::ToolStart(const std::string& call_id, const std::string& name, const json::Value& arguments) const {
  if (!s_) return;
  ++s_->tools_used;
  publish(kToolStart, 0, ToolStartPayload{call_id, name, arguments});
}

void Emitter::ToolEnd(const std::string& call_id, const std::string& name, const std::string& result,
                      const std::string& error) const {
  publish(kToolEnd, 0, ToolEndPayload{call_id, name, result, error});
}

void Emitter::Error(const std::string& message) const { publish(kError, 0, ErrorPayload{message}); }

void Emitter::TodoUpdate(const json::Value& todos, const std::string& action) const {
  publish(kTodoUpdate, 0, TodoUpdatePayload{todos, action});
}

void Emitter::PermissionRequest(const std::string& call_id, const std::string& tool_name,
                                const std::string& display_name, const json::Value& arguments,
                                const std::string& reason) const {
  publish(kPermissionRequest, 0, PermissionRequestPayload{call_id, tool_name, display_name, arguments, reason});
}

void Emitter::PermissionResponse(const std::string& call_id, bool allowed) const {
  publish(kPermissionResponse, 0, PermissionResponsePayload{call_id, allowed});
}

void Emitter::TurnEnd() const {
  if (!s_) return;
  const int64_t start = s_->turn_start;
  const int64_t latency = start > 0 ? (now_ns() - start) / 1'000'000 : 0;
  publish(kTurnEnd, 0, TurnEndPayload{latency, static_cast<int>(s_->tools_used.load())});
}

int64_t Emitter::ToolsUsed() const { return s_ ? s_->tools_used.load() : 0; }

}  // namespace corvanta::event
