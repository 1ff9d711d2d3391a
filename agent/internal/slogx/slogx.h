// Framework logging: a small wrapper around a structured logger that tags every record with
// the component that wrote it and leaves out attributes marked sensitive unless its owner
// asked for sensitive data. Values are formatted only when a record is written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/gofmt.h"

namespace agent::internal::slogx {

using corvanta::Context;

// The structured logger's standard levels.
enum Level : int { LevelDebug = -4, LevelInfo = 0, LevelWarn = 4, LevelError = 8 };

// One argument of a record: a plain key and value, or a ready attribute (possibly one whose
// value is sensitive). The value is produced only when a handler keeps the record.
struct Arg {
  std::string key;
  std::function<std::string()> value;
  bool attribute = false;
  bool sensitive = false;
};

// A plain key and value, formatted with %v.
template <class T>
Arg KV(std::string key, T value) {
  return Arg{std::move(key), [v = std::move(value)] { return corvanta::sprintf("%v", v); }, false, false};
}
// A ready attribute whose value `produce` gives.
Arg Attr(std::string key, std::function<std::string()> produce);
// An attribute holding a value that may carry user content.
Arg SensitiveData(std::string key, std::function<std::string()> produce);

struct Field {
  std::string key;
  std::string value;
};

// The host's structured logger: it decides what is written and where. Safe from any thread.
class StructuredLogger {
 public:
  virtual ~StructuredLogger() = default;
  virtual bool Enabled(const Context& ctx, int level) const = 0;
  virtual void Handle(const Context& ctx, int level, std::string_view msg, const std::vector<Field>& fields) = 0;
};
using StructuredLoggerPtr = std::shared_ptr<StructuredLogger>;

// A structured logger over the process log (base/log.h), writing records at `min_level` and
// above.
StructuredLoggerPtr ProcessLogger(int min_level = LevelInfo);

struct Logger {
  StructuredLoggerPtr Logger_;  // none: every call is a no-op
  int Type = 0;                 // 1: a middleware, tagged "middleware" = Name
  std::string Name;
  bool SensitiveData = false;

  void Log(const Context& ctx, int level, std::string_view msg, std::vector<Arg> args = {}) const;
  void Debug(const Context& ctx, std::string_view msg, std::vector<Arg> args = {}) const {
    Log(ctx, LevelDebug, msg, std::move(args));
  }
  void Info(const Context& ctx, std::string_view msg, std::vector<Arg> args = {}) const {
    Log(ctx, LevelInfo, msg, std::move(args));
  }
  void Warn(const Context& ctx, std::string_view msg, std::vector<Arg> args = {}) const {
    Log(ctx, LevelWarn, msg, std::move(args));
  }
  void Error(const Context& ctx, std::string_view msg, std::vector<Arg> args = {}) const {
    Log(ctx, LevelError, msg, std::move(args));
  }
  bool Enabled(const Context& ctx, int level) const { return Logger_ && Logger_->Enabled(ctx, level); }
};

}  // namespace agent::internal::slogx
