// The skill manager seen as a skill source of the agent framework: every installed skill,
// read again on each call by the file-system source over its own folder.
#pragma once

#include <memory>
#include <vector>

#include "agent/skills/skill.h"
#include "agent/skills/source.h"
#include "internal/skillmgr/manager.h"

namespace corvanta::skillmgr {

struct managerSource : skills::Source {
  explicit managerSource(std::shared_ptr<Manager> m) : mgr(std::move(m)) {}
  std::shared_ptr<Manager> mgr;
  Result<skills::SkillList> Skills(const Context& ctx, const skills::SourceContext& sc) override;
};

// The framework skill of one installed skill: its name is the skill id, and the folder its
// scripts run in is the folder that holds its document.
Result<std::shared_ptr<const skills::Skill>> convertSkill(const Context& ctx, const Skill& rec);

}  // namespace corvanta::skillmgr
