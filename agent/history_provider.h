// History providers remember a conversation between turns: before a turn they supply the
// earlier messages, after it they store the request and response. The in-memory provider
// keeps the history in the session's state, under one lock per live session.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "agent/context_provider.h"

namespace agent {

class HistoryProvider {
 public:
  virtual ~HistoryProvider() = default;
  // After a model call or turn: store what is worth keeping.
  virtual Result<void> Invoked(const Context& ctx, const InvokedContext& ic) = 0;
  // Before a model call or turn: the complete list to send (history first).
  virtual Result<Messages> Invoking(const Context& ctx, const InvokingContext& ic) = 0;
};
using HistoryProviderPtr = std::shared_ptr<HistoryProvider>;

struct HistoryProviderConfig {
  std::string SourceID;  // required
  message::messagefilter::Filter ProvideOutputMessageFilter;
  message::messagefilter::Filter StoreInputRequestMessageFilter;   // none: drops "history-provider" messages
  message::messagefilter::Filter StoreInputResponseMessageFilter;  // none: all
  std::function<Result<Messages>(const Context&, const InvokingContext&)> Provide;
  std::function<Result<void>(const Context&, const InvokedContext&)> Store;
};

// An empty SourceID ends the program.
HistoryProviderPtr NewHistoryProvider(HistoryProviderConfig config);

struct InMemoryHistoryProviderConfig {
  std::string SourceID;                                      // empty: "in-memory"
  std::string StateKey;                                      // empty: SourceID, else "in-memory"
  std::function<Messages(const Session&)> StateInitializer;  // the starting history of a session
  message::messagefilter::Filter ProvideOutputMessageFilter;
  message::messagefilter::Filter StoreInputRequestMessageFilter;
  message::messagefilter::Filter StoreInputResponseMessageFilter;
};

// A blank state key ends the program.
HistoryProviderPtr NewInMemoryHistoryProvider(InMemoryHistoryProviderConfig config);

// The history stored under `key` ("in-memory" when empty); none when nothing usable is
// stored. The error "session must not be nil" for no session.
Result<Messages> InMemoryHistory(const Session& session, std::string key = "");
Result<void> SetInMemoryHistory(const Session& session, std::string key, Messages messages);

// The conversation id that says the history lives locally and is loaded per model call.
inline constexpr std::string_view kLocalHistoryConversationID = "_agent_local_chat_history";

namespace detail {
// The value kept in session state: {"messages":[...]}, or {} when there is no list.
struct inMemoryHistoryProviderState {
  std::optional<message::Messages> Messages;
};
Result<std::string> MarshalState(const inMemoryHistoryProviderState& s);
Result<void> UnmarshalState(std::string_view raw, inMemoryHistoryProviderState& s);

// A filter that removes the messages whose source type is one of `types`.
message::messagefilter::Filter notSourceTypes(std::vector<message::SourceType> types);

// Number of sessions the in-memory provider holds a lock for.
size_t LockCount(const HistoryProviderPtr& in_memory_provider);
}  // namespace detail

}  // namespace agent
