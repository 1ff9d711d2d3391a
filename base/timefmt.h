// Go's time texts: RFC 3339 and the "2006-01-02 15:04:05" local layout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::timefmt {

using SysTime = std::chrono::system_clock::time_point;

// time.RFC3339 in local time ("2025-03-07T14:05:09+08:00", "Z" for UTC offsets of zero).
std::string rfc3339(SysTime t, bool utc = false);
// time.RFC3339Nano (fraction without trailing zeros).
std::string rfc3339_nano(SysTime t, bool utc = false);
// Parses RFC 3339 (with or without fraction).
Result<SysTime> parse_rfc3339(std::string_view s);
// "2006-01-02 15:04:05" in local time.
std::string local_datetime(SysTime t);
// Local calendar parts.
struct Civil {
  int year, month, day, hour, minute, second;
};
Civil local_civil(SysTime t);

int64_t unix_seconds(SysTime t);
int64_t unix_millis(SysTime t);
SysTime from_unix(int64_t seconds);
SysTime from_unix_millis(int64_t ms);

}  // namespace corvanta::timefmt
