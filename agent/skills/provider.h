// The skills context provider: before each run it asks its source pipeline for skills and
// offers them to the model as a prompt listing names and descriptions, plus the tools
// "load_skill", "read_skill_resource" and "run_skill_script".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/context_provider.h"
#include "agent/skills/source.h"

namespace corvanta::skills {

struct ContextProviderOptions {
  std::string SourceID;  // empty: "skills"
  FilteringSource::Filter SkillFilter;
  SkillList Skills;
  std::vector<SourcePtr> Sources;
  bool OwnsSources = false;
  std::optional<std::string> SkillsInstructionPrompt;  // must hold "{skills}"
  bool DisableLoadSkillApproval = false;
  bool DisableReadSkillResourceApproval = false;
  bool DisableRunSkillScriptApproval = false;
  bool IncludeDetailedErrors = false;
  bool DisableCaching = false;
  std::function<std::optional<std::string>(const Context&, const SourceContext&)> CacheIsolationKeySelector{};
  std::optional<std::chrono::nanoseconds> RefreshInterval{};
  bool DisableSourceDeduplication = false;
  LogFn Logger;
};

class ContextProvider : public ::agent::ContextProvider {
 public:
  Result<void> Invoked(const Context& ctx, const ::agent::InvokedContext& ic) override;
  Result<::agent::InvokingResult> Invoking(const Context& ctx, const ::agent::InvokingContext& ic) override;
  Result<void> Close();

  struct State;

 private:
  friend std::shared_ptr<ContextProvider> NewContextProvider(ContextProviderOptions opts);
  std::shared_ptr<State> state_;
  ::agent::ContextProviderPtr inner_;
  SourcePtr source_;
  std::once_flag close_once_;
  std::optional<Error> close_err_;
};

// Bad options stop the program (programming errors, never outside input).
std::shared_ptr<ContextProvider> NewContextProvider(ContextProviderOptions opts);

// The prompt for a run's skills: names and descriptions, sorted by name, XML-escaped.
std::string buildProviderSkillsInstructionPrompt(const std::string& tmpl, const SkillList& skills);
std::string defaultSkillsPrompt();

}  // namespace corvanta::skills
