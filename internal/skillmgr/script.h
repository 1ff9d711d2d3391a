// The skill script runner: a script file of a skill runs as a child process with the
// interpreter its extension names, in the skill's folder, under a time limit, and its
// output (standard output and error together) comes back as one text.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/skills/skill.h"
#include "base/context.h"
#include "base/error.h"

namespace corvanta::skillmgr {

inline constexpr std::chrono::seconds kScriptTimeLimit{300};
// Output kept of one run; more is cut and followed by a note.
inline constexpr size_t kMaxScriptOutput = 1024 * 1024;

// The program's script runner (skills::ScriptRunner).
Result<json::Value> RunScript(const Context& ctx, const skills::Skill& skill, const skills::Script& script,
                              const std::string& raw_args);
// The same with a chosen time limit.
Result<json::Value> runScriptWithin(const Context& ctx, const skills::Skill& skill, const skills::Script& script,
                                    const std::string& raw_args, std::chrono::milliseconds limit);

Result<std::vector<std::string>> decodeScriptArgs(const std::string& raw);
std::string decodeOutput(const std::string& bytes);

struct Command {
  std::string program;
  std::vector<std::string> args;
};
Result<Command> scriptCommand(const std::string& path, const std::vector<std::string>& args);

// Whether `path` lies inside `dir` (the folder itself counts), judged on the cleaned texts.
bool withinDir(const std::string& dir, const std::string& path);

}  // namespace corvanta::skillmgr
