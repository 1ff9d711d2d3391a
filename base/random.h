// Random text from the kernel's cryptographic generator: secrets, tokens, multipart
// boundaries and temporary names.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace corvanta {

// `bytes` random bytes as 2 × `bytes` lower-case hexadecimal digits. Without randomness no
// secret is safe, so a failing generator ends the process.
std::string random_hex(size_t bytes);
// The same, for callers that can report a failing generator: its error instead of the end
// of the process.
Result<std::string> read_random_hex(size_t bytes);

}  // namespace corvanta
