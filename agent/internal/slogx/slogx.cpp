/*
 * Builds log records and passes them to a host logger or to the process log. Logger::Log first
 * asks the handler whether the level is wanted, then filters the arguments, runs their value
 * producers and hands over finished fields, so a rejected record formats nothing. The adapter at
 * the end maps numeric levels to those of the process log.
 */
#include "agent/internal/slogx/slogx.h"

#include "base/log.h"

namespace agent::internal::slogx {

Arg Attr(std::string key, std::function<std::string()> produce) {
  return Arg{std::move(key), std::move(produce), true, false};
}

Arg SensitiveData(std::string key, std::function<std::string()> produce) {
  return Arg{std::move(key), std::move(produce), true, true};
}

void Logger::Log(const Context& ctx, int level, std::string_view msg, std::vector<Arg> args) const {
  if (!Logger_ || !Logger_->Enabled(ctx, level)) return;
  if (Type == 1) args.push_back(KV("middleware", Name));
  std::vector<Field> fields;
  fields.reserve(args.size());
  for (const auto& a : args) {
    // The sensitive flag counts only on ready attributes; a plain pair made by KV passes this
    // test.
    if (a.attribute && a.sensitive && !SensitiveData) continue;
    fields.push_back(Field{a.key, a.value ? a.value() : std::string()});
  }
  Logger_->Handle(ctx, level, msg, fields);
}

namespace {

class processLogger final : public StructuredLogger {
 public:
  explicit processLogger(int min) : min_(min) {}
  bool Enabled(const Context&, int level) const override { return level >= min_; }
  void Handle(const Context&, int level, std::string_view msg, const std::vector<Field>& fields) override {
    std::vector<corvanta::log::Attr> attrs;
    attrs.reserve(fields.size());
    for (const auto& f : fields) attrs.emplace_back(f.key, f.value);
    // Levels in between round down: 5 is logged as Warn and -1 as Debug.
    auto l = level >= LevelError  ? corvanta::log::Level::Error
             : level >= LevelWarn ? corvanta::log::Level::Warn
             : level >= LevelInfo ? corvanta::log::Level::Info
                                  : corvanta::log::Level::Debug;
    corvanta::log::record(l, "[智能体] " + std::string(msg), attrs);
  }

 private:
  int min_;
};

}  // namespace

StructuredLoggerPtr ProcessLogger(int min_level) { return std::make_shared<processLogger>(min_level); }

}  // namespace agent::internal::slogx
