// The bound SkillMgr service: the installed skills of the configured skills folder, through
// the process-wide skill manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/skillmgr/manager.h"
#include "platform/shell/binding.h"

namespace corvanta::services::skillmgr {

// The process-wide manager. The first call loads the configured skills folder; when that
// load failed, that first call gets "技能管理初始化失败: …" and later calls get the (then
// empty) manager, so a reload or an installation can still mend the folder.
Result<std::shared_ptr<corvanta::skillmgr::Manager>> Manager();

// Any thread; an installation blocks its caller for the whole download.
class Service {
 public:
  Result<std::vector<corvanta::skillmgr::Skill>> ListSkills();
  Result<corvanta::skillmgr::Skill> GetSkill(const std::string& id);
  Result<std::string> GetSkillContent(const std::string& id);
  Result<corvanta::skillmgr::Skill> InstallSkill(const std::string& id, const std::string& url);
  Result<void> ReloadSkills();
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::skillmgr
