#include "main/wiring.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"

namespace corvanta::wiring {

Services build() {
  Services s;
  // Step 1: the shared backend client.
  s.client = apiclient::SharedClient();
  // The clip service with its job queue (concurrency read from the configuration at every
  // submission), before the services that call it.
  s.clip = clip::Service::New(s.client);
  // Step 6: the shell's desktop-notification service (the backend event dispatch sends its
  // notices through it once it arrives).
  s.notifications = std::make_shared<shell::NotificationService>();
  // Step 7: the bound services, in the table's order.
  s.greet = std::make_shared<services::greet::GreetService>();
  s.localAsset = std::make_shared<services::localasset::Service>();
  s.asset = std::make_shared<services::asset::Service>(s.client);
  s.fileUpload = services::fileupload::NewService();
  // Re-applies the saved GPU choice, so the configuration is loaded by now. The clip service
  // is its job checker; post-production and the material service join as they arrive (until
  // then they count as idle).
  s.settings = services::settings::NewService(services::settings::JobCheckerOf(s.clip), nullptr, nullptr);
  s.font = std::make_shared<services::font::Service>();
  return s;
}

namespace {

shell::BoundService named(std::string ui_name, shell::BoundService svc) {
  svc.ui_name = std::move(ui_name);
  return svc;
}

}  // namespace

std::vector<shell::BoundService> bound_services(const Services& s) {
  std::vector<shell::BoundService> rows;
  rows.push_back(named("Greet", services::greet::bind(s.greet)));  // 1
  // 2-10 join here in the table's order as their services arrive.
  rows.push_back(named("LocalAsset", services::localasset::bind(s.localAsset)));  // 11
  // 12 (Material) follows.
  rows.push_back(named("Asset", services::asset::bind(s.asset)));                 // 13
  rows.push_back(named("FileUpload", services::fileupload::bind(s.fileUpload)));  // 14
  // 15-22 join here in the table's order as their services arrive.
  rows.push_back(named("Settings", services::settings::bind(s.settings)));  // 23
  rows.push_back(named("Font", services::font::bind(s.font)));  // 24
  // 25 (Ws) follows.
  rows.push_back(shell::bind_notifications(s.notifications));  // 26: offered to no page
  // 27, 28 (Membership, Order) follow.
  return rows;
}

Result<void> bind_all(shell::Application& app, const Services& s) {
  for (auto& svc : bound_services(s))
    if (auto r = app.bind(std::move(svc)); !r) return r;
  return {};
}

void connect(shell::Application& app, Services& s) {
  // A rejected login reaches the UI as "auth:unauthorized".
  apiclient::SetEventEmitter([&app](const std::string& name) { app.emit(name); });
  // The backend event dispatch (with the clip service as its clip runner), the draft service
  // (the clip service's draft runner) and post-production connect here as they arrive.

  // Start-up recovery of the clip service, before the window opens.
  if (s.clip) s.clip->Start();
}

void stop(Services& s) {
  if (s.clip && !s.clip->Shutdown(std::chrono::seconds(10))) log::warn("[剪辑] 退出时仍有剪辑作业未结束");
}

}  // namespace corvanta::wiring
