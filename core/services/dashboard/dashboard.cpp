/*
 * Passes the page's range on to the backend client, answering with an error when there is no
 * client, and binds that method for the shell.
 */
#include "core/services/dashboard/dashboard.h"

namespace corvanta::services::dashboard {

Result<apiclient::DashboardOverview> Service::GetOverview(const std::string& range) {
  if (!client_) return fail(Error("后端客户端未初始化"));
  return client_->GetDashboardOverview(range);
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("dashboard"), "Service")
      .method("GetOverview", &Service::GetOverview)
      .build();
}

}  // namespace corvanta::services::dashboard
