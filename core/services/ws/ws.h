// The bound websocket service: attaches the UI sink of the backend's event channel when the
// shell starts, and lets the UI read the channel's status, reconnect and disconnect.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/credential/credential.h"
#include "platform/shell/application.h"
#include "platform/shell/binding.h"

namespace corvanta::services::ws {

class Service {
 public:
  // The held login, read by Reconnect.
  using CredentialSource = std::function<std::optional<credential::UserCredential>()>;

  // Over the process-wide backend client's credential.
  Service();
  explicit Service(CredentialSource credential);
  ~Service();

  static std::string ServiceName() { return "WsService"; }
  // Attaches the UI sink to the process-wide manager (once for the process), emitting
  // through `app` until ServiceShutdown. Main thread, before bound calls are served.
  void ServiceStartup(shell::Application& app);
  void ServiceShutdown();

  // "disconnected", "connecting", "connected" or "reconnecting"; "disconnected" without a
  // manager. Does not block.
  std::string Status();
  // Drops the connection and dials again with the held login; nothing while logged out.
  void Reconnect();
  // Closes the connection until the next login or Reconnect.
  void Disconnect();

 private:
  CredentialSource credential_;
  // The application events go through; null before start-up and after shut-down. Shared with
  // the sink, which the process-wide manager keeps (and may call) after this service is gone.
  std::shared_ptr<std::atomic<shell::Application*>> app_ = std::make_shared<std::atomic<shell::Application*>>(nullptr);
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::ws
