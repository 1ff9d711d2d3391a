// The bound balance service: the credit balance with its buckets, and the ledger of changes.
#pragma once

#include <memory>
#include <string>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::balance {

// Both block on the backend and need a valid login; any thread.
class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  // "buckets" is never null.
  Result<apiclient::BalanceSummary> GetBalance();
  // filter: "all", "consume" or "increase"; "list" is never null.
  Result<apiclient::BalanceLogsResponse> GetBalanceLogs(const std::string& filter, int64_t page, int64_t size);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::balance
