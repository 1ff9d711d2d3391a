// Number reading with Go's strconv rules (ParseFloat, ParseInt), locale-independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanta::ffmpeg {

// strconv.ParseFloat(s, 64): decimal or hexadecimal, optional sign, "inf"/"nan"; the
// whole text must be a number. Out of range is a failure.
std::optional<double> parseFloatGo(std::string_view s);
// strconv.ParseInt(s, 10, 64).
std::optional<int64_t> parseIntGo(std::string_view s);

}  // namespace corvanta::ffmpeg
