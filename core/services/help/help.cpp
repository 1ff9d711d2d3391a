/*
 * Passes help list and article requests to the backend client and returns its answers and errors
 * unchanged.
 */
#include "core/services/help/help.h"

namespace corvanta::services::help {

Result<apiclient::HelpList> Service::ListItems(int64_t page, int64_t size) {
  // A service built without a client answers with an error here instead of dereferencing null;
  // `GetItem` does the same.
  if (!client_) return fail(Error("后端客户端未初始化"));
  return client_->ListHelpItems(page, size);
}

Result<std::optional<apiclient::HelpItemDetail>> Service::GetItem(int64_t id) {
  if (!client_) return fail(Error("后端客户端未初始化"));
  return client_->GetHelpItem(id);
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("help"), "Service")
      .method("ListItems", &Service::ListItems)
      .method("GetItem", &Service::GetItem)
      .build();
}

}  // namespace corvanta::services::help
