// Function-invocation middlewares wrap every call of a function tool: they see the function,
// the call id and the arguments, may change them, skip the call, or ask the tool-calling
// loop to stop after the current iteration.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <vector>

#include "agent/middleware.h"
#include "agent/tool/tool.h"

namespace agent {

struct FunctionInvocationContext {
  tool::FuncToolPtr Function;  // a middleware may replace it
  std::string CallID;          // empty outside the tool-calling loop
  std::string Arguments;       // JSON text; a middleware may replace it
  bool Terminate = false;      // ask the loop to end after this iteration
};

using FunctionInvocationNext = std::function<Result<std::any>(const Context&, FunctionInvocationContext*)>;
using FunctionInvocationMiddleware =
    std::function<Result<std::any>(const FunctionInvocationNext& next, const Context&, FunctionInvocationContext*)>;

// `tool` wrapped so that every call runs through `middlewares` (the first is outermost). The
// wrapper keeps the tool's name, description and schemas and answers ApprovalRequired as
// the tool does.
tool::FuncToolPtr WrapFunctionTool(tool::FuncToolPtr tool, std::vector<FunctionInvocationMiddleware> middlewares);

// For providers that run tools themselves: every tool-wrapping option is applied to the
// function tools among the WithTool options before `run` sees them.
RunFunc wrapFuncTools(RunFunc run);

}  // namespace agent
