// Message injection: messages put into a session's pending list while a turn runs are sent
// with that session's next model call, and when a model call ends without asking for a tool
// the injector makes further calls as long as messages are pending. The pending list lives
// in the session, so one injector serves any number of sessions.
#pragma once

#include <memory>
#include <mutex>

#include "agent/middleware.h"
#include "agent/session.h"

namespace agent {

// The session-state record of pending messages.
struct pendingInjectedMessagesState {
  Messages Messages_;
};
Result<std::string> MarshalState(const pendingInjectedMessagesState& s);
Result<void> UnmarshalState(std::string_view raw, pendingInjectedMessagesState& s);

inline constexpr char kPendingInjectedMessagesKey[] = "agent.pendingInjectedMessages";

// Every method may be called from any thread and returns at once; Inject is meant for other
// threads while the session's turn runs. The stream that run returns (the step of RunStep)
// runs on the thread that reads it and blocks on the model calls, never under the lock. The
// lock makes each addition and each read-and-clear of a pending list whole among this
// injector's own calls.
class MessageInjector : public std::enable_shared_from_this<MessageInjector> {
 public:
  static std::shared_ptr<MessageInjector> Make() { return std::shared_ptr<MessageInjector>(new MessageInjector()); }

  // Appends `messages`, in order, to the session's pending list.
  Result<void> Inject(const Session& session, const Messages& messages);
  // The injector's pipeline step, for Config.MessageInjector.
  MiddlewarePtr RunStep();

  // Takes the pending list, leaving an empty one.
  Result<Messages> drain(const Session& session);
  // `messages` followed by whatever was pending.
  Result<Messages> drainInto(const Session& session, const Messages& messages);
  ResponseStream run(const RunFunc& next, const Context& ctx, const Messages& messages, const Options& opts);

 private:
  MessageInjector() = default;
  std::mutex mu_;  // serialises every read-and-clear and every addition of a pending list
};

// Whether some content is a function call to act on.
bool containsActionableFunctionCall(const message::Contents& contents);

// The structured-output step: decodes a turn's answer into the caller's target when the
// run asks for structured output, using the provider's two hooks.
MiddlewarePtr newStructuredOutputMiddleware(
    std::function<Result<format::ResponseFormat>(const std::any&)> format,
    std::function<Result<void>(const format::ResponseFormat&, std::string_view, std::any&)> unmarshal);

}  // namespace agent
