// The shell's desktop-notification service: a bound service of its own (registered in the
// wiring's order, offered to no page) that other services send their notices through.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/shell/binding.h"
#include "platform/shell/frontend.h"

namespace corvanta::shell {

class NotificationService {
 public:
  // Shows a desktop notification through the application's front (a log line headless).
  // Before the application has started the notice is only logged. Any thread.
  Result<void> SendNotification(const NotificationOptions& n);
  void attach(Application* app) { app_ = app; }

 private:
  std::atomic<Application*> app_{nullptr};
};

BoundService bind_notifications(std::shared_ptr<NotificationService> svc);

}  // namespace corvanta::shell
