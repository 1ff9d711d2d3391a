/*
 * Serves the installed skills to the UI through one process-wide manager, created on first use.
 * Each method fetches that manager first, passes on its error if there is one, and hands out
 * copies of what it holds. The skills folder is read from the configuration on every installation
 * and reload, so both follow a changed setting.
 */
#include "core/services/skillmgr/skillmgr.h"

#include <mutex>

#include "base/gofmt.h"
#include "internal/config/config.h"
#include "internal/skillmgr/installer.h"

namespace corvanta::services::skillmgr {

namespace sm = corvanta::skillmgr;

namespace {

std::string skillsDir() {
  // Without a loaded configuration the folder is an empty string, not an error.
  auto cfg = config::Get();
  return cfg ? cfg->Storage.SkillsDir : std::string();
}

}  // namespace

Result<std::shared_ptr<sm::Manager>> Manager() {
  static std::once_flag once;
  static std::shared_ptr<sm::Manager> kept;
  // Local, not static, so only the caller that ran the initialisation sees the load error. The
  // manager is kept even then, which is what later calls receive.
  std::optional<Error> first_error;
  std::call_once(once, [&] {
    auto made = sm::Shared(skillsDir());
    kept = made.manager;
    first_error = made.error;
  });
  if (first_error) return fail(errorf("技能管理初始化失败: %w", *first_error));
  if (!kept) return fail("技能管理初始化失败: 管理器未就绪");
  return kept;
}

Result<std::vector<sm::Skill>> Service::ListSkills() {
  auto m = Manager();
  if (!m) return fail(m.error());
  std::vector<sm::Skill> out;
  // The manager lists pointers; copying gives the caller skills of its own.
  for (const auto& s : (*m)->List()) out.push_back(*s);
  return out;
}

Result<sm::Skill> Service::GetSkill(const std::string& id) {
  auto m = Manager();
  if (!m) return fail(m.error());
  auto s = (*m)->Get(id);
  if (!s) return fail(sprintf("技能不存在: %s", id));
  return *s;
}

Result<std::string> Service::GetSkillContent(const std::string& id) {
  auto m = Manager();
  if (!m) return fail(m.error());
  return (*m)->GetContent(id);
}

Result<sm::Skill> Service::InstallSkill(const std::string& id, const std::string& url) {
  auto m = Manager();
  if (!m) return fail(m.error());
  // The background context has no deadline and cannot be cancelled from here.
  auto s = (*m)->Install(Context::background(), skillsDir(), id, url);
  if (!s) return fail(s.error());
  return **s;
}

Result<void> Service::ReloadSkills() {
  auto m = Manager();
  if (!m) return fail(m.error());
  return (*m)->Reload(skillsDir());
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("skillmgr"), "Service")
      .method("ListSkills", &Service::ListSkills)
      .method("GetSkill", &Service::GetSkill)
      .method("GetSkillContent", &Service::GetSkillContent)
      .method("InstallSkill", &Service::InstallSkill)
      .method("ReloadSkills", &Service::ReloadSkills)
      // What a killed installation left (its scratch folder, the version it set aside) is
      // settled at start, not when the skills are first used; no installation runs yet.
      .on_startup([](Service&, shell::Application&) { sm::RecoverInterrupted(skillsDir()); })
      .build();
}

}  // namespace corvanta::services::skillmgr
