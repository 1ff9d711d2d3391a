// Handing an address or a file to the desktop: xdg-open, run from an argument list.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvanta::os {

// Opens an http:// or https:// address in the user's browser, or a mailto: address in the
// mail program. Other schemes are refused:
// xdg-open would hand file: or custom-scheme addresses to whatever program claims them.
Result<void> open_url(std::string_view url);

// Opens a file or folder with the program the desktop associates with it.
Result<void> open_path(std::string_view path);

}  // namespace corvanta::os
