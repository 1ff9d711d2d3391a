/*
 * Forwards the two balance queries to the backend client and returns its answer or error
 * unchanged; without a client, each call fails before any request is made.
 */
#include "core/services/balance/balance.h"

namespace corvanta::services::balance {

Result<apiclient::BalanceSummary> Service::GetBalance() {
  if (!client_) return fail(Error("后端客户端未初始化"));
  return client_->GetBalance();
}

Result<apiclient::BalanceLogsResponse> Service::GetBalanceLogs(const std::string& filter, int64_t page, int64_t size) {
  if (!client_) return fail(Error("后端客户端未初始化"));
  return client_->GetBalanceLogs(filter, page, size);
}

// The test invokes these methods by index, so GetBalance must stay registered first.
shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("balance"), "Service")
      .method("GetBalance", &Service::GetBalance)
      .method("GetBalanceLogs", &Service::GetBalanceLogs)
      .build();
}

}  // namespace corvanta::services::balance
