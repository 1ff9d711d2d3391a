// Fixed tables of the runtime, read-only after start-up.
#pragma once

#include <string>

namespace corvanta::canvasagent {

// The display names of the tools the skills provider adds to a run ("load_skill",
// "read_skill_resource", "run_skill_script"); they are not in the tool registry. Empty for
// any other name.
std::string skillToolDisplayName(const std::string& tool_name);

}  // namespace corvanta::canvasagent
