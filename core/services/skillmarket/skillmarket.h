// The bound SkillMarket service: the maker's skill market, passed through to the UI.
#pragma once

#include <memory>
#include <optional>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::skillmarket {

// Every call blocks on the backend; any thread.
class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<std::vector<apiclient::SkillCategory>> ListCategories();
  Result<apiclient::MarketSkillList> ListSkills(const std::optional<apiclient::MarketSkillQuery>& q);
  Result<apiclient::MarketSkillDetail> GetSkill(int64_t id);
  // Counts an installation at the market; installs nothing locally.
  Result<int64_t> InstallSkill(int64_t id);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<apiclient::Client> client);

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::skillmarket
