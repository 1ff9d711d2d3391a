// The bound font service: the UI reads the font catalogue through it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/fonts/catalog.h"
#include "platform/shell/binding.h"

namespace corvanta::services::font {

// No state and no start-up or shut-down hooks.
class Service {
 public:
  std::string ServiceName() const { return "FontService"; }
  // The sorted catalogue; null (no list) when there is no fonts folder, an empty list for
  // a folder without fonts. An unreadable folder is the error.
  Result<std::optional<std::vector<fonts::Font>>> ListFonts() const;
  // The fonts folder, or empty text.
  Result<std::string> FontsDir() const;
};

// The service's bound methods (the object may be null when only the table is wanted);
// ServiceName is the shell's, not the UI's.
shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::font
