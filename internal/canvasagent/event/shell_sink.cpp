#include "internal/canvasagent/event/shell_sink.h"

#include <memory>

namespace corvanta::event {

namespace {

// The payload record of type T, or a zero record when the event holds another one.
template <class T>
T payload_of(const ExecEvent& ev) {
  if (const T* p = std::get_if<T>(&ev.Payload)) return *p;
  return T{};
}

json::Value strings(const std::vector<std::string>& items) {
  if (items.empty()) return json::Value::array();
  json::Value out = json::Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

namespace detail {

std::pair<std::string, json::Value> translate(const ExecEvent& ev) {
  const std::string& t = ev.Type;
  const json::Value session(ev.SessionKey);
  if (t == kTurnStart) {
    auto p = payload_of<TurnStartPayload>(ev);
    return {"agent:turn:start",
            json::Value::object({{"session_key", session}, {"model_id", p.ModelID}, {"mode", p.Mode}})};
  }
  if (t == kReasoning) {
    auto p = payload_of<ReasoningPayload>(ev);
    return {"agent:reasoning:delta",
            json::Value::object({{"session_key", session}, {"seq", ev.Seq}, {"delta", p.Delta}})};
  }
  if (t == kDelta) {
    auto p = payload_of<DeltaPayload>(ev);
    return {"agent:stream:delta", json::Value::object({{"session_key", session}, {"seq", ev.Seq}, {"delta", p.Delta}})};
  }
  if (t == kStreamEnd) return {"agent:stream:end", json::Value::object({{"session_key", session}})};
  if (t == kError) {
    auto p = payload_of<ErrorPayload>(ev);
    return {"agent:stream:error", json::Value::object({{"session_key", session}, {"error", p.Error}})};
  }
  if (t == kToolPreparing) {
    auto p = payload_of<ToolPreparingPayload>(ev);
    return {
        "agent:tool:preparing",
        json::Value::object({{"session_key", session}, {"call_id", p.CallID}, {"name", p.Name}, {"index", p.Index}})};
  }
  if (t == kToolStart) {
    auto p = payload_of<ToolStartPayload>(ev);
    return {"agent:tool:start",
            json::Value::object(
                {{"session_key", session}, {"call_id", p.CallID}, {"name", p.Name}, {"arguments", p.Arguments}})};
  }
  if (t == kToolEnd) {
    auto p = payload_of<ToolEndPayload>(ev);
    return {"agent:tool:end", json::Value::object({{"session_key", session},
                                                   {"call_id", p.CallID},
                                                   {"name", p.Name},
                                                   {"result", p.Result},
                                                   {"error", p.Error}})};
  }
  if (t == kTodoUpdate) {
    auto p = payload_of<TodoUpdatePayload>(ev);
    return {"agent:todo:update",
            json::Value::object({{"session_key", session}, {"todos", p.Todos}, {"action", p.Action}})};
  }
  if (t == kPermissionRequest) {
    auto p = payload_of<PermissionRequestPayload>(ev);
    return {"agent:permission:request", json::Value::object({{"session_key", session},
                                                             {"call_id", p.CallID},
                                                             {"tool_name", p.ToolName},
                                                             {"display_name", p.DisplayName},
                                                             {"arguments", p.Arguments},
                                                             {"reason", p.Reason}})};
  }
  if (t == kPermissionResponse) {
    auto p = payload_of<PermissionResponsePayload>(ev);
    return {"agent:permission:response",
            json::Value::object({{"session_key", session}, {"call_id", p.CallID}, {"allowed", p.Allowed}})};
  }
  if (t == kTurnEnd) {
    auto p = payload_of<TurnEndPayload>(ev);
    return {"agent:turn:end",
            json::Value::object({{"session_key", session}, {"latency_ms", p.LatencyMs}, {"tools_used", p.ToolsUsed}})};
  }
  if (t == kCanvasPatch) {
    // Without a patch record the UI gets null rather than an empty patch.
    const auto* p = std::get_if<CanvasPatchPayload>(&ev.Payload);
    return {"canvas:patch", json::Value::object({{"patch", p ? json::to_value(p->Patch) : json::Value()}})};
  }
  if (t == kCanvasReload) {
    auto p = payload_of<CanvasReloadPayload>(ev);
    return {"canvas:reload",
            json::Value::object({{"canvas_id", p.CanvasID}, {"revision", p.Revision}, {"reason", p.Reason}})};
  }
  if (t == kCanvasNodeTask) {
    auto p = payload_of<CanvasNodeTaskPayload>(ev);
    return {"canvas:node:task", json::Value::object({{"canvas_id", p.CanvasID},
                                                     {"node_id", p.NodeID},
                                                     {"task_id", p.TaskID},
                                                     {"seq", p.Seq},
                                                     {"kind", p.Kind},
                                                     {"status", p.Status},
                                                     {"progress", p.Progress},
                                                     {"error", p.Error}})};
  }
  if (t == kCanvasMediaPick) {
    const auto* p = std::get_if<CanvasMediaPickPayload>(&ev.Payload);
    CanvasMediaPickPayload zero;
    const auto& v = p ? *p : zero;
    return {"canvas:media:pick", json::Value::object({{"request_id", v.RequestID},
                                                      {"session_key", v.SessionKey},
                                                      {"canvas_id", v.CanvasID},
                                                      {"source", v.Source},
                                                      {"kinds", p ? strings(v.Kinds) : json::Value()}})};
  }
  return {"", json::Value()};
}

}  // namespace detail

Result<void> ShellSink::Deliver(const ExecEvent& ev) {
  auto [name, payload] = detail::translate(ev);
  if (!name.empty() && emit_) emit_(name, {std::move(payload)});
  return {};
}

std::shared_ptr<ShellSink> NewShellSink(EmitFunc emit) { return std::make_shared<ShellSink>(std::move(emit)); }

}  // namespace corvanta::event
