/*
 * Keeps one websocket client in step with the login token and passes what it receives to the UI. A
 * token first refreshes the server address, if the configuration is followed, and then connects;
 * an empty one closes. Init builds the process's manager once and publishes it through an atomic
 * pointer, which Current reads without a lock.
 */
#include "internal/wsclient/manager.h"

#include <atomic>

#include "internal/config/config.h"

namespace corvanta::wsclient {

namespace {
std::atomic<Manager*> g_manager{nullptr};
}  // namespace

Manager::Manager(std::unique_ptr<Client> client, std::shared_ptr<Bus> bus, bool followConfig)
    : client_(std::move(client)), bus_(std::move(bus)), followConfig_(followConfig) {}

void Manager::applyBaseURL() {
  if (!followConfig_) return;
  auto cfg = config::Get();
  // Without a configured address the client keeps the one it has.
  if (cfg && !cfg->ServerBaseURL.empty()) client_->setBaseURL(cfg->ServerBaseURL);
}

void Manager::handleCredential(const std::string& token) {
  if (token.empty()) {
    client_->Close();
    return;
  }
  // Must come before Connect, so that the dial goes to the current address.
  applyBaseURL();
  (void)client_->Connect(token);
}

void Manager::Restore(const std::optional<credential::UserCredential>& cred) {
  // A missing or expired login is ignored and does not close a running connection, unlike an empty
  // token in handleCredential.
  if (cred && !cred->Token.empty() && !cred->Expired()) handleCredential(cred->Token);
}

bool Manager::Reconnect(const std::string& token) {
  if (token.empty()) return false;
  applyBaseURL();
  (void)client_->Reconnect(token);
  return true;
}

Status Manager::Status() { return client_->Status(); }

void Manager::Disconnect() { client_->Close(); }

json::Value EventPayload(const Event& e) {
  json::Value data;
  // Missing or unparsable data leaves the default value, so the event is still forwarded.
  if (!e.Data.empty())
    if (auto v = json::parse(e.Data.text)) data = std::move(*v);
  return json::Value::object({{"id", e.ID}, {"topic", e.Topic}, {"data", std::move(data)}, {"ts", e.TS}});
}

void Manager::AttachUIEvents(Emitter emit) {
  {
    // Held for the flag alone; `emit` runs later, outside the lock.
    std::lock_guard lk(mu_);
    if (ready_) return;
    ready_ = true;
  }
  client_->Subscribe("*", [emit](const Event& e) { emit("ws:event", EventPayload(e)); });
  client_->SetStatusHandler([emit](const wsclient::Status& s) {
    emit("ws:status", json::Value::object({{"status", s}}));
  });
  // Sent after the handler is in place, so a change in between is not lost, though it may be
  // reported twice.
  emit("ws:status", json::Value::object({{"status", client_->Status()}}));
}

Manager* Init(const std::string& baseURL,
              const std::function<void(std::function<void(const std::string&)>)>& registerFn) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto bus = std::make_shared<Bus>();
    // Lives for the whole process: its connection threads may run until the process ends.
    auto* m = new Manager(Client::NewWithOptions(baseURL, bus), bus, true);
    // Set before registration, so a handler called from within registerFn already finds Current().
    g_manager = m;
    if (registerFn) registerFn([m](const std::string& token) { m->handleCredential(token); });
  });
  return g_manager;
}

Manager* Current() { return g_manager; }

}  // namespace corvanta::wsclient
