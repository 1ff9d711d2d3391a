// The run context: on whose behalf a tool call runs (the assistant session, the project's
// canvas and the project). A turn's run attaches it to the context it hands the agent
// framework, and every tool of the turn and the media picker read it back from there.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"

namespace corvanta::runctx {

struct RunContext {
  std::string SessionKey;
  std::string CanvasID;
  int64_t ProjectID = 0;
  std::string Mode;  // always "execute"
  bool operator==(const RunContext&) const = default;
};

inline constexpr const char* kModeExecute = "execute";

// A context derived from `parent` carrying a copy of `rc`.
Context With(const Context& parent, const RunContext& rc);

// The run context the context carries (a copy), or the zero record. ok is true only when
// one was found and its canvas id is not empty.
struct Found {
  RunContext rc;
  bool ok = false;
};
Found From(const Context& ctx);

// A context derived from `parent` carrying the id of the tool call that runs under it, as
// the tool-calling loop names it.
Context WithCallID(const Context& parent, const std::string& call_id);
// The tool call id the context carries; empty outside a tool call.
std::string CallIDOf(const Context& ctx);

// The id of a project's one canvas: "canvas-<project id>".
std::string CanvasID(int64_t project_id);

}  // namespace corvanta::runctx
