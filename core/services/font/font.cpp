/*
 * Forwards the UI's font queries to the shared font catalogue and registers both under the "font"
 * package, keeping no state and passing errors through unchanged.
 */
#include "core/services/font/font.h"

namespace corvanta::services::font {

Result<std::optional<std::vector<fonts::Font>>> Service::ListFonts() const { return fonts::ListOrNil(); }

Result<std::string> Service::FontsDir() const { return fonts::Dir(); }

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("font"), "Service")
      .method("ListFonts", &Service::ListFonts)
      .method("FontsDir", &Service::FontsDir)
      .build();
}

}  // namespace corvanta::services::font
