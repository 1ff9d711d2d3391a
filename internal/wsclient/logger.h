// Where the websocket client's structured warnings go ("WS ..." with key/value attributes).
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace corvanta::wsclient {

using Logger = std::function<void(log::Level level, std::string_view msg, const std::vector<log::Attr>& attrs)>;

// The process logger.
inline Logger ProcessLogger() {
  return [](log::Level l, std::string_view m, const std::vector<log::Attr>& a) { log::record(l, m, a); };
}

}  // namespace corvanta::wsclient
