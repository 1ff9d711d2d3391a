// Skill records as every skill source hands them to the skills context provider, and the
// checks that decide whether a skill's front matter is valid. Records are shared by
// reference and read-only once a source returned them.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace agent {
class Agent;
class Session;
}  // namespace agent

namespace corvanta::skills {

using Properties = std::map<std::string, std::any>;

struct Frontmatter {
  std::string Name;
  std::string Description;
  std::string License;
  std::string Compatibility;
  std::string AllowedTools;
  std::map<std::string, json::Value> Metadata;

  // Name, then description, then compatibility; the first failure.
  Result<void> Validate() const;
};

struct Skill;

struct Resource {
  std::string Name;
  std::string Description;
  std::function<Result<json::Value>(const Context&)> Read;
  Properties AdditionalProperties;
};

struct Script {
  std::string Name;
  std::string Description;
  std::string ParametersSchema;
  std::function<Result<json::Value>(const Context&, const Skill&, const std::string& raw_args)> Run;
  Properties AdditionalProperties;
};

struct Skill : Frontmatter {
  std::function<Result<std::string>(const Context&)> GetContent;
  std::function<Result<std::shared_ptr<const Resource>>(const Context&, const std::string&)> GetResource;
  std::function<Result<std::shared_ptr<const Script>>(const Context&, const std::string&)> GetScript;
  std::vector<std::shared_ptr<const Resource>> Resources;
  std::vector<std::shared_ptr<const Script>> Scripts;
  Properties AdditionalProperties;

  // The text stored under `key`, or none when absent or not a text.
  std::optional<std::string> property_text(const std::string& key) const;
};

// (context, skill, script, raw JSON arguments) → the script's result.
using ScriptRunner =
    std::function<Result<json::Value>(const Context&, const Skill&, const Script&, const std::string& raw_args)>;

// The run a source serves: its agent and session, either possibly absent.
struct SourceContext {
  std::shared_ptr<const ::agent::Agent> Agent;
  std::shared_ptr<const ::agent::Session> Session;
};

Result<void> ValidateName(const std::string& name);
Result<void> ValidateDescription(const std::string& description);
Result<void> ValidateCompatibility(const std::string& compatibility);

}  // namespace corvanta::skills
