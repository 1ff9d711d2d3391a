/*
 * Validates image generation requests before they reach the backend client, so bad arguments cost
 * no network call, and binds the three methods for the UI.
 */
#include "core/services/image/image.h"

#include "base/utf8.h"

namespace corvanta::services::image {

Result<apiclient::ImageGenerateResult> Service::Generate(const std::optional<apiclient::ImageGenerateRequest> &req) {
  if (!req) return fail(Error("请求参数为空"));
  // Trimming serves this check alone; the prompt is sent on as it was typed.
  if (utf8::trim_space(req->prompt).empty()) return fail(Error("请输入生成内容描述"));
  if (req->model_id <= 0) return fail(Error("请选择生成模型"));
  return client_->GenerateImage(*req);
}

Result<apiclient::ImageTask> Service::GetTask(int64_t id) {
  if (id <= 0) return fail(Error("无效的任务ID"));
  return client_->GetImageTask(id);
}

Result<apiclient::ImageTaskList> Service::ListTasks(const std::optional<apiclient::TaskQuery> &q) {
  // Works on a copy because the size may be changed below and the caller's query is const. A
  // missing query ends up with size 24.
  apiclient::TaskQuery query = q.value_or(apiclient::TaskQuery{});
  if (query.Size <= 0) query.Size = 24;
  return client_->ListImageTasks(&query);
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("image"), "Service")
      .method("Generate", &Service::Generate)
      .method("GetTask", &Service::GetTask)
      .method("ListTasks", &Service::ListTasks)
      .build();
}

}  // namespace corvanta::services::image
