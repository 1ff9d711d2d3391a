// The process log: every line starts with a bracketed Chinese area tag ("[配置] ...");
// structured records carry key/value attributes. Registered secrets never reach a line.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gofmt.h"

namespace corvanta::log {

enum class Level { Debug, Info, Warn, Error };

// Every function here may be called from any thread. A line is formatted, scrubbed and handed
// to the sink on the writing thread under the log's one lock, so lines never interleave, a
// slow sink holds up every writer, and a sink must not log itself.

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

// Lets at most one line per `every` through for each key, so a flood of one kind (refused
// connections, say) cannot fill the log. Any thread may call it; it returns at once.
class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration every) : every_(every) {}
  // nullopt: hold this line back. Else the number of lines held back since the last one
  // that passed.
  std::optional<uint64_t> pass(std::string_view key);

 private:
  struct Slot {
    std::chrono::steady_clock::time_point last{};
    uint64_t held = 0;
  };
  const std::chrono::steady_clock::duration every_;
  std::mutex mu_;  // guards slots_
  std::map<std::string, Slot, std::less<>> slots_;
};

// Writes `text` unless `throttle` holds it back; a line that passes after others were held
// back says how many.
void throttled(Throttle& throttle, Level level, std::string_view key, std::string_view text);

}  // namespace corvanta::log
