/*
 * Joins the process-wide websocket manager to the shell application and forwards the page's
 * status, reconnect and disconnect calls to it. The manager's sink captures the shared `app_` cell
 * and not the service, so it stays valid after the service is destroyed; start-up fills the cell,
 * and shut-down or the destructor empties it.
 */
#include "core/services/ws/ws.h"

#include "internal/apiclient/shared.h"
#include "internal/wsclient/manager.h"

namespace corvanta::services::ws {

Service::Service()
    : Service([]() -> std::optional<credential::UserCredential> {
        // Looked up on each call, so a login made after construction is seen.
        auto c = apiclient::SharedClient();
        return c ? c->Credential() : std::nullopt;
      }) {}

Service::Service(CredentialSource credential) : credential_(std::move(credential)) {}

Service::~Service() { ServiceShutdown(); }

void Service::ServiceStartup(shell::Application& app) {
  *app_ = &app;
  wsclient::Manager* m = wsclient::Current();
  if (!m) return;
  // Events after shut-down (or before start-up) are dropped.
  m->AttachUIEvents([app = app_](const std::string& name, const json::Value& payload) {
    // Loaded once into a local, so a shut-down between the test and the call cannot make this
    // pointer null.
    if (shell::Application* a = *app) a->emit(name, payload);
  });
}

void Service::ServiceShutdown() { *app_ = nullptr; }

std::string Service::Status() {
  wsclient::Manager* m = wsclient::Current();
  return m ? m->Status() : wsclient::StatusDisconnected;
}

void Service::Reconnect() {
  wsclient::Manager* m = wsclient::Current();
  if (!m || !credential_) return;
  auto cred = credential_();
  if (cred && !cred->Token.empty()) m->Reconnect(cred->Token);
}

void Service::Disconnect() {
  if (wsclient::Manager* m = wsclient::Current()) m->Disconnect();
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("ws"), "Service")
      .method("Status", &Service::Status)
      .method("Reconnect", &Service::Reconnect)
      .method("Disconnect", &Service::Disconnect)
      .on_startup([](Service& s, shell::Application& app) { s.ServiceStartup(app); })
      .on_shutdown([](Service& s) { s.ServiceShutdown(); })
      .build();
}

}  // namespace corvanta::services::ws
