// The loop itself: model call, held updates, tool calls, next request; and the option
// adjustments between iterations.
#include <typeinfo>

#include "agent/agent.h"
#include "agent/harness/toolautocall/autocall.h"
#include "agent/internal/toolmiddleware/toolmiddleware.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace agent::harness::toolautocall {

namespace slogx = agent::internal::slogx;
namespace toolmw = agent::internal::toolmiddleware;
using corvanta::errorf;

namespace {

// Compares the concrete types only, so the value inside the sample does not matter.
bool sameKind(const OptionPtr& o, const OptionPtr& sample) { return o && typeid(*o) == typeid(*sample); }

bool isToolModeOption(const OptionPtr& o) {
  static const OptionPtr sample = WithToolMode({});
  return sameKind(o, sample);
}

// Collects the callable tools by name and reports whether a candidate needs approval. The map
// stays null when no tool has a schema.
std::pair<ToolsMap, bool> createToolsMap(const Options& opts, const std::vector<tool::ToolPtr>& additional) {
  std::vector<tool::ToolPtr> candidates;
  AllOptions<tool::ToolPtr>(opts, WithTool, [&](const tool::ToolPtr& t) {
    candidates.push_back(t);
    return true;
  });
  // Additional tools go last. As emplace keeps the first entry, a tool from the options wins over
  // an additional one with the same name.
  candidates.insert(candidates.end(), additional.begin(), additional.end());
  std::vector<toolmw::WrapperFn> wrappers;
  AllOptions<toolmw::WrapperFn>(opts, toolmw::Wrapper, [&](const toolmw::WrapperFn& w) {
    wrappers.push_back(w);
    return true;
  });
  std::shared_ptr<std::map<std::string, tool::ToolPtr>> map;
  bool anyApproval = false;
  for (auto t : candidates) {
    if (!t) continue;
    if (auto fn = std::dynamic_pointer_cast<tool::FuncTool>(t)) {
      // Each wrapper receives the result of the one before it. The approval check and the map
      // below then see the wrapped tool, not the original.
      for (const auto& w : wrappers)
        if (w) fn = w(fn);
      t = fn;
    }
    if (!anyApproval)
      if (auto* a = dynamic_cast<tool::ApprovalRequiredTool*>(t.get()); a && a->ApprovalRequired()) anyApproval = true;
    if (dynamic_cast<tool::SchemaTool*>(t.get())) {
      if (!map) map = std::make_shared<std::map<std::string, tool::ToolPtr>>();
      map->emplace(t->Name(), t);
    }
  }
  return {map, anyApproval};
}

// A call whose result already arrived in the same answer must not run again. With calls "a" and
// "b" and a result for "a", "a" is marked informational and only "b" is returned. This needs the
// whole answer, since a result may come in a later update than its call.
Calls markServerHandledFunctionCalls(const std::vector<ResponseUpdatePtr>& updates, const Calls& calls) {
  if (calls.empty()) return calls;
  std::unordered_set<std::string> handled;
  for (const auto& u : updates)
    for (const auto& c : u->Contents)
      if (auto* r = dynamic_cast<FunctionResultContent*>(c.get())) handled.insert(r->CallID);
  if (handled.empty()) return calls;
  Calls out;
  for (const auto& c : calls) {
    if (handled.count(c->CallID))
      c->InformationalOnly = true;
    else
      out.push_back(c);
  }
  return out;
}

// An answer without a conversation id counts as an empty one. If the options named "c1" and the
// answer has none, an empty id is appended, which relies on later options taking precedence.
Options updateConversationIDForNextIteration(const Options& opts, const std::optional<std::string>& conv) {
  std::string wanted = conv.value_or("");
  if (GetOption<std::string>(opts, WithServiceID).first == wanted) return opts;
  return Append(opts, {WithServiceID(wanted)});
}

// Removes the function tools so that the final model call is not offered more of them. Tools
// without a schema are kept and moved to the end; with no function tool present the options come
// back unchanged.
Options prepareOptionsForLastIteration(const Options& opts) {
  if (opts.empty()) return opts;
  static const OptionPtr toolSample = WithTool(nullptr);
  bool anyFunction = false;
  std::vector<tool::ToolPtr> retained;
  for (const auto& o : opts) {
    if (!sameKind(o, toolSample)) continue;
    // Wraps the single option in a list of its own to read just that option's tool.
    auto [t, ok] = GetOption<tool::ToolPtr>(Options{o}, WithTool);
    if (dynamic_cast<tool::SchemaTool*>(t.get()))
      anyFunction = true;
    else
      retained.push_back(t);
  }
  if (!anyFunction) return opts;
  Options out;
  for (const auto& o : opts) {
    if (sameKind(o, toolSample)) continue;
    // A tool mode makes no sense once no tool is left, so it is dropped only in that case.
    if (retained.empty() && isToolModeOption(o)) continue;
    out.push_back(o);
  }
  for (const auto& t : retained) out.push_back(WithTool(t));
  return out;
}

// Runs `fn` when the scope ends.
template <class F>
struct atEnd {
  F fn;
  // Runs on early returns and during unwinding too. Destructors are noexcept by default, so `fn`
  // must not throw.
  ~atEnd() { fn(); }
};
template <class F>
atEnd(F) -> atEnd<F>;

}  // namespace

