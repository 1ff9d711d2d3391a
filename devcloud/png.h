// PNG pictures made in code (no binary files in the repository).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvanta::devcloud {

// An 8-bit greyscale PNG of width × height pixels (row by row), stored without compression.
std::string encode_png_gray(int width, int height, const std::vector<uint8_t>& pixels);

// The stand-in customer-service QR picture: a QR-like pattern (finder squares, timing rows and
// fixed pseudo-random modules), 264 × 264 pixels, the same at every call.
std::string customer_service_qr_png();

}  // namespace corvanta::devcloud
