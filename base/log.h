// The process log: every line starts with a bracketed Chinese area tag ("[配置] ...");
// structured records carry key/value attributes. Registered secrets never reach a line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gofmt.h"

namespace corvanta::log {

enum class Level { Debug, Info, Warn, Error };

// Writes one line (time, level for warnings and errors, text) to the log sink. Line breaks
// and other control characters in the text are written escaped ("\n", "\x1b").
void write(Level level, std::string_view text);

template <class... A>
void info(std::string_view fmt, const A&... args) {
  write(Level::Info, sprintf(fmt, args...));
}
template <class... A>
void warn(std::string_view fmt, const A&... args) {
  write(Level::Warn, sprintf(fmt, args...));
}
template <class... A>
void error(std::string_view fmt, const A&... args) {
  write(Level::Error, sprintf(fmt, args...));
}
template <class... A>
void debug(std::string_view fmt, const A&... args) {
  write(Level::Debug, sprintf(fmt, args...));
}

// A key/value attribute of a structured record; the value is formatted with %v.
struct Attr {
  std::string key;
  std::string value;
  template <class T>
  Attr(std::string k, const T& v) : key(std::move(k)), value(sprintf("%v", v)) {}
};

// A structured record: `msg key=value key="value with spaces"`.
void record(Level level, std::string_view msg, const std::vector<Attr>& attrs);

// Text that must never appear in a log line (tokens, secrets); replaced by "***".
void register_secret(std::string secret);
void unregister_secret(const std::string& secret);

// Where lines go (standard error by default). Tests capture lines here.
using Sink = void (*)(std::string_view line);
void set_sink(Sink sink);
void set_min_level(Level level);

}  // namespace corvanta::log
