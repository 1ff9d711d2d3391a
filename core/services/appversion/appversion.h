// The bound version service: the installed and the latest version, and the hand-over of an
// update to the updater program beside the executable, after which the application closes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::appversion {

class Service {
 public:
  // The executable's path; the application's quit. Tests replace them.
  using ExePath = std::function<Result<std::string>()>;
  using Quit = std::function<void()>;

  explicit Service(std::shared_ptr<apiclient::Client> client);

  // Always "2.0.0". Does not block.
  std::string GetLocalVersion() const;
  // The backend's latest-version record, errors as they come. Blocks on the request.
  Result<apiclient::ClientVersionInfo> GetLatestVersion();
  // Starts the updater with the update-files text as its one argument and closes the
  // application about 500 ms later, so this answer reaches the UI first. Any thread.
  Result<void> StartUpdate(const std::string& update_files);

  void setExePath(ExePath fn) { exe_path_ = std::move(fn); }
  void setQuit(Quit fn) { quit_ = std::move(fn); }

 private:
  std::shared_ptr<apiclient::Client> client_;
  ExePath exe_path_;
  Quit quit_;
};

// The updater's file name beside the executable.
inline constexpr const char* kUpdaterName = "update";

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::appversion