// Adjusts options that were meant for one request only. It is applied once tool results exist,
// both after approved calls and between iterations.
Options updateOptionsForNextIteration(const Options& opts) {
  Options out = opts;
  bool changed = false;
  auto [mode, hasMode] = GetOption<tool::ToolMode>(opts, WithToolMode);
  if (hasMode && mode.Mode() == tool::ToolModeRequired) {
    // A mode that requires a tool call would force the model to call tools again after each
    // result, so it could not give a final answer. Every tool mode option is removed, so that no
    // earlier one takes effect instead.
    std::erase_if(out, isToolModeOption);
    changed = true;
  }
  static const OptionPtr tokenSample = WithContinuationToken("");
  bool hasToken = false;
  for (const auto& o : opts) hasToken = hasToken || sameKind(o, tokenSample);
  // The token belonged to the earlier request. Appending an empty one relies on later options
  // taking precedence.
  if (hasToken) {
    out.push_back(WithContinuationToken(""));
    changed = true;
  }
  return changed ? out : opts;
}

// The update shares its content objects with the message. One id serves as both message and
// response id, and the conversation id is left for the caller to set.
ResponseUpdatePtr convertToolResultMsgToUpdate(const MessagePtr& m, const std::string& id) {
  auto u = std::make_shared<ResponseUpdate>();
  u->AdditionalProperties = m->AdditionalProperties;
  u->AuthorName = m->AuthorName;
  u->Contents = m->Contents;
  u->CreatedAt = m->CreatedAt;
  u->RawRepresentation = m->RawRepresentation;
  u->Role = m->Role;
  u->MessageID = id;
  u->ResponseID = id;
  return u;
}

autocall::autocall(Config cfg) {
  logger = slogx::Logger{cfg.Logger, 1, "autocall", cfg.LogSensitiveData};
  tracer = cfg.Tracer;
  additionalTools = cfg.AdditionalTools;
  includeDetailedErrors = cfg.IncludeDetailedErrors;
  terminateOnUnknownCalls = cfg.TerminateOnUnknownCalls;
  allowConcurrentInvocations = cfg.AllowConcurrentInvocations;
  // Only an unset limit gets the default; an explicit 0 is kept and has its own meaning. Negative
  // values are stored too and reported as an error by run.
  maximumConsecutiveErrorsPerRequest = cfg.MaximumConsecutiveErrorsPerRequest.value_or(3);
  maximumIterationsPerRequest = cfg.MaximumIterationsPerRequest.value_or(40);
  newID = cfg.NewID ? cfg.NewID : std::function<std::string()>(NewUUID);
  disableApprovalResponseBinding = cfg.DisableApprovalResponseBinding;
  disableApprovalNotRequiredBypassing = cfg.DisableApprovalNotRequiredFunctionBypassing;
}

MiddlewarePtr New(Config config) { return std::make_shared<autocall>(std::move(config)); }

