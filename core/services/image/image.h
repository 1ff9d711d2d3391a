// The bound image generation service: argument checks in front of the backend's
// image generation, task query and task list.
#pragma once

#include <memory>
#include <optional>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::image {

// Each method blocks on the backend; callable from any thread.
class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<apiclient::ImageGenerateResult> Generate(const std::optional<apiclient::ImageGenerateRequest> &req);
  Result<apiclient::ImageTask> GetTask(int64_t id);
  // No query is an empty one; a size of 0 or less asks for 24.
  Result<apiclient::ImageTaskList> ListTasks(const std::optional<apiclient::TaskQuery> &q);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::image
