// Random text from the kernel's cryptographic generator: secrets, tokens, multipart
// boundaries and temporary names.
#pragma once

#include <cstddef>
#include <string>

namespace corvanta {

// `bytes` random bytes as 2 × `bytes` lower-case hexadecimal digits. Without randomness no
// secret is safe, so a failing generator ends the process.
std::string random_hex(size_t bytes);

}  // namespace corvanta
