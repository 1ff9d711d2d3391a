/*
 * Passes each model list request to the backend client through one helper, forward, which checks
 * that there is a client before it makes the call. The client's list or error goes back unchanged,
 * and bind registers the methods by name.
 */
#include "core/services/model/model.h"

namespace corvanta::services::model {

namespace {

// T is deduced from the member pointer, so a method whose declared element type differs from the
// client's does not compile. A null client gives an error result instead of a dereference.
template <class T>
Result<T> forward(const std::shared_ptr<apiclient::Client>& c, Result<T> (apiclient::Client::*list)()) {
  if (!c) return fail(Error("后端客户端未初始化"));
  return ((*c).*list)();
}

}  // namespace

Result<std::vector<apiclient::ImageModel>> Service::ListImageModels() {
  return forward(client_, &apiclient::Client::ListImageModels);
}
Result<std::vector<apiclient::VideoModel>> Service::ListVideoModels() {
  return forward(client_, &apiclient::Client::ListVideoModels);
}
Result<std::vector<apiclient::LLMModel>> Service::ListLLMModels() {
  return forward(client_, &apiclient::Client::ListLLMModels);
}
// Shares its element type with ListLLMModels, so the compiler would not notice if the two client
// calls were swapped.
Result<std::vector<apiclient::LLMModel>> Service::ListScriptModels() {
  return forward(client_, &apiclient::Client::ListScriptModels);
}
Result<std::vector<apiclient::ASRModel>> Service::ListASRModels() {
  return forward(client_, &apiclient::Client::ListASRModels);
}
Result<std::vector<apiclient::TTSModel>> Service::ListTTSModels() {
  return forward(client_, &apiclient::Client::ListTTSModels);
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("model"), "Service")
      .method("ListImageModels", &Service::ListImageModels)
      .method("ListVideoModels", &Service::ListVideoModels)
      .method("ListLLMModels", &Service::ListLLMModels)
      .method("ListScriptModels", &Service::ListScriptModels)
      .method("ListASRModels", &Service::ListASRModels)
      .method("ListTTSModels", &Service::ListTTSModels)
      .build();
}

}  // namespace corvanta::services::model
