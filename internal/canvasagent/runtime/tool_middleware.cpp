// The middleware around every tool call of a turn: approval through the permission
// manager, the start and end announced to the UI, one stored record per call, and the
// session's todo list published after a successful todo_write.
#include "internal/canvasagent/runtime/tool_middleware.h"

#include <chrono>

#include "agent/message/content.h"
#include "base/log.h"
#include "base/utf8.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/runtime/tables.h"
#include "internal/canvasagent/tool/todotool/todotool.h"

namespace corvanta::canvasagent {

namespace detail {

// A registry entry without a display name falls through to the skill table, then to the raw name.
// With no registry the raw name is returned at once and the skill table is not consulted.
std::string displayName(const canvastools::Registry* registry, const std::string& tool_name) {
  if (!registry) return tool_name;
  canvastools::Entry e;
  if (registry->Lookup(tool_name, &e) && !e.DisplayName.empty()) return e.DisplayName;
  if (auto skill = skillToolDisplayName(tool_name); !skill.empty()) return skill;
  return tool_name;
}

// The result is an object in every case, so actionOf and the UI can look up keys without checking
// the type. The text [1,2] parses but is not an object, so it becomes {"_raw": "[1,2]"}, as does
// text that fails to parse.
json::Value decodeArgs(const std::string& text) {
  if (text.empty()) return json::Value::object();
  auto v = json::parse(text);
  if (v && v->is_object()) return std::move(*v);
  return json::Value::object({{"_raw", text}});
}

std::string actionOf(const json::Value& args) {
  const json::Value* v = args.find("action");
  return v && v->is_string() ? v->as_string() : std::string();
}

// The pointer form of any_cast yields null on a type mismatch instead of throwing, so the types
// are tried in turn and an unlisted one gives empty text. Strings are taken without JSON quoting.
// The suffix comes on top of the limit: 4000 code points pass unchanged, 4001 become 4000 plus the
// suffix.
std::string previewResult(const std::any* result) {
  if (!result || !result->has_value()) return "";
  std::string text;
  if (const auto* s = std::any_cast<std::string>(result)) {
    text = *s;
  } else if (const auto* v = std::any_cast<json::Value>(result)) {
    text = v->is_string() ? v->as_string() : v->dump();
  } else if (const auto* fr = std::any_cast<std::shared_ptr<agent::message::FunctionResultContent>>(result)) {
    if (*fr && (*fr)->Result) text = (*fr)->Result->is_string() ? (*fr)->Result->as_string() : (*fr)->Result->dump();
  }
  if (utf8::count(text) <= kPreviewLimit) return text;
  return std::string(utf8::cut(text, kPreviewLimit)) + "…（已截断）";
}

}  // namespace detail

agent::FunctionInvocationMiddleware toolMiddleware(const std::string& session_key,
                                                   std::shared_ptr<permission::Manager> permissions,
                                                   std::shared_ptr<history::Repo> repo,
                                                   std::shared_ptr<canvastools::Registry> registry,
                                                   event::Emitter emitter) {
  // Captures by copy, so the closure shares ownership of the collaborators and stays valid after
  // toolMiddleware returns.
  return [=](const agent::FunctionInvocationNext& next, const Context& ctx,
             agent::FunctionInvocationContext* inv) -> Result<std::any> {
    // Taken before the approval, so the stored duration includes the time spent waiting for the
    // user.
    const auto start = std::chrono::steady_clock::now();
    const std::string name = inv->Function ? inv->Function->Name() : std::string();
    const json::Value args = detail::decodeArgs(inv->Arguments);
    history::ToolCall row;
    row.SessionKey = session_key;
    row.CallID = inv->CallID;
    row.ToolName = name;
    row.ArgumentsJSON = inv->Arguments;
    row.ApprovalStatus = permission::kStatusAuto;
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    // Reads row by reference at the moment of the call, so each field must be set before save
    // runs. A failed write is logged and does not affect the tool call.
    auto save = [&] {
      if (!repo) return;
      if (auto r = repo->SaveToolCall(row); !r)
        log::record(log::Level::Warn, "写工具调用记录失败", {{"tool", name}, {"error", r.error().message()}});
    };

    if (permissions) {
      permission::Request req;
      req.SessionKey = session_key;
      req.CallID = inv->CallID;
      req.ToolName = name;
      req.DisplayName = detail::displayName(registry.get(), name);
      req.Arguments = args;
      auto outcome = permissions->Require(ctx, req, emitter);
      row.ApprovalStatus = outcome.Status;
      // The refusal is recorded and returned as the call's error without reaching next, so the
      // tool does not run.
      if (outcome.Err) {
        row.Error = outcome.Err->message();
        row.DurationMs = elapsed();
        save();
        emitter.ToolEnd(inv->CallID, name, "", row.Error);
        return fail(*outcome.Err);
      }
    }

    // Sent only once approval is settled, so the UI does not show a tool as started while it still
    // waits for the user.
    emitter.ToolStart(inv->CallID, name, args);
    // Tools that place local media record their call with the patch, where the canvas
    // history finds the placement again after a restart.
    auto result = next(runctx::WithCallID(ctx, inv->CallID), inv);
    row.DurationMs = elapsed();
    // The preview serves the record and the UI only; the full result goes back to the model's loop
    // unchanged. A failed call passes null and gets empty text, with the message in Error.
    row.ResultJSON = detail::previewResult(result ? &*result : nullptr);
    if (!result) row.Error = result.error().message();
    save();
    emitter.ToolEnd(inv->CallID, name, row.ResultJSON, row.Error);
    // Reads the store after the tool has run, so the whole updated list is published rather than
    // the arguments of the call.
    if (result && name == "todo_write") {
      emitter.TodoUpdate(json::to_value(todotool::GetStore().Get(session_key)), detail::actionOf(args));
    }
    return result;
  };
}

}  // namespace corvanta::canvasagent
