#include "main/wiring.h"

#include <string>
#include <utility>

namespace corvanta::wiring {

Services build() {
  Services s;
  // Step 6: the shell's desktop-notification service (the backend event dispatch sends its
  // notices through it once it arrives).
  s.notifications = std::make_shared<shell::NotificationService>();
  // Step 7: the bound services, in the table's order.
  s.greet = std::make_shared<services::greet::GreetService>();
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
  // 2-25 join here in the table's order as their services arrive.
  rows.push_back(shell::bind_notifications(s.notifications));  // 26: offered to no page
  // 27, 28 (Membership, Order) follow.
  return rows;
}

Result<void> bind_all(shell::Application& app, const Services& s) {
  for (auto& svc : bound_services(s))
    if (auto r = app.bind(std::move(svc)); !r) return r;
  return {};
}

void connect(shell::Application&, Services&) {
  // The backend event dispatch, the draft service and the clip and post-production
  // services connect here as they arrive.
}

}  // namespace corvanta::wiring
