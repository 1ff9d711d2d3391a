// The bound membership service: the UI's door to the membership service over the shared
// backend client. Every method forwards its arguments and result unchanged.
#pragma once

#include <memory>

#include "internal/services/membership/membership.h"
#include "platform/shell/binding.h"

namespace corvanta::services::membership {

namespace m = corvanta::membership;

class MembershipService {
 public:
  explicit MembershipService(std::shared_ptr<m::Service> svc) : svc_(std::move(svc)) {}

  Result<m::Info> GetInfo() { return svc_->GetInfo(); }
  Result<std::vector<m::Plan>> GetPlans() { return svc_->GetPlans(); }
  Result<m::DiscountModelsResponse> GetDiscountModels() { return svc_->GetDiscountModels(); }
  Result<m::TierOrder> CreateOrder(const std::string& tier, int64_t pay_type) {
    return svc_->CreateOrder(tier, pay_type);
  }
  Result<m::UpgradePreview> GetUpgradePreview(int64_t price_id) { return svc_->GetUpgradePreview(price_id); }

 private:
  std::shared_ptr<m::Service> svc_;
};

shell::BoundService bind(std::shared_ptr<MembershipService> svc);

}  // namespace corvanta::services::membership
