// The bound help service: the help articles, a page at a time, and one article whole.
#pragma once

#include <memory>
#include <optional>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::help {

// Both block on the backend; any thread.
class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<apiclient::HelpList> ListItems(int64_t page, int64_t size);
  // None (null to the UI) when the server has no such article.
  Result<std::optional<apiclient::HelpItemDetail>> GetItem(int64_t id);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::help
