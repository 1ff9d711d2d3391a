// The file-system skill source: finds skill folders (a "SKILL.md" at the root or up to two
// folder levels down) on read-only folder trees and builds one skill per valid folder, with
// its resource and script files. Every later read or run checks the path again: nothing
// outside the skill folder, and no symbolic link anywhere on the path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/skills/fsskills/frontmatter.h"
#include "agent/skills/skill.h"

namespace corvanta::skills::fsskills {

// A read-only tree on disk addressed by slash-separated relative paths ("." is its root).
struct FS {
  std::string root;  // an absolute folder
  std::string abs(const std::string& rel) const { return rel == "." ? root : root + "/" + rel; }
  FS sub(const std::string& rel) const { return FS{abs(rel)}; }
};
using FSPtr = std::shared_ptr<const FS>;

struct FilterContext {
  std::string SkillName;
  std::string RelativeFilePath;
};

struct SourceOptions {
  std::optional<int> SearchDepth;
  std::function<bool(const FilterContext&)> ResourceFilter;
  std::function<bool(const FilterContext&)> ScriptFilter;
  std::optional<std::vector<std::string>> AllowedResourceExtensions;
  std::optional<std::vector<std::string>> AllowedScriptExtensions;
  ScriptRunner Runner;
  LogFn Logger;
};

class Source {
 public:
  // Bad options stop the program (they are programming errors, never outside input).
  Source(std::vector<FSPtr> filesystems, SourceOptions opts);
  Result<std::vector<std::shared_ptr<const Skill>>> Skills(const Context& ctx, const SourceContext& sc) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// A source over `filesystems` with `opts` (bad options stop the program, as the constructor).
Source NewSourceOptions(std::vector<FSPtr> filesystems, SourceOptions opts);

// The tree behind a skill of this source ("fsskills.rootFS").
Result<FSPtr> FSFromSkill(const Skill* skill);

std::string xmlEscapeAttr(std::string_view s);
std::string xmlEscapeContent(std::string_view s);

}  // namespace corvanta::skills::fsskills
