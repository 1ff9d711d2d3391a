// The assistant's conversation records as stored in the application's database and as the
// UI receives them: sessions, their messages and the record of every tool call.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace corvanta::history {

// Session statuses.
inline constexpr const char* kSessionActive = "active";
inline constexpr const char* kSessionRunning = "running";
inline constexpr const char* kSessionInterrupted = "interrupted";
inline constexpr const char* kSessionDeleted = "deleted";

// Exec modes: which system prompt a run uses.
inline constexpr const char* kExecModeAuto = "auto";
inline constexpr const char* kExecModeConfirm = "confirm";

// Message roles; "meta" holds one turn's reasoning and usage.
inline constexpr const char* kRoleUser = "user";
inline constexpr const char* kRoleAssistant = "assistant";
inline constexpr const char* kRoleMeta = "meta";

// One assistant session. The saved state and the deletion time are not part of it.
struct Session {
  std::string SessionKey;
  int64_t ProjectID = 0;
  std::string Title;
  int64_t ModelID = 0;
  std::string ModelFormat;
  std::string ReasoningEffort;
  bool SupportReasoning = false;
  std::string ExecMode;
  std::string Status;
  int64_t CanvasRevision = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int MessageCount = 0;  // counted when the session is read
};
inline auto json_fields(const Session*) {
  return json::fields(
      json::field(&Session::SessionKey, "session_key"), json::field(&Session::ProjectID, "project_id"),
      json::field(&Session::Title, "title"), json::field(&Session::ModelID, "model_id"),
      json::field(&Session::ModelFormat, "model_format"), json::field(&Session::ReasoningEffort, "reasoning_effort"),
      json::field(&Session::SupportReasoning, "support_reasoning"), json::field(&Session::ExecMode, "exec_mode"),
      json::field(&Session::Status, "status"), json::field(&Session::CanvasRevision, "canvas_revision"),
      json::field(&Session::CreatedAt, "created_at"), json::field(&Session::UpdatedAt, "updated_at"),
      json::field(&Session::MessageCount, "message_count"));
}

// One stored message; `Seq` is its 1-based place in the session.
struct Message {
  int64_t ID = 0;
  std::string SessionKey;
  int64_t Seq = 0;
  std::string Role;
  std::string Content;
  std::string Reasoning;
  std::string ToolCallsJSON;
  std::string ToolCallID;
  std::string UsageJSON;
  int64_t PatchRevision = 0;
  int64_t CreatedAt = 0;
};
inline auto json_fields(const Message*) {
  return json::fields(json::field(&Message::ID, "id"), json::field(&Message::SessionKey, "session_key"),
                      json::field(&Message::Seq, "seq"), json::field(&Message::Role, "role"),
                      json::field(&Message::Content, "content"),
                      json::field(&Message::Reasoning, "reasoning").omitempty(),
                      json::field(&Message::ToolCallsJSON, "tool_calls_json").omitempty(),
                      json::field(&Message::ToolCallID, "tool_call_id").omitempty(),
                      json::field(&Message::UsageJSON, "usage_json").omitempty(),
                      json::field(&Message::PatchRevision, "patch_revision").omitempty(),
                      json::field(&Message::CreatedAt, "created_at"));
}

// One tool call of a session, keyed by (session key, call id).
struct ToolCall {
  int64_t ID = 0;
  std::string SessionKey;
  std::string CallID;
  int64_t MessageID = 0;  // 0 when not linked to a message
  std::string ToolName;
  std::string ArgumentsJSON;
  std::string ResultJSON;
  std::string Error;
  std::string ApprovalStatus;  // "auto", "approved", "denied" or "timeout"
  int64_t DurationMs = 0;
  int64_t CreatedAt = 0;
};
inline auto json_fields(const ToolCall*) {
  return json::fields(
      json::field(&ToolCall::ID, "id"), json::field(&ToolCall::SessionKey, "session_key"),
      json::field(&ToolCall::CallID, "call_id"), json::field(&ToolCall::MessageID, "message_id"),
      json::field(&ToolCall::ToolName, "tool_name"), json::field(&ToolCall::ArgumentsJSON, "arguments_json"),
      json::field(&ToolCall::ResultJSON, "result_json"), json::field(&ToolCall::Error, "error"),
      json::field(&ToolCall::ApprovalStatus, "approval_status"), json::field(&ToolCall::DurationMs, "duration_ms"),
      json::field(&ToolCall::CreatedAt, "created_at"));
}

// "confirm" only for exactly "confirm"; everything else runs as "auto".
std::string NormalizeExecMode(const std::string& mode);
// True only for "auto" and "confirm".
bool ValidExecMode(const std::string& mode);

}  // namespace corvanta::history
