/*
 * Passes notices to the attached application, or logs them while none is attached. The binder's
 * startup hook attaches the application and its shutdown hook detaches it.
 */
#include "platform/shell/notifications.h"

#include "base/log.h"
#include "platform/shell/application.h"

namespace corvanta::shell {

Result<void> NotificationService::SendNotification(const NotificationOptions& n) {
  // Read the atomic once, so the null check and the call use the same pointer even if shutdown
  // clears it in between.
  Application* app = app_;
  if (!app) {
    log::info("[通知] 应用未就绪，通知仅记录: id=%s 标题=%q 内容=%q", n.id, n.title, n.body);
    return {};
  }
  return app->notify(n);
}

BoundService bind_notifications(std::shared_ptr<NotificationService> svc) {
  return ServiceBinder<NotificationService>(std::move(svc), "corvanta/platform/shell/notifications",
                                            "NotificationService")
      .on_startup([](NotificationService& n, Application& app) { n.attach(&app); })
      .on_shutdown([](NotificationService& n) { n.attach(nullptr); })
      .build();
}

}  // namespace corvanta::shell
