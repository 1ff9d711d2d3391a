// The bound speech-synthesis service: argument checks in front of the backend's
// synthesis models, synthesis request, task query and task list.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::tts {

// Each method blocks on the backend; callable from any thread.
class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<std::vector<apiclient::TTSModel>> ListModels();
  Result<apiclient::TTSSynthesizeResult> Synthesize(const std::optional<apiclient::TTSSynthesizeRequest> &req);
  Result<apiclient::TTSTask> GetTask(int64_t id);
  // A size of 0 or less asks for 24, above 100 for 100.
  Result<apiclient::TTSTaskListResult> ListTasks(int64_t cursor, int64_t size);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::tts