// Does no work by itself: both forms return a function that starts the loop when it is pulled. The
// collected form gathers the updates into one response and replays it at the end.
ResponseStream autocall::Run(const RunFunc& next, const Context& ctx, const Messages& messages, const Options& opts) {
  // Gives null instead of throwing if the object is not owned by a shared_ptr.
  auto [stream, hasStream] = GetOption<bool>(opts, Stream);
  // The stream keeps the loop alive until it has been pulled.
  auto self = weak_from_this().lock();
  // With 0 iterations run only forwards to the model call, so there is nothing to collect,
  // whatever the caller asked for.
  if ((hasStream && stream) || maximumIterationsPerRequest == 0) {
    return
        [this, self, next, ctx, messages, opts](const Yield& yield) { run(ctx, next, messages, opts, nullptr, yield); };
  }
  return [this, self, next, ctx, messages, opts](const Yield& yield) {
    Response resp;
    std::optional<Error> held;
    std::optional<std::string> conv;
    run(ctx, next, messages, opts, &conv, [&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
      if (e) {
        // An error is held back and stops the run. What was collected before it is still replayed,
        // and the error follows last.
        held = e;
        return false;
      }
      resp.Update(u);
      return true;
    });
    resp.Coalesce();
    // Set after coalescing and only on success, so the response ends with the id the loop
    // reported.
    if (!held) resp.ConversationID = conv;
    for (const auto& u : resp.ToUpdates())
      if (!yield(u, std::nullopt)) return;
    if (held) yield(nullptr, held);
  };
}

// Decides before the batch starts, so one call that cannot be handled keeps the whole batch from
// running. Unknown names are let through unless terminateOnUnknownCalls is set; they are then
// answered as not found and the model can react.
bool shouldTerminateLoopBasedOnHandleableFunctions(const autocall& ac, const Context& ctx, const Calls& calls,
                                                   const ToolsMap& tools) {
  // This also protects processFunctionCalls, which throws on an empty list.
  if (calls.empty()) return true;
  if (!tools || tools->empty()) {
    if (!ac.terminateOnUnknownCalls) return false;
    for (const auto& c : calls) ac.logger.Warn(ctx, "function not found", {slogx::KV("funcName", c->Name)});
    return true;
  }
  for (const auto& c : calls) {
    auto it = tools->find(c->Name);
    if (it != tools->end()) {
      // The tool is known but must be run by someone else, so the loop ends and leaves the calls
      // to the caller.
      if (!dynamic_cast<tool::FuncTool*>(it->second.get())) {
        ac.logger.Debug(ctx, "function is not invocable; terminating loop", {slogx::KV("funcName", c->Name)});
        return true;
      }
    } else if (ac.terminateOnUnknownCalls) {
      ac.logger.Warn(ctx, "function not found", {slogx::KV("funcName", c->Name)});
      return true;
    }
  }
  return false;
}

