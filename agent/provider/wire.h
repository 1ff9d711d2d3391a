// Small pieces every provider uses to read a vendor's answer into framework contents.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace agent::provider {

// A numeric member (a token count of a usage record); 0 when the record or the member is
// absent, not a number or out of range; a fraction is cut.
inline int64_t count(const corvanta::json::Value* v, std::string_view key) {
  if (!v) return 0;
  const corvanta::json::Value* m = v->find(key);
  if (!m || !m->is_number()) return 0;
  if (auto i = m->as_int()) return *i;
  double d = m->as_double();
  return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
}

// A vendor's creation time in whole seconds since the Unix epoch as a time point; none when the
// clock's time points cannot hold it (about 292 years either side of 1970), so a wild number
// of the answer never overflows.
inline std::optional<std::chrono::system_clock::time_point> unixTime(int64_t seconds) {
  using Clock = std::chrono::system_clock;
  constexpr int64_t most = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  constexpr int64_t least = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count();
  if (seconds > most || seconds < least) return std::nullopt;
  return Clock::time_point(std::chrono::seconds(seconds));
}

// The extension (with its dot) of the last path segment of an address or a path, without
// query or fragment; empty when it has none.
inline std::string uriExtension(const std::string& uri) {
  std::string path = uri;
  if (size_t scheme = path.find("://"); scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot);
}

// The content with the vendor's own record of it kept as its raw representation.
template <class T>
std::shared_ptr<T> withRaw(std::shared_ptr<T> c, std::any raw) {
  c->Header().RawRepresentation = std::move(raw);
  return c;
}

}  // namespace agent::provider
