// The canvas assistant's bus events: the streamed progress of a model turn and the changes
// of a canvas, each a typed payload record. Publishers never know who listens; the UI event
// sink turns each event into a named UI event.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/canvasagent/canvas/patch.h"

namespace corvanta::event {

using EventType = std::string;

inline constexpr const char* kTurnStart = "turn_start";
inline constexpr const char* kReasoning = "reasoning";
inline constexpr const char* kDelta = "delta";
inline constexpr const char* kStreamEnd = "stream_end";
inline constexpr const char* kToolPreparing = "tool_preparing";
inline constexpr const char* kToolStart = "tool_start";
inline constexpr const char* kToolEnd = "tool_end";
inline constexpr const char* kError = "error";
inline constexpr const char* kTodoUpdate = "todo_update";
inline constexpr const char* kPermissionRequest = "permission_request";
inline constexpr const char* kPermissionResponse = "permission_response";
inline constexpr const char* kTurnEnd = "turn_end";
inline constexpr const char* kCanvasPatch = "canvas_patch";
inline constexpr const char* kCanvasReload = "canvas_reload";
inline constexpr const char* kCanvasNodeTask = "canvas_node_task";
inline constexpr const char* kCanvasMediaPick = "canvas_media_pick";

struct TurnStartPayload {
  int64_t ModelID = 0;
  std::string Mode;
};
struct ReasoningPayload {
  std::string Delta;
};
struct DeltaPayload {
  std::string Delta;
};
struct ToolPreparingPayload {
  std::string CallID;
  std::string Name;
  int Index = 0;
};
struct ToolStartPayload {
  std::string CallID;
  std::string Name;
  json::Value Arguments;  // the decoded call arguments (an object)
};
struct ToolEndPayload {
  std::string CallID;
  std::string Name;
  std::string Result;  // a preview of the result
  std::string Error;   // empty on success
};
struct ErrorPayload {
  std::string Error;
};
struct TodoUpdatePayload {
  json::Value Todos;  // the session's todo list
  std::string Action;
};
struct PermissionRequestPayload {
  std::string CallID;
  std::string ToolName;
  std::string DisplayName;
  json::Value Arguments;
  std::string Reason;
};
struct PermissionResponsePayload {
  std::string CallID;
  bool Allowed = false;
};
struct TurnEndPayload {
  int64_t LatencyMs = 0;
  int ToolsUsed = 0;
};
struct CanvasPatchPayload {
  canvas::Patch Patch;  // the accepted patch
};
struct CanvasReloadPayload {
  std::string CanvasID;
  int64_t Revision = 0;
  std::string Reason;
};
struct CanvasNodeTaskPayload {
  std::string CanvasID;
  std::string NodeID;
  int64_t TaskID = 0;
  int Seq = 0;
  std::string Kind;
  std::string Status;
  int Progress = 0;
  std::string Error;
};
struct CanvasMediaPickPayload {
  std::string RequestID;
  std::string SessionKey;
  std::string CanvasID;
  std::string Source;
  std::vector<std::string> Kinds;
};

// The payload of an event; none for "stream_end".
using Payload = std::variant<std::monostate, TurnStartPayload, ReasoningPayload, DeltaPayload, ToolPreparingPayload,
                             ToolStartPayload, ToolEndPayload, ErrorPayload, TodoUpdatePayload,
                             PermissionRequestPayload, PermissionResponsePayload, TurnEndPayload, CanvasPatchPayload,
                             CanvasReloadPayload, CanvasNodeTaskPayload, CanvasMediaPickPayload>;

struct ExecEvent {
  EventType Type;
  std::string SessionKey;  // empty for canvas events, which reach only global subscribers
  int64_t Seq = 0;         // position of a reasoning or text chunk in its stream; 0 otherwise
  event::Payload Payload;
  int64_t Timestamp = 0;  // Unix milliseconds of publication
};

// A receiver of bus events. Deliver runs on the publisher's thread, possibly while the
// publisher holds a lock of its own (the canvas store holds the canvas's), so it must not
// call back into the canvas store for the same canvas.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> Deliver(const ExecEvent& ev) = 0;
};

// Where events are published: the bus, as the canvas store and other publishers see it.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void Publish(const ExecEvent& ev) = 0;
};

}  // namespace corvanta::event
