// The run logger: a run middleware that records the start of every agent run, its failure or
// cancellation, its completion with the elapsed time, and each update when sensitive data is
// on. It never changes what a run yields.
#include <chrono>

#include "agent/agent.h"
#include "base/gofmt.h"

namespace agent {

namespace slogx = agent::internal::slogx;

namespace {

// Lists the options' types, not their values, as typeid spells them on the platform; a lone null
// option gives [<nil>].
std::string OptionsText(const Options& opts) {
  std::string out = "[";
  for (size_t i = 0; i < opts.size(); ++i) {
    if (i) out += ' ';
    out += opts[i] ? typeid(*opts[i]).name() : "<nil>";
  }
  return out + "]";
}

class runLoggerMiddleware final : public Middleware {
 public:
  explicit runLoggerMiddleware(slogx::Logger l) : l_(std::move(l)) {}

  ResponseStream Run(const RunFunc& next, const Context& ctx, const Messages& messages, const Options& opts) override {
    // The stream is pulled after Run has returned, so it holds its own copies of the arguments.
    // `this` is a plain pointer: the middleware must outlive the stream.
    return [this, next, ctx, messages, opts](const Yield& yield) {
      // Taken when the stream is pulled, so time between Run and the pull is not counted; a steady
      // clock is immune to changes of the system time.
      const auto start = std::chrono::steady_clock::now();
      log(ctx, slogx::LevelDebug, "run invoked",
          {slogx::SensitiveData("messages", [messages] { return message::MarshalMessages(messages).value_or(""); }),
           slogx::SensitiveData("opts", [opts] { return OptionsText(opts); })});
      bool stopped = false;
      next(ctx, messages, opts)([&](const ResponseUpdatePtr& u, const std::optional<Error>& err) {
        if (err) {
          // Cancellation and a passed deadline are logged at debug level, so only other failures
          // show up as errors.
          if (err->is(corvanta::ErrCanceled()) || err->is(corvanta::ErrDeadlineExceeded())) {
            log(ctx, slogx::LevelDebug, "run canceled", {slogx::KV("error", err->message())});
          } else {
            log(ctx, slogx::LevelError, "run failed", {slogx::KV("error", err->message())});
          }
        } else if (l_.SensitiveData) {
          log(ctx, slogx::LevelDebug, "run received update", {slogx::SensitiveData("update", [u] {
                corvanta::json::Writer w;
                WriteUpdate(w, u);
                return w.take();
              })});
        }
        // The pair goes on unchanged, errors included, and the consumer's answer is passed back to
        // the producer.
        if (!yield(u, err)) {
          stopped = true;
          return false;
        }
        return true;
      });
      // Only a consumer's stop skips the completion record. Collect, for one, returns false on an
      // error, so its failed runs log no completion.
      if (stopped) return;
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      log(ctx, slogx::LevelDebug, "run completed", {slogx::KV("duration", corvanta::duration_string(elapsed.count()))});
    };
  }

 private:
  void log(const Context& ctx, int level, std::string_view msg, std::vector<slogx::Arg> args) const {
    // Checked first, so a disabled level costs no agent lookup.
    if (!l_.Enabled(ctx, level)) return;
    // Without an agent in the context the record is still written, just without its id and name.
    if (auto a = AgentFromContext(ctx)) {
      args.push_back(slogx::KV("agentID", a->ID()));
      if (!a->Name().empty()) args.push_back(slogx::KV("agentName", a->Name()));
    }
    l_.Log(ctx, level, msg, std::move(args));
  }

  slogx::Logger l_;
};

}  // namespace

MiddlewarePtr NewRunLogger(slogx::Logger logger) { return std::make_shared<runLoggerMiddleware>(std::move(logger)); }

}  // namespace agent
