/*
 * Runs agent turns through two middleware chains and keeps the session, the history and the
 * context providers in step with what the model answered. New builds both chains: the run chain
 * ends in invoke, and invoke pulls the provider chain, which ends in the provider's Run. Run
 * settles session, token and context at the call through prepareRun, and invoke does the model
 * work once the stream is pulled. History is handled in one of two modes: invoke loads and stores
 * it around the whole turn, or persistServiceCallHistory does so around a single model call. The
 * session's service ID tells local history from history held by the service, so invoke updates it
 * before it stores.
 */
#include "agent/agent.h"

#include <stdexcept>

#include "agent/continuation.h"
#include "agent/internal/agentopts/agentopts.h"
#include "agent/internal/modelcall/modelcall.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/toolmiddleware/toolmiddleware.h"
#include "agent/message_injector.h"
#include "base/random.h"
#include "base/utf8.h"

namespace agent {

namespace slogx = agent::internal::slogx;

namespace {

constexpr char kAgentKey[] = "agent.agent";
constexpr int kFeatureAgentRun = 0;

bool Blank(std::string_view s) { return corvanta::utf8::trim_space(s).empty(); }

// The options without continuation-token options; the list itself when it holds none.
Options withoutContinuationToken(const Options& opts) {
  // Serves only for its dynamic type, against which the options in the list are compared; its
  // value is not read.
  OptionPtr sample = WithContinuationToken("");
  const std::type_info& kind = typeid(*sample);
  bool any = false;
  for (const auto& o : opts) any = any || (o && typeid(*o) == kind);
  if (!any) return opts;
  Options out;
  out.reserve(opts.size());
  // Null entries stay in the list, so only the token options differ between input and result.
  for (const auto& o : opts)
    if (!o || typeid(*o) != kind) out.push_back(o);
  return out;
}

}  // namespace

// Sets two characters of a random hex string and adds the dashes: 32 digits plus 4 dashes give 36
// characters.
std::string NewUUID() {
  std::string h = corvanta::random_hex(16);
  h[12] = '4';
  static constexpr char kVariant[] = "89ab";
  // Keeps the low two bits of the random digit and maps them to 8, 9, a or b, as the UUID variant
  // requires: 'd' is 13, 13 & 3 is 1, so the digit becomes '9'.
  h[16] = kVariant[std::stoi(std::string(1, h[16]), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Reads the pointer that prepareRun put into the turn's context; a context without one gives null.
AgentPtr AgentFromContext(const Context& ctx) {
  auto* a = ctx.value_as<AgentPtr>(kAgentKey);
  return a ? *a : nullptr;
}

// Reads everything it needs from `provider` before moving it into the agent at the end. The order
// of the pushes below is the order of the middlewares, the first being the outermost.
AgentPtr New(ProviderConfig provider, Config config) {
  if (!provider.Run) throw std::logic_error("Run function is required");
  // The constructor is private, so make_shared cannot reach it. The agent must be owned by a
  // shared_ptr all the same, since Run and prepareRun call shared_from_this.
  std::shared_ptr<Agent> a(new Agent());
  a->id_ = config.ID.empty() ? NewUUID() : config.ID;
  a->name_ = config.Name;
  a->description_ = config.Description;
  a->logger_ = config.Logger;
  a->perServiceCallHistoryPersistence_ = config.RequirePerServiceCallHistoryPersistence;

  // The configured options come first, then the function wrapper and the tools. prepareRun appends
  // the caller's options after these, and as the last option of a kind wins, the caller overrides
  // the defaults.
  a->runOptions_ = config.RunOptions;
  std::vector<FunctionInvocationMiddleware> fmws;
  for (auto& m : config.FunctionMiddlewares)
    if (m) fmws.push_back(m);
  // The lambda holds its own copy of the list, so it stays valid after New returns. With no
  // function middleware, no wrapper is added.
  if (!fmws.empty())
    a->runOptions_.push_back(agent::internal::toolmiddleware::Wrapper(
        [fmws](tool::FuncToolPtr t) { return WrapFunctionTool(std::move(t), fmws); }));
  for (auto& t : config.Tools)
    if (t) a->runOptions_.push_back(WithTool(t));

  std::vector<MiddlewarePtr> run_mws;
  // The logger goes in front of the configured middlewares and so encloses them: it sees the run
  // as the caller started it and the outcome after they have acted.
  if (config.Logger && !config.DisableRunLogs)
    run_mws.push_back(NewRunLogger(slogx::Logger{config.Logger, 1, "logger", config.LogSensitiveData}));
  run_mws.insert(run_mws.end(), config.Middlewares.begin(), config.Middlewares.end());

  std::vector<MiddlewarePtr> provider_mws;
  if (provider.Format || provider.Unmarshal)
    provider_mws.push_back(newStructuredOutputMiddleware(provider.Format, provider.Unmarshal));
  provider_mws.insert(provider_mws.end(), provider.Middlewares.begin(), provider.Middlewares.end());
  if (config.MessageInjector) provider_mws.push_back(config.MessageInjector);
  const Agent* raw = a.get();
  // Pushed last, so it sits closest to the model and wraps each call that the outer provider
  // middlewares pass on, not the turn as a whole.
  if (config.RequirePerServiceCallHistoryPersistence)
    provider_mws.push_back(std::make_shared<MiddlewareFunc>(
        [raw](const RunFunc& next, const Context& ctx, const Messages& m, const Options& o) {
          return raw->persistServiceCallHistory(next, ctx, m, o);
        }));

  for (auto& cp : config.ContextProviders)
    if (cp) a->contextProviders_.push_back(cp);
  if (config.HistoryProvider) {
    a->historyProvider_ = config.HistoryProvider;
    a->hasConfiguredHistory_ = true;
  } else {
    // The two flags tell a provider the application chose from this fallback. Only a chosen one
    // can conflict with service-managed history, and only the fallback is passed over for
    // throw-away sessions.
    a->historyProvider_ = NewInMemoryHistoryProvider({});
    a->hasDefaultHistoryProvider_ = true;
  }
  a->throwOnHistoryConflict_ = config.ThrowOnHistoryProviderConflict.value_or(true);
  a->warnOnHistoryConflict_ = config.WarnOnHistoryProviderConflict.value_or(true);
  a->clearOnHistoryConflict_ = config.ClearOnHistoryProviderConflict.value_or(true);

  RunFunc innermost = provider.Run;
  if (provider.ManagesToolExecution) innermost = wrapFuncTools(innermost);
  a->providerPipeline_ = compileRunChain(innermost, provider_mws);
  a->runPipeline_ = compileRunChain(
      [raw](const Context& ctx, const Messages& m, const Options& o) -> ResponseStream {
        // Context, messages and options are captured by value, since the stream may be pulled long
        // after this function has returned.
        return [raw, ctx, m, o](const Yield& yield) { raw->invoke(ctx, m, o, yield); };
      },
      run_mws);
  a->provider_ = std::move(provider);
  return a;
}

// The service ID is set before the provider's hook runs, so the hook can read it. If the hook
// fails, its error is returned in place of the session.
Result<Session> Agent::CreateSession(const Context& ctx, const Options& opts) const {
  Session s = Session::Make();
  s.SetServiceID(GetOption<std::string>(opts, WithServiceID).first);
  if (provider_.CreateSession) {
    if (auto r = provider_.CreateSession(ctx, s, opts); !r) return corvanta::fail(r.error());
  }
  return s;
}

ResponseStream Agent::RunText(const Context& ctx, std::string text, Options opts) const {
  // Blank text is refused, but other text goes on untrimmed: "  hi" reaches the model with its
  // spaces.
  if (Blank(text)) return ErrorStream(Error("message cannot be blank"));
  return Run(ctx, {message::NewText(message::RoleUser, std::move(text))}, std::move(opts));
}

ResponseStream Agent::RunMessage(const Context& ctx, MessagePtr m, Options opts) const {
  if (!m) return ErrorStream(Error("message cannot be nil"));
  return Run(ctx, {std::move(m)}, std::move(opts));
}

// Preparation happens at the call and not at the pull, including the provider's session hook for a
// temporary session. A failure there still comes back as a stream, so callers have one place to
// look for errors.
ResponseStream Agent::Run(const Context& ctx, Messages messages, Options opts) const {
  auto prepared = prepareRun(ctx, messages, std::move(opts));
  if (!prepared) return ErrorStream(prepared.error());
  ResponseStream stream = runPipeline_(prepared->ctx, messages, prepared->opts);
  // The stream keeps the agent alive until it has been pulled.
  return [self = shared_from_this(), stream = std::move(stream)](const Yield& yield) { stream(yield); };
}

// Merges the options, makes sure there is a session, checks the continuation token and puts the
// agent into the context. invoke relies on the session option and the temporary marker set here.
Result<Agent::Prepared> Agent::prepareRun(const Context& ctx, const Messages& messages, Options caller) const {
  Options opts;
  if (runOptions_.empty()) {
    opts = std::move(caller);
  } else {
    // The three extra slots are for the options that may be added below: the session, the
    // no-session marker and the sessionless-history option.
    opts.reserve(runOptions_.size() + caller.size() + 3);
    opts = runOptions_;
    opts.insert(opts.end(), caller.begin(), caller.end());
  }
  auto [session, has] = GetOption<Session>(opts, WithSession);
  // A session option holding a null session counts as none.
  if (!has || !session) {
    // Background work has to be picked up in a later turn, which a session created here and
    // dropped afterwards could not support.
    if (GetOption<bool>(opts, AllowBackgroundResponses).first)
      return corvanta::fail("a session must be provided when AllowBackgroundResponses is enabled");
    Session temp = Session::Make();
    if (provider_.CreateSession) {
      if (auto r = provider_.CreateSession(ctx, temp, opts); !r) return corvanta::fail(r.error());
    }
    opts.push_back(WithSession(temp));
    // invoke reads this marker as `temporary` and so can tell this session from one the caller
    // passed in.
    opts.push_back(detail::noSessionProvided(true));
    if (hasDefaultHistoryProvider_ && !perServiceCallHistoryPersistence_)
      opts.push_back(agent::internal::agentopts::WithSessionlessHistory());
  }
  auto [token, _] = GetOption<std::string>(opts, WithContinuationToken);
  // The token is parsed here so that a bad one fails before any middleware runs; invoke parses it
  // again for its contents. New messages are refused because a continued run takes its input
  // messages from the token.
  if (!token.empty()) {
    auto parsed = detail::parseContinuationToken(token);
    if (!parsed) return corvanta::fail(parsed.error());
    if (!messages.empty())
      return corvanta::fail(
          "messages are not allowed when continuing a background response using a continuation token");
  }
  // The shared pointer serves AgentFromContext; the raw one under the second key identifies the
  // running agent without owning it.
  Context c = corvanta::with_value(ctx, kAgentKey, AgentPtr(shared_from_this()));
  c = corvanta::with_value(c, std::string(agent::internal::modelcall::kRunningAgentKey),
                           static_cast<const void*>(this));
  return Prepared{std::move(c), std::move(opts)};
}

// Works in three phases: settle IDs and token and let the providers add to the request, pull the
// model while collecting what it yields, then update the session and tell the providers. Hooks get
// the options without a continuation token.
void Agent::invoke(const Context& ctx, const Messages& messages, const Options& given, const Yield& yield) const {
  agent::internal::telemetry::MarkUsed(kFeatureAgentRun);
  auto fail_with = [&](const Error& e) { yield(nullptr, e); };
  Options opts = given;
  Session session = GetOption<Session>(opts, WithSession).first;
  std::string option_sid = GetOption<std::string>(opts, WithServiceID).first;
  std::string session_sid = session ? session.ServiceID() : "";
  // The session's ID rules. With "conv-1" in the session, an option of "conv-2" is an error, while
  // a blank option is overridden by appending "conv-1". A blank session ID leaves the option as it
  // is.
  if (!Blank(session_sid)) {
    if (!Blank(option_sid) && option_sid != session_sid)
      return fail_with(Error("the service ID in the session differs from the service ID in the run options"));
    if (option_sid != session_sid) opts = Append(opts, {WithServiceID(session_sid)});
  }
  std::string token = GetOption<std::string>(opts, WithContinuationToken).first;
  auto parsed = detail::parseContinuationToken(token);
  if (!parsed) return fail_with(parsed.error());
  const std::string inner = parsed->InnerToken;
  // The pipeline must see the provider's own token, not the wrapping that carries messages and
  // updates; the appended option wins over the wrapped one.
  if (!token.empty() && inner != token) opts = Append(opts, {WithContinuationToken(inner)});
  const bool continuing = !inner.empty();

  const bool temporary = GetOption<bool>(opts, detail::noSessionProvided).first;
  const bool streaming = GetOption<bool>(opts, Stream).first;
  const bool background = GetOption<bool>(opts, AllowBackgroundResponses).first;
  // With per-call persistence the provider chain does the bookkeeping, so the turn-level part is
  // off unless the run continues a token or allows background responses.
  const bool turn_history = !perServiceCallHistoryPersistence_ || continuing || background;

  const Messages& input = messages;
  const Options no_token = withoutContinuationToken(opts);
  HistoryProviderPtr history = turn_history ? historyProviderForRun(session, opts, inner, temporary) : nullptr;
  const bool run_context = !continuing && !contextProviders_.empty();

  Messages current = messages;
  // History is loaded before the context providers run, so they see the earlier messages too. In
  // per-call mode persistServiceCallHistory does the loading, and loading here as well would send
  // the history twice.
  if (history && !perServiceCallHistoryPersistence_) {
    auto r = history->Invoking(ctx, InvokingContext{current, no_token});
    if (!r) return fail_with(r.error());
    current = std::move(*r);
  }
  if (run_context) {
    opts = no_token;
    // Each provider receives the messages and options as the one before it left them, so their
    // configured order matters. The first failure ends the run before the model is called.
    for (const auto& cp : contextProviders_) {
      auto r = cp->Invoking(ctx, InvokingContext{current, opts});
      if (!r) return fail_with(r.error());
      current = std::move(r->Messages);
      opts = std::move(r->Options);
    }
  }
  Messages request = (history || run_context) ? current : Messages{};

  // Collected only when a provider will be told about the result; otherwise the pointers stay null
  // and the updates are just passed on.
  ResponsePtr history_response = history ? std::make_shared<Response>() : nullptr;
  ResponsePtr context_response = (run_context && turn_history) ? std::make_shared<Response>() : nullptr;
  std::vector<ResponseUpdatePtr> continuation_updates;
  // Starts with the updates carried by the token, so that the final response, and a further token,
  // cover the run from its beginning. Copies are kept because the originals go to the consumer.
  if (streaming || continuing)
    for (const auto& u : parsed->ResponseUpdates) continuation_updates.push_back(detail::cloneResponseUpdate(u));
  std::optional<std::string> conversation_id;
  std::optional<Error> run_err;
  bool stopped = false;
  bool wrap_failed = false;

  providerPipeline_(ctx, current, opts)([&](const ResponseUpdatePtr& u, const std::optional<Error>& err) {
    if (u) {
      // Fills in blanks only, so an update that already names an agent or author keeps its own.
      if (u->AgentID.empty()) u->AgentID = id_;
      if (u->AuthorName.empty()) u->AuthorName = name_;
      if (u->ConversationID) conversation_id = u->ConversationID;
      // Copied before the token is wrapped below, so the collected update holds the provider's
      // token and wrappings do not nest.
      if (streaming || continuing) continuation_updates.push_back(detail::cloneResponseUpdate(u));
      if (history_response) history_response->Update(u);
      if (context_response) context_response->Update(u);
      if (!u->ContinuationToken.empty()) {
        // A streaming token must let a later run rebuild the whole exchange, so it carries the
        // input messages and the updates so far. Without streaming, only the provider's token is
        // wrapped, with empty lists.
        auto wrapped = streaming ? detail::wrapContinuationToken(u->ContinuationToken,
                                                                 detail::inputMessagesForContinuation(input, *parsed),
                                                                 continuation_updates)
                                 : detail::wrapContinuationToken(u->ContinuationToken, {}, {});
        if (!wrapped) {
          // The consumer has already received this error, so the flag ends the run below without a
          // second one and without telling the providers.
          wrap_failed = true;
          yield(nullptr, wrapped.error());
          return false;
        }
        u->ContinuationToken = std::move(*wrapped);
      }
    }
    if (err) run_err = err;
    if (!yield(u, err)) {
      stopped = true;
      return false;
    }
    // An error is the last thing passed on: the provider is asked to stop even when the consumer
    // would go on.
    return !err;
  });
  if (wrap_failed) return;
  // A consumer that stops early leaves no record of the turn. If it stopped on an error, the hooks
  // are still told in turn mode; in per-call mode an error has been reported by the call itself.
  if ((stopped && !run_err) || !turn_history || (perServiceCallHistoryPersistence_ && run_err)) return;

  // Must come before storing: once the service has returned a conversation ID,
  // shouldStoreHistoryProvider sees it in the session and keeps the turn out of local history.
  if (!run_err) {
    if (auto r = updateSessionConversationID(ctx, session, conversation_id); !r) return fail_with(r.error());
  }
  Messages response;
  // No history provider was looked up at the start of a continued run, so it is fetched now.
  // Request and response are rebuilt from the token's input messages and all updates, old and new.
  if (continuing) {
    history = historyProviderForSession(session, opts, temporary);
    request = parsed->InputMessages;
    response = detail::responseFromUpdates(continuation_updates)->Messages;
  } else if (history_response) {
    if (shouldStoreHistoryProvider(history, session)) history_response->Coalesce();
    response = history_response->Messages;
  }
  if (history && shouldStoreHistoryProvider(history, session)) {
    if (auto r = history->Invoked(ctx, InvokedContext{request, response, no_token, run_err}); !r) {
      // A consumer that has returned false must not be called again, so a hook failure after that
      // is dropped.
      if (!stopped) fail_with(r.error());
      return;
    }
  }
  if (!(run_context || (continuing && !contextProviders_.empty()))) return;
  Messages context_messages;
  if (continuing) {
    context_messages = detail::responseFromUpdates(continuation_updates)->Messages;
  } else if (context_response) {
    context_response->Coalesce();
    context_messages = context_response->Messages;
  }
  for (const auto& cp : contextProviders_) {
    if (auto r = cp->Invoked(ctx, InvokedContext{request, context_messages, no_token, run_err}); !r) {
      if (!stopped) fail_with(r.error());
      return;
    }
  }
}

// A continued run loads no history, since its request was made in an earlier run; invoke looks the
// provider up again when it is time to store.
HistoryProviderPtr Agent::historyProviderForRun(const Session& s, const Options& opts, const std::string& inner,
                                                bool temporary) const {
  if (!inner.empty()) return nullptr;
  return historyProviderForSession(s, opts, temporary);
}

// Returns null when local history must not be used: no session, history cleared after a conflict,
// or a service ID that shows the service keeps the conversation. The ID test is left out in
// per-call mode, because there the session may hold the local marker as its ID.
HistoryProviderPtr Agent::historyProviderForSession(const Session& s, const Options& opts, bool temporary) const {
  if (!historyProvider_ || !s || historyCleared_.load()) return nullptr;
  if (!perServiceCallHistoryPersistence_) {
    if (!Blank(GetOption<std::string>(opts, WithServiceID).first) || !Blank(s.ServiceID())) return nullptr;
  }
  // A throw-away session has nothing to remember.
  if (temporary && hasDefaultHistoryProvider_ && !perServiceCallHistoryPersistence_) return nullptr;
  return historyProvider_;
}

// Asked after the run, when the session may have gained a service ID that it lacked at loading
// time. In per-call mode that ID does not prevent storing.
bool Agent::shouldStoreHistoryProvider(const HistoryProviderPtr& p, const Session& s) const {
  if (!p) return false;
  if (perServiceCallHistoryPersistence_) return true;
  if (s && !s.ServiceID().empty()) return false;
  return !(hasDefaultHistoryProvider_ && p == historyProvider_ && !s);
}

// The conflict check runs first, so a refused ID is not written to the session. A service that
// returns no ID is fine for a session without one, but an error for a session that already has
// one.
Result<void> Agent::updateSessionConversationID(const Context& ctx, const Session& s,
                                                const std::optional<std::string>& id) const {
  if (id && !Blank(*id)) {
    if (auto r = handleHistoryProviderConflict(ctx, s, *id); !r) return r;
    s.SetServiceID(*id);
    return {};
  }
  if (s && !Blank(s.ServiceID()))
    return corvanta::fail(
        "service did not return a valid conversation ID when using a session with provider-managed history");
  return {};
}

// The three settings apply in order: warn, then fail, then clear. As failing returns first,
// clearing takes effect only when throwing is switched off.
Result<void> Agent::handleHistoryProviderConflict(const Context& ctx, const Session& s, const std::string& id) const {
  if (!hasConfiguredHistory_ || !s || id.empty()) return {};
  if (warnOnHistoryConflict_ && logger_)
    slogx::Logger{logger_, 0, "", false}.Warn(ctx, "history provider conflicts with service-managed history",
                                              {slogx::KV("service_id", id)});
  if (throwOnHistoryConflict_)
    return corvanta::fail(
        "only Session.ServiceID or HistoryProvider may be used, but not both; the service returned an ID indicating "
        "service-managed history while the agent has a HistoryProvider configured");
  // Set on the agent and not on the session, so historyProviderForSession returns null from then
  // on for every session of this agent. It is atomic because turns may run on several threads.
  if (clearOnHistoryConflict_) historyCleared_.store(true);
  return {};
}

// The history provider is told first, then the context providers in order. The first failure is
// returned at once and the rest are not told.
Result<void> Agent::notifyServiceCallProviders(const Context& ctx, const Session& session, const Messages& request,
                                               const std::optional<Error>& err, const Messages& response,
                                               const Options& opts) const {
  if (auto h = historyProviderForSession(session, opts, false)) {
    if (auto r = h->Invoked(ctx, InvokedContext{request, response, opts, err}); !r) return r;
  }
  for (const auto& cp : contextProviders_)
    if (auto r = cp->Invoked(ctx, InvokedContext{request, response, opts, err}); !r) return r;
  return {};
}

// Wraps one model call: loads history in front of it, runs it, reports it to the providers and
// then settles the session's ID. The marker stands in the session for a conversation kept locally.
ResponseStream Agent::persistServiceCallHistory(const RunFunc& next, const Context& ctx, const Messages& messages,
                                                const Options& given) const {
  return [this, next, ctx, messages, given](const Yield& yield) {
    const std::string marker(kLocalHistoryConversationID);
    Options opts = given;
    Session session = GetOption<Session>(opts, WithSession).first;
    std::string sid = GetOption<std::string>(opts, WithServiceID).first;
    // The marker means nothing to the model service, so an empty ID is appended to override it
    // before the call.
    if (sid == marker) {
      opts = Append(opts, {WithServiceID("")});
      sid.clear();
    }
    const std::string token = GetOption<std::string>(opts, WithContinuationToken).first;
    const bool background = GetOption<bool>(opts, AllowBackgroundResponses).first;
    const bool managed = !sid.empty();
    // History is not loaded when the service holds the conversation, or for background and
    // continued calls.
    const bool skipped = managed || background || !token.empty();
    bool service_conversation = managed;

    Messages call_messages = messages;
    // The loaded messages go only into this call. The providers are later told `messages`, the
    // request without them, so old history is not reported as new.
    if (!skipped) {
      if (auto h = historyProviderForSession(session, opts, false)) {
        auto r = h->Invoking(ctx, InvokingContext{messages, opts});
        if (!r) return (void)yield(nullptr, r.error());
        call_messages = std::move(*r);
      }
    }
    const bool streaming = GetOption<bool>(opts, Stream).first;
    Response response;
    std::optional<Error> err;
    bool stopped = false;
    next(ctx, call_messages, opts)([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
      if (e) {
        // The error is held back until the providers have been told, and then yielded once.
        err = e;
        return false;
      }
      response.Update(u);
      if (streaming) {
        ResponseUpdatePtr out = u;
        // An update with an ID proves that the service keeps the conversation. Otherwise the
        // marker is put on a copy, which leaves the model's own update unchanged.
        if (u && u->ConversationID && !u->ConversationID->empty()) {
          service_conversation = true;
        } else if (!skipped && u) {
          out = std::make_shared<ResponseUpdate>(*u);
          out->ConversationID = marker;
        }
        if (!yield(out, std::nullopt)) {
          stopped = true;
          return false;
        }
      }
      return true;
    });
    if (stopped) {
      // The consumer may have stopped because the turn was cancelled; the providers still
      // get to record the call, with the turn's values.
      if (!messages.empty())
        (void)notifyServiceCallProviders(corvanta::without_cancel(ctx), session, messages, std::nullopt, {}, opts);
      return;
    }
    if (err) {
      auto n = notifyServiceCallProviders(ctx, session, messages, err, {}, opts);
      // If the providers fail as well, the consumer gets both errors joined. The session's ID is
      // left as it was.
      yield(nullptr, n ? *err : Error::join({*err, n.error()}));
      return;
    }
    response.Coalesce();
    // Reported before the session changes and, without streaming, before the consumer sees any
    // update; a failure here therefore replaces the whole answer.
    if (auto n = notifyServiceCallProviders(ctx, session, messages, std::nullopt, response.Messages, opts); !n)
      return (void)yield(nullptr, n.error());
    if (token.empty() && !background) {
      // Starts true for a call made with a service ID, so a service that then returns none runs
      // into the error in updateSessionConversationID instead of silently switching to local
      // history.
      if (service_conversation || (response.ConversationID && !response.ConversationID->empty())) {
        if (auto r = updateSessionConversationID(ctx, session, response.ConversationID); !r)
          return (void)yield(nullptr, r.error());
      } else {
        response.ConversationID = marker;
        session.SetServiceID(marker);
      }
    }
    // Streaming updates have been passed on already; otherwise the finished response is split up
    // and sent now.
    if (streaming) return;
    for (const auto& u : response.ToUpdates())
      if (!yield(u, std::nullopt)) return;
  };
}

}  // namespace agent
