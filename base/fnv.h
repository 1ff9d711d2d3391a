/*
 * Hashes text byte by byte, as unsigned values so char's signedness can't change results.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace corvanta {

// 32-bit FNV-1a.
constexpr uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace corvanta
