// The bound model service: the model lists by kind.
#pragma once

#include <memory>
#include <vector>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::model {

// Each blocks on the backend; lists are never null.
class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<std::vector<apiclient::ImageModel>> ListImageModels();
  Result<std::vector<apiclient::VideoModel>> ListVideoModels();
  Result<std::vector<apiclient::LLMModel>> ListLLMModels();
  Result<std::vector<apiclient::LLMModel>> ListScriptModels();
  Result<std::vector<apiclient::ASRModel>> ListASRModels();
  Result<std::vector<apiclient::TTSModel>> ListTTSModels();

 private:
  std::shared_ptr<apiclient::Client> client_;
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::model
