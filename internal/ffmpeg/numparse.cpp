/*
 * Reads a whole text as a double or an int64_t and returns nullopt for anything else. Both
 * functions take off one sign themselves, because std::from_chars accepts no leading plus, and
 * then require it to consume every remaining character.
 */
#include "internal/ffmpeg/numparse.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace corvanta::ffmpeg {

std::optional<double> parseFloatGo(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here; without this, "+-5" would reach from_chars as "-5" and pass.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::chars_format fmt = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    // Go requires the binary exponent in a hexadecimal float.
    if (s.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    fmt = std::chars_format::hex;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

std::optional<int64_t> parseIntGo(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further: for "-9223372036854775808" v is INT64_MAX + 1, and 0
    // - v wraps to the bits of INT64_MIN.
    if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace corvanta::ffmpeg
