// Structured output: the answer's last message is decoded into the caller's target after
// every update has been passed on unchanged.
#include "agent/message_injector.h"
#include "agent/option.h"

namespace agent {

namespace {

// An empty value on either side means unknown, not changed: with m1 stored, an update without an
// ID stays in the same message, while m2 starts a new one.
bool notEmptyNorEqual(const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && a != b; }

struct structuredOutputMessageKey {
  std::string responseID, messageID, authorName;
  message::Role role;

  bool isDifferent(const ResponseUpdate& u) const {
    return notEmptyNorEqual(u.ResponseID, responseID) || notEmptyNorEqual(u.MessageID, messageID) ||
           notEmptyNorEqual(u.AuthorName, authorName) || notEmptyNorEqual(u.Role, role);
  }
  // Takes over only the fields that are present, so an ID sent once stays in force for later
  // updates that leave it out.
  void update(const ResponseUpdate& u) {
    if (!u.ResponseID.empty()) responseID = u.ResponseID;
    if (!u.MessageID.empty()) messageID = u.MessageID;
    if (!u.AuthorName.empty()) authorName = u.AuthorName;
    if (!u.Role.empty()) role = u.Role;
  }
};

class structuredOutputMiddleware final : public Middleware {
 public:
  using FormatFn = std::function<Result<format::ResponseFormat>(const std::any&)>;
  using UnmarshalFn = std::function<Result<void>(const format::ResponseFormat&, std::string_view, std::any&)>;
  structuredOutputMiddleware(FormatFn f, UnmarshalFn u) : format_(std::move(f)), unmarshal_(std::move(u)) {}

  ResponseStream Run(const RunFunc& next, const Context& ctx, const Messages& messages, const Options& opts) override {
    // The stream holds its own copies of the callbacks and arguments, so it can be run after this
    // call has returned; buffer and key are made anew for each run.
    return [format = format_, unmarshal = unmarshal_, next, ctx, messages, opts](const Yield& yield) {
      auto [target, has] = GetOption<std::any>(opts, WithStructuredOutput);
      if (!has) {
        next(ctx, messages, opts)(yield);
        return;
      }
      if (!format || !unmarshal) {
        yield(nullptr, Error("structured output not supported"));
        return;
      }
      // The format is settled before next is called, so a target that has none ends the run early.
      auto rf = format(target);
      if (!rf) {
        yield(nullptr, rf.error());
        return;
      }
      Options withFormat = Append(opts, {WithResponseFormat(*rf)});
      std::string buf;
      structuredOutputMessageKey key;
      bool started = false, stopped = false;
      next(ctx, messages, withFormat)([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
        if (e) {
          yield(nullptr, e);
          stopped = true;
          return false;
        }
        if (!u) return true;
        // Only the last message survives in the buffer: updates "Hi" from m1, then "{" and "}"
        // from m2, leave "{}".
        if (!started || u->resetStructuredOutput || key.isDifferent(*u)) {
          buf.clear();
          key = {};
          started = true;
        }
        buf += u->String();
        key.update(*u);
        if (!yield(u, std::nullopt)) {
          stopped = true;
          return false;
        }
        return true;
      });
      // After an error or a stop by the consumer, yield must not be called again, and the buffer
      // may hold half a message.
      if (stopped) return;
      // Success adds no item to the stream; only a failed decoding yields once more, after the
      // last update.
      if (auto r = unmarshal(*rf, buf, target); !r) yield(nullptr, r.error());
    };
  }

 private:
  FormatFn format_;
  UnmarshalFn unmarshal_;
};

}  // namespace

MiddlewarePtr newStructuredOutputMiddleware(
    std::function<Result<format::ResponseFormat>(const std::any&)> format,
    std::function<Result<void>(const format::ResponseFormat&, std::string_view, std::any&)> unmarshal) {
  return std::make_shared<structuredOutputMiddleware>(std::move(format), std::move(unmarshal));
}

}  // namespace agent
