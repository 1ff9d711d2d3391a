/*
 * Passes the skill market calls of the UI on to the backend client and returns its answers
 * unchanged. A service built without a client is allowed: each call checks for it first and fails
 * with one shared message.
 */
#include "core/services/skillmarket/skillmarket.h"

namespace corvanta::services::skillmarket {

namespace {
const char* const kNoClient = "后端客户端未初始化";
}

std::shared_ptr<Service> NewService(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<Service>(std::move(client));
}

Result<std::vector<apiclient::SkillCategory>> Service::ListCategories() {
  if (!client_) return fail(kNoClient);
  return client_->ListSkillCategories();
}

Result<apiclient::MarketSkillList> Service::ListSkills(const std::optional<apiclient::MarketSkillQuery>& q) {
  if (!client_) return fail(kNoClient);
  // The client takes a pointer, null meaning no query. It points into the caller's `q`, so it
  // holds only for the duration of this call.
  return client_->ListMarketSkills(q ? &*q : nullptr);
}

Result<apiclient::MarketSkillDetail> Service::GetSkill(int64_t id) {
  if (!client_) return fail(kNoClient);
  return client_->GetMarketSkill(id);
}

Result<int64_t> Service::InstallSkill(int64_t id) {
  if (!client_) return fail(kNoClient);
  return client_->InstallMarketSkill(id);
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("skillmarket"), "Service")
      .method("ListCategories", &Service::ListCategories)
      .method("ListSkills", &Service::ListSkills)
      .method("GetSkill", &Service::GetSkill)
      .method("InstallSkill", &Service::InstallSkill)
      .build();
}

}  // namespace corvanta::services::skillmarket
