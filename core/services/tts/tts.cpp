/*
 * Checks speech requests before they reach the backend client, so an invalid one gets its message
 * without a network call. The checks stop at the first failure. What passes is forwarded as given,
 * except for the page size of a task list, which is brought into the range 1 to 100.
 */
#include "core/services/tts/tts.h"

#include "base/utf8.h"

namespace corvanta::services::tts {

Result<std::vector<apiclient::TTSModel>> Service::ListModels() { return client_->ListTTSModels(); }

Result<apiclient::TTSSynthesizeResult> Service::Synthesize(const std::optional<apiclient::TTSSynthesizeRequest> &req) {
  if (!req) return fail(Error("请求参数为空"));
  // Trimming serves the check only; the text is sent with its spaces.
  if (utf8::trim_space(req->text).empty()) return fail(Error("请输入待合成的文本"));
  if (req->voice_id <= 0) return fail(Error("请选择音色"));
  return client_->SynthesizeText(*req);
}

Result<apiclient::TTSTask> Service::GetTask(int64_t id) {
  if (id <= 0) return fail(Error("无效的任务ID"));
  return client_->GetTTSTask(id);
}

Result<apiclient::TTSTaskListResult> Service::ListTasks(int64_t cursor, int64_t size) {
  if (size <= 0) size = 24;
  if (size > 100) size = 100;
  return client_->ListTTSTasks(cursor, size);
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("tts"), "Service")
      .method("ListModels", &Service::ListModels)
      .method("Synthesize", &Service::Synthesize)
      .method("GetTask", &Service::GetTask)
      .method("ListTasks", &Service::ListTasks)
      .build();
}

}  // namespace corvanta::services::tts
