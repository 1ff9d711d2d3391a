/*
 * Registers the membership service's methods with the shell binder by name and shares ownership of
 * the service with the binding. A method added to the class is not bound until it gets a line
 * here.
 */
#include "core/services/membership/membership.h"

namespace corvanta::services::membership {

shell::BoundService bind(std::shared_ptr<MembershipService> svc) {
  return shell::ServiceBinder<MembershipService>(std::move(svc), shell::service_package("membership"),
                                                 "MembershipService")
      .method("GetInfo", &MembershipService::GetInfo)
      .method("GetPlans", &MembershipService::GetPlans)
      .method("GetDiscountModels", &MembershipService::GetDiscountModels)
      .method("CreateOrder", &MembershipService::CreateOrder)
      .method("GetUpgradePreview", &MembershipService::GetUpgradePreview)
      .build();
}

}  // namespace corvanta::services::membership
