// Base64 with the standard alphabet and padding, as Go's encoding/base64 StdEncoding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta {

std::string base64_encode(std::string_view bytes);
// '\r' and '\n' are skipped; anything else out of place is "illegal base64 data at input
// byte N", N counted in the input as given.
Result<std::string> base64_decode(std::string_view text);

}  // namespace corvanta
