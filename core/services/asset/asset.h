// The bound asset service: the cloud's counts of generated assets, and backup and removal
// of one locally cached result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"
#include "platform/shell/frontend.h"

namespace corvanta::services::asset {

class Service {
 public:
  // Asks the user for a file to save to; nullopt when cancelled.
  using SaveDialog = std::function<Result<std::optional<std::string>>(const shell::DialogOptions&)>;

  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<apiclient::AssetCounts> GetCounts();
  Result<void> ExportAssetBackup(int64_t id);
  Result<void> DeleteAsset(int64_t id);

  // The application's save dialog; set when the application starts.
  void setSaveDialog(SaveDialog dialog) { save_ = std::move(dialog); }

 private:
  std::shared_ptr<apiclient::Client> client_;
  SaveDialog save_;
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::asset
