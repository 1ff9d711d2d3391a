/*
 * Converts between system-clock time points and their text, calendar and Unix-number forms. Output
 * goes through split, which breaks a time into calendar fields, a UTC offset and a nanosecond
 * remainder; format turns these into RFC 3339 text, while the local forms use the calendar fields
 * alone. Parsing goes the other way: it reads fields at fixed positions, checks them and subtracts
 * the offset to reach UTC.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

#include "base/gofmt.h"

namespace corvanta::timefmt {

namespace {
struct Parts {
  struct tm tm;
  long offset;  // seconds east of UTC
  int64_t nanos;
};
Parts split(SysTime t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder.
  // Borrowing a second keeps the fraction in 0 to 999999999: half a second before the epoch
  // becomes secs -1 and frac 500000000.
  if (frac < 0) frac += 1000000000, secs -= 1;
  time_t tt = static_cast<time_t>(secs);
  Parts p{};
  if (utc) {
    gmtime_r(&tt, &p.tm);
    p.offset = 0;
  } else {
    localtime_r(&tt, &p.tm);
    p.offset = p.tm.tm_gmtoff;
  }
  p.nanos = frac;
  return p;
}
std::string format(const Parts& p, bool nano) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out = buf;
  // The nonzero check also guarantees that trimming stops at a digit: 500000000 gives
  // ".500000000", then ".5".
  if (nano && p.nanos) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(p.nanos));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (p.offset == 0) {
    out += 'Z';
  } else {
    long off = p.offset;
    // The sign is taken off first so that it is written once: -12600 gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}
}  // namespace

std::string rfc3339(SysTime t, bool utc) { return format(split(t, utc), false); }
std::string rfc3339_nano(SysTime t, bool utc) { return format(split(t, utc), true); }

Result<SysTime> parse_rfc3339(std::string_view s) {
  auto bad = [&] {
    return fail(errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", std::string(s)));
  };
  int Y, M, D, h, m, sec;
  // Nineteen characters of date and time plus at least a "Z" make 20, which also keeps the fixed
  // indexes below in range.
  if (s.size() < 20) return bad();
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d", &Y, &M, &D) != 3 || str[4] != '-' || str[7] != '-') return bad();
  if (str[10] != 'T' && str[10] != 't' && str[10] != ' ') return bad();
  if (std::sscanf(str.c_str() + 11, "%2d:%2d:%2d", &h, &m, &sec) != 3 || str[13] != ':' || str[16] != ':') return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int digits = 0;
    while (i < str.size() && std::isdigit(static_cast<unsigned char>(str[i]))) {
      // Digits past the ninth are skipped, not rounded. Shorter fractions are scaled up
      // afterwards: ".25" gives 25, then seven multiplications by ten make 250000000.
      if (digits < 9) nanos = nanos * 10 + (str[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) nanos *= 10;
  }
  if (i >= str.size()) return bad();
  long offset = 0;
  if (str[i] == 'Z' || str[i] == 'z') {
    ++i;
  } else if (str[i] == '+' || str[i] == '-') {
    int oh, om;
    if (str.size() < i + 6 || str[i + 3] != ':' || std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2)
      return bad();
    offset = (oh * 3600 + om * 60) * (str[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Text left over after the zone is an error. Second 60 is let through for leap seconds, and
  // timegm carries it into the next minute.
  if (i != str.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t base = timegm(&tm);
  // The fields were read as if they were UTC, so the offset is subtracted: 14:05:09+08:00 becomes
  // 06:05:09 UTC.
  return SysTime(std::chrono::seconds(base - offset)) +
         std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos));
}

std::string local_datetime(SysTime t) {
  auto c = local_civil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

Civil local_civil(SysTime t) {
  auto p = split(t, false);
  return {p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec};
}

int64_t unix_seconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unix_millis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
SysTime from_unix(int64_t seconds) { return SysTime(std::chrono::seconds(seconds)); }
SysTime from_unix_millis(int64_t ms) { return SysTime(std::chrono::milliseconds(ms)); }

}  // namespace corvanta::timefmt
