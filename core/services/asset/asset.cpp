/*
 * Answers the UI's asset calls from two sources: the counts come from the backend client, while
 * backup and deletion go to the shared local asset manager and need no client. The save dialog
 * arrives through the start-up hook in bind, so an export before that returns an error.
 */
#include "core/services/asset/asset.h"

#include "base/gofmt.h"
#include "internal/localasset/manager.h"
#include "platform/shell/application.h"

namespace corvanta::services::asset {

Result<apiclient::AssetCounts> Service::GetCounts() {
  if (!client_) return fail(Error("后端客户端未初始化"));
  return client_->GetAssetCounts();
}

Result<void> Service::ExportAssetBackup(int64_t id) {
  auto mgr = localasset::Shared();
  if (!mgr) return fail(mgr.error());
  if (!save_) return fail(Error("应用未初始化"));
  shell::DialogOptions opts;
  // Only a suggestion for the dialog: id 42 offers asset_42_backup.zip, and the path the user
  // picks is the one written.
  opts.default_path = sprintf("asset_%d_backup.zip", id);
  opts.filters = {{"ZIP 压缩包", "*.zip"}};
  auto chosen = save_(opts);
  // A failed or cancelled dialog writes nothing.
  if (!chosen || !*chosen || (*chosen)->empty()) return {};
  return (*mgr)->ExportAssetBackup(id, **chosen);
}

Result<void> Service::DeleteAsset(int64_t id) {
  auto mgr = localasset::Shared();
  if (!mgr) return fail(mgr.error());
  return (*mgr)->DeleteByID(id);
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("asset"), "Service")
      .method("GetCounts", &Service::GetCounts)
      .method("ExportAssetBackup", &Service::ExportAssetBackup)
      .method("DeleteAsset", &Service::DeleteAsset)
      .on_startup([](Service& s, shell::Application& app) {
        // The lambda keeps a reference to the application, which must therefore outlive any export
        // made through this service.
        s.setSaveDialog([&app](const shell::DialogOptions& o) { return app.save_file(o); });
      })
      .build();
}

}  // namespace corvanta::services::asset
