/*
 * Answers both font queries straight from the shared font catalogue, without caching anything
 * here.
 */
#include "core/services/font/font_service.h"

namespace corvanta::services::font {

Result<std::optional<std::vector<fonts::Font>>> Service::ListFonts() const { return fonts::ListOrNil(); }

Result<std::string> Service::FontsDir() const { return fonts::Dir(); }

}  // namespace corvanta::services::font
