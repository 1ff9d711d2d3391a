// The bound dashboard service: the figures of the dashboard page for a range.
#pragma once

#include <memory>
#include <string>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::dashboard {

class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  // range: "7d", "30d" or "all". Blocks on the backend; needs a valid login.
  Result<apiclient::DashboardOverview> GetOverview(const std::string& range);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::dashboard
