// Tool contracts: what can be offered to a model (Tool), declared to it with JSON Schemas
// (SchemaTool), called by the framework itself (FuncTool), or needs the user's approval
// before each call (ApprovalRequiredTool); and the caller's choice of how tools are used.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace agent::tool {

using corvanta::Context;
using corvanta::Result;

class Tool {
 public:
  virtual ~Tool() = default;
  // The text the model is shown to decide when to use the tool.
  virtual std::string Description() const = 0;
  // The function name the model calls; names are compared byte for byte.
  virtual std::string Name() const = 0;
};
using ToolPtr = std::shared_ptr<Tool>;

class SchemaTool : public virtual Tool {
 public:
  // JSON Schemas of the result and of the arguments object; null when there is none.
  virtual corvanta::json::Value ReturnSchema() const = 0;
  virtual corvanta::json::Value Schema() const = 0;
};

class FuncTool : public virtual SchemaTool {
 public:
  // Calls the tool with the arguments' JSON text as the model produced it. The result holds
  // a corvanta::json::Value, or a std::shared_ptr<message::FunctionResultContent> that
  // stands for the whole result of the call. Blocks on the calling thread; `ctx` carries
  // cancellation and, inside the tool-calling loop, the call's id.
  virtual Result<std::any> Call(const Context& ctx, std::string_view arguments) = 0;
};
using FuncToolPtr = std::shared_ptr<FuncTool>;

class ApprovalRequiredTool : public virtual Tool {
 public:
  // Set: every call waits for the user's approval.
  virtual bool ApprovalRequired() const = 0;
};

// How the model may use tools: "auto", "none", "required" or "required:" and a tool name;
// empty when no mode was chosen. Comparisons are exact.
struct ToolMode {
  std::string value;

  // "required" for "required:<anything>", otherwise the value itself.
  ToolMode Mode() const;
  // The tool named after "required:", when there is one.
  std::pair<std::string, bool> RequiredTool() const;
  bool operator==(const ToolMode&) const = default;
};
inline const ToolMode ToolModeAuto{"auto"};
inline const ToolMode ToolModeNone{"none"};
inline const ToolMode ToolModeRequired{"required"};

// `tool` marked as needing approval: the same object when it already requires approval,
// otherwise a thin wrapper that keeps its name and forwards every call. None for none.
FuncToolPtr ApprovalRequiredFunc(FuncToolPtr tool);

}  // namespace agent::tool
