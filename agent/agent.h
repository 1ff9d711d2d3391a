// The agent: the model-independent front of the framework. A model provider describes one
// model protocol in a ProviderConfig, the application adds its settings in a Config, and New
// joins them. A turn (RunText, RunMessage, Run) returns a lazy ResponseStream; the whole turn
// runs on the thread that pulls it. An agent is read-only after New and may run any number
// of turns at once on different threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/context_provider.h"
#include "agent/function_invocation.h"
#include "agent/history_provider.h"
#include "agent/internal/slogx/slogx.h"
#include "agent/middleware.h"
#include "agent/option.h"
#include "agent/response.h"

namespace agent {

struct ProviderConfig {
  std::string ProviderName;
  RunFunc Run;                             // one model call; required
  std::vector<MiddlewarePtr> Middlewares;  // placed in the provider pipeline
  bool ManagesToolExecution = false;       // the provider runs function tools itself
  // Structured-output hooks: a response format from a value's type, and decoding into it.
  std::function<Result<format::ResponseFormat>(const std::any&)> Format;
  std::function<Result<void>(const format::ResponseFormat&, std::string_view, std::any&)> Unmarshal;
  // Called for every new session.
  std::function<Result<void>(const Context&, const Session&, const Options&)> CreateSession;
};

struct Config {
  std::string ID;  // empty: a new random UUID
  std::string Name;
  std::string Description;
  HistoryProviderPtr HistoryProvider;  // none: the in-memory provider
  bool RequirePerServiceCallHistoryPersistence = false;
  std::optional<bool> ThrowOnHistoryProviderConflict;  // none: true
  std::optional<bool> WarnOnHistoryProviderConflict;   // none: true
  std::optional<bool> ClearOnHistoryProviderConflict;  // none: true
  std::vector<ContextProviderPtr> ContextProviders;
  internal::slogx::StructuredLoggerPtr Logger;  // none: no run logger, no conflict warning
  bool LogSensitiveData = false;
  bool DisableRunLogs = false;
  std::vector<MiddlewarePtr> Middlewares;  // placed in the run pipeline
  std::vector<FunctionInvocationMiddleware> FunctionMiddlewares;
  MiddlewarePtr MessageInjector;  // the run step of the message injector
  std::vector<tool::ToolPtr> Tools;
  Options RunOptions;  // applied before the caller's options on every turn
};

class Agent;
using AgentPtr = std::shared_ptr<const Agent>;

// Builds an agent; a missing Run ends the program with "Run function is required".
AgentPtr New(ProviderConfig provider, Config config);
// The agent whose turn `ctx` belongs to; none outside a turn.
AgentPtr AgentFromContext(const Context& ctx);

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  const std::string& ProviderName() const { return provider_.ProviderName; }

  // A new session with the WithServiceID option's id, passed through the provider's hook.
  Result<Session> CreateSession(const Context& ctx, const Options& opts = {}) const;
  // Runs one turn with a "user" message holding `text` as given.
  ResponseStream RunText(const Context& ctx, std::string text, Options opts = {}) const;
  ResponseStream RunMessage(const Context& ctx, MessagePtr message, Options opts = {}) const;
  ResponseStream Run(const Context& ctx, Messages messages, Options opts = {}) const;

  // Tells the history provider the session would use and every context provider about one
  // finished model call.
  Result<void> notifyServiceCallProviders(const Context& ctx, const Session& session, const Messages& request,
                                          const std::optional<Error>& err, const Messages& response,
                                          const Options& opts) const;

 private:
  friend AgentPtr New(ProviderConfig provider, Config config);
  struct Turn;
  struct Prepared {
    Context ctx;
    Options opts;
  };

  Agent() = default;
  Result<Prepared> prepareRun(const Context& ctx, const Messages& messages, Options opts) const;
  void invoke(const Context& ctx, const Messages& messages, const Options& opts, const Yield& yield) const;
  HistoryProviderPtr historyProviderForRun(const Session& s, const Options& opts, const std::string& inner,
                                           bool temporary) const;
  HistoryProviderPtr historyProviderForSession(const Session& s, const Options& opts, bool temporary) const;
  bool shouldStoreHistoryProvider(const HistoryProviderPtr& p, const Session& s) const;
  Result<void> updateSessionConversationID(const Context& ctx, const Session& s,
                                           const std::optional<std::string>& id) const;
  Result<void> handleHistoryProviderConflict(const Context& ctx, const Session& s, const std::string& id) const;
  ResponseStream persistServiceCallHistory(const RunFunc& next, const Context& ctx, const Messages& messages,
                                           const Options& opts) const;

  std::string id_, name_, description_;
  ProviderConfig provider_;
  RunFunc providerPipeline_;
  RunFunc runPipeline_;
  Options runOptions_;
  internal::slogx::StructuredLoggerPtr logger_;
  HistoryProviderPtr historyProvider_;
  bool perServiceCallHistoryPersistence_ = false;
  mutable std::atomic<bool> historyCleared_{false};
  bool hasConfiguredHistory_ = false;
  bool hasDefaultHistoryProvider_ = false;
  bool throwOnHistoryConflict_ = true, warnOnHistoryConflict_ = true, clearOnHistoryConflict_ = true;
  std::vector<ContextProviderPtr> contextProviders_;
};

// The run logger: records the start, failure or cancellation and completion of every run
// (and each update when sensitive data is on) through `logger`.
MiddlewarePtr NewRunLogger(internal::slogx::Logger logger);

// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

}  // namespace agent
