#include "platform/shell/notifications.h"

#include "base/log.h"
#include "platform/shell/application.h"

namespace corvanta::shell {

Result<void> NotificationService::SendNotification(const std::string& title, const std::string& body) {
  Application* app = app_;
  if (!app) {
    log::info("[通知] %s: %s", title, body);
    return {};
  }
  return app->notify(title, body);
}

BoundService bind_notifications(std::shared_ptr<NotificationService> svc) {
  return ServiceBinder<NotificationService>(std::move(svc), "corvanta/platform/shell/notifications",
                                            "NotificationService")
      .on_startup([](NotificationService& n, Application& app) { n.attach(&app); })
      .on_shutdown([](NotificationService& n) { n.attach(nullptr); })
      .build();
}

}  // namespace corvanta::shell
