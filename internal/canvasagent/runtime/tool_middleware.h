// The function-invocation middleware a turn installs around each tool call of the model.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "agent/function_invocation.h"
#include "base/json.h"
#include "internal/canvasagent/event/emitter.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/permission/manager.h"
#include "internal/canvasagent/tool/registry.h"

namespace corvanta::canvasagent {

// Around each call: the permission manager's decision (which may wait for the user), the
// start and end events, one stored tool-call record, and after a successful todo_write the
// session's todo list. A refused call runs nothing and publishes only its end. Any of the
// collaborators but the emitter may be absent.
agent::FunctionInvocationMiddleware toolMiddleware(const std::string& session_key,
                                                   std::shared_ptr<permission::Manager> permissions,
                                                   std::shared_ptr<history::Repo> repo,
                                                   std::shared_ptr<canvastools::Registry> registry,
                                                   event::Emitter emitter);

namespace detail {
// How many code points of a result are stored and announced.
inline constexpr size_t kPreviewLimit = 4000;
// The registry's display name, the skill tools' table, or the tool name.
std::string displayName(const canvastools::Registry* registry, const std::string& tool_name);
// A JSON object as given; empty text as an empty object; anything else as {"_raw": text}.
json::Value decodeArgs(const std::string& text);
std::string actionOf(const json::Value& args);
// The result as text (JSON for structured results), cut to the preview limit.
std::string previewResult(const std::any* result);
}  // namespace detail

}  // namespace corvanta::canvasagent