// Applies stored and newly approved calls first, then alternates model calls and tool batches
// until an answer has nothing left to run. Errors go out through `yield`, after which the method
// returns; a false result from `yield` ends it quietly.
void autocall::run(const Context& ctx, const RunFunc& next, const Messages& messages, const Options& opts,
                   std::optional<std::string>* convPlace, const Yield& yield) const {
  // The constructor accepts any limit, so bad values are reported here as a stream error.
  if (maximumConsecutiveErrorsPerRequest < 0) {
    yield(nullptr, errorf("toolautocall: MaximumConsecutiveErrorsPerRequest must be 0 or greater, got %d",
                          maximumConsecutiveErrorsPerRequest));
    return;
  }
  if (maximumIterationsPerRequest < 0) {
    yield(nullptr, errorf("toolautocall: MaximumIterationsPerRequest must be 0 or greater, got %d",
                          maximumIterationsPerRequest));
    return;
  }
  if (auto e = ctx.err()) {
    yield(nullptr, *e);
    return;
  }
  if (maximumIterationsPerRequest == 0) {
    // Passes updates on as they come and stops after the first error.
    next(ctx, messages,
         opts)([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) { return yield(u, e) && !e; });
    return;
  }

  Session session = GetOption<Session>(opts, WithSession).first;
  std::string serviceID = GetOption<std::string>(opts, WithServiceID).first;
  // An id of nothing but whitespace counts as no id.
  bool hasServiceID = !corvanta::utf8::trim_space(serviceID).empty();

  Messages msgs = messages;
  if (!disableApprovalResponseBinding) {
    // Must come before the messages are used, as the later approval steps work on the bound list.
    auto bound = bindApprovalResponses(session, msgs);
    if (!bound) {
      yield(nullptr, bound.error());
      return;
    }
    msgs = std::move(bound->first);
  }
  // Built from the original options, for the stored and approved calls handled before the first
  // model call. The loop builds its own map per iteration.
  ToolsMap tools = createToolsMap(opts, additionalTools).first;

  std::optional<pendingAutoApprovedCallsState> held;
  std::vector<std::string> order;
  bool injectedHeld = false;
  if (!disableApprovalNotRequiredBypassing) {
    auto in = injectPendingAutoApprovedCalls(ctx, session, msgs, tools);
    if (!in) {
      yield(nullptr, in.error());
      return;
    }
    msgs = std::move(in->messages);
    order = std::move(in->order);
    injectedHeld = in->injected;
    // Without a session there is nowhere to keep held calls, so `held` stays empty and the
    // approval step gets a null pointer.
    if (session) held.emplace();
  }

  // Stays false when the run ends by an error or because the consumer stopped pulling. The block
  // below then leaves the session untouched.
  bool completed = false;
  // Declared after the variables it uses, so it runs while they still exist. New held calls
  // replace the stored record; if there are none, the record is deleted only when this run
  // injected it.
  atEnd endStep{[&] {
    if (!completed || !held) return;
    if (!held->Calls_.empty())
      session.Set(kPendingAutoApprovedCallsKey, *held);
    else if (injectedHeld)
      session.Delete(kPendingAutoApprovedCallsKey);
  }};

  // Shared by the tool messages of the whole run, so their updates carry the same message id.
  const std::string toolMessageID = newID();
  std::unordered_set<std::string> ambiguous;
  Options curOpts = opts;
  int consecutive = 0;

  auto setConv = [&](const ResponseUpdatePtr& u) {
    if (hasServiceID) u->ConversationID = serviceID;
  };

  if (hasAnyApprovalContent(msgs)) {
    std::string fallbackID = newID();
    auto p = processToolApprovalResponses(ctx, msgs, order, toolMessageID, fallbackID, hasServiceID);
    if (!p) {
      yield(nullptr, p.error());
      return;
    }
    msgs = std::move(p->messages);
    for (const auto& m : p->emit) {
      auto u = convertToolResultMsgToUpdate(m, m->ID);
      setConv(u);
      if (!yield(u, std::nullopt)) return;
    }
    // The count starts at 0, since no iteration has failed yet in this run.
    auto inv = invokeApprovedToolApprovalResponses(ctx, p->approved, tools, 0);
    if (inv.toolMessage) {
      curOpts = updateOptionsForNextIteration(curOpts);
      // The results must stand at their place in the history, not at its end. The index is clamped
      // so that a value past the end appends. The id set next also shows in the list, because the
      // list holds the same message object.
      msgs.insert(msgs.begin() + static_cast<std::ptrdiff_t>(std::min(p->insertAt, msgs.size())), inv.toolMessage);
      inv.toolMessage->ID = toolMessageID;
      auto u = convertToolResultMsgToUpdate(inv.toolMessage, toolMessageID);
      setConv(u);
      if (!yield(u, std::nullopt)) return;
    }
    // Checked after the results were yielded, so the caller sees what the calls did before it gets
    // the error.
    if (inv.err) {
      yield(nullptr, inv.err);
      return;
    }
    if (inv.terminate) {
      // No model call was made, so the id from the options is the one the run ends with.
      if (convPlace && hasServiceID) *convPlace = serviceID;
      completed = true;
      return;
    }
    consecutive = inv.count;
  }

  // Every model update goes out through here, recording the approval requests it carries.
  auto emitModel = [&](const ResponseUpdatePtr& u) {
    if (!disableApprovalResponseBinding && u) {
      if (auto r = recordPendingApprovalRequests(session, u->Contents, ambiguous); !r) {
        yield(nullptr, r.error());
        return false;
      }
    }
    return yield(u, std::nullopt);
  };

  Messages request = msgs;
  std::vector<ResponseUpdatePtr> updates;
  Calls calls;
  // The counter goes up only after a tool batch. With a limit of 2, the model is called at 0, 1
  // and 2, and calls in the last answer are not run.
  for (int iteration = 0;;) {
    if (auto e = ctx.err()) {
      yield(nullptr, *e);
      return;
    }
    if (iteration >= maximumIterationsPerRequest) {
      logger.Debug(ctx, "reached maximum iteration count; stopping function invocation loop",
                   {slogx::KV("maximumIterationsPerRequest", maximumIterationsPerRequest)});
      curOpts = prepareOptionsForLastIteration(curOpts);
    }
    // Rebuilt each time, because the options may have lost their function tools just above.
    auto [iterTools, anyApproval] = createToolsMap(curOpts, additionalTools);
    updates.clear();
    calls.clear();
    // Number of updates already sent live. Updates flow through until the first open function
    // call, and from there on they are held until the answer is complete, because their contents
    // may still change. For text, call, text it ends at 1, and the last two go out after the
    // stream.
    size_t passed = 0;
    std::optional<std::string> conv;
    bool stopped = false;
    next(ctx, request, curOpts)([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
      if (e) {
        yield(nullptr, e);
        stopped = true;
        return false;
      }
      // A null update is forwarded but not collected, as it has no contents to inspect.
      if (!u) {
        if (!yield(u, e)) {
          stopped = true;
          return false;
        }
        return true;
      }
      // The last id seen in the answer wins.
      if (u->ConversationID) conv = u->ConversationID;
      updates.push_back(u);
      for (const auto& c : u->Contents)
        if (auto fc = std::dynamic_pointer_cast<FunctionCallContent>(c); fc && !fc->InformationalOnly)
          calls.push_back(fc);
      if (calls.empty()) {
        ++passed;
        if (!emitModel(u)) {
          stopped = true;
          return false;
        }
      }
      return true;
    });
    if (stopped) return;
    // Overwritten after each answer, also with an empty value, so the caller gets the id of the
    // last one.
    if (convPlace) *convPlace = conv;
    // Comes before the held updates go out, so they already show which calls the service has
    // handled itself.
    calls = markServerHandledFunctionCalls(updates, calls);
    bool approvalNeeded = anyApproval && checkForApprovalRequiringFCC(calls, iterTools);
    for (size_t i = passed; i < updates.size(); ++i) {
      const auto& u = updates[i];
      // Only held updates need this: those sent live came before any open call.
      if (approvalNeeded)
        if (auto nc = prepareApprovalContents(ctx, u->Contents, iterTools, held ? &*held : nullptr, calls))
          u->Contents = std::move(*nc);
      if (!emitModel(u)) return;
    }
    // If approval is needed, no call of this answer runs, not even one without an approval
    // requirement. The run completes, and the caller's response comes in with a later run.
    if (iteration < maximumIterationsPerRequest && !approvalNeeded &&
        !shouldTerminateLoopBasedOnHandleableFunctions(*this, ctx, calls, iterTools)) {
      auto pr = processFunctionCalls(ctx, iterTools, calls, consecutive);
      consecutive = pr.count;
      auto tu = convertToolResultMsgToUpdate(pr.toolMessage, toolMessageID);
      tu->ConversationID = conv;
      if (!yield(tu, std::nullopt)) return;
      // Handled after the tool update, so the results reach the caller even when the error limit
      // ends the run.
      if (pr.err) {
        yield(nullptr, pr.err);
        return;
      }
      if (!pr.terminate) {
        Response resp;
        for (const auto& u : updates) resp.Update(u);
        resp.Coalesce();
        curOpts = updateConversationIDForNextIteration(updateOptionsForNextIteration(curOpts), conv);
        // The history grows even when a conversation id is in use, so that a later answer without
        // an id can still be followed by a full request.
        msgs.insert(msgs.end(), resp.Messages.begin(), resp.Messages.end());
        msgs.push_back(pr.toolMessage);
        // With a conversation id the service keeps the earlier messages and needs only the new
        // results. Without one the whole history is sent again.
        request = conv ? Messages{pr.toolMessage} : msgs;
        ++iteration;
        continue;
      }
    }
    // Reached when no further model call is needed, including a tool's request to stop. Only now
    // may the block above update the session.
    completed = true;
    return;
  }
}

}  // namespace agent::harness::toolautocall
