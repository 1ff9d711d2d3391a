// Running the function calls of one model answer: each call through its tool, every outcome
// a function result with a fixed wording, and the count of consecutive failing iterations.
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "agent/harness/toolautocall/autocall.h"
#include "agent/internal/toolmiddleware/toolmiddleware.h"
#include "base/gofmt.h"

namespace agent::harness::toolautocall {

namespace slogx = agent::internal::slogx;
namespace toolmw = agent::internal::toolmiddleware;
using corvanta::errorf;

namespace {

constexpr char kTracerKey[] = "agent.toolautocall.tracer";

// A struct of its own gives the context lookup a distinct type to ask for.
struct tracerContextValue {
  TracerPtr tracer;
};

// Returns null when the context carries no tracer, which the caller takes as tracing being off.
TracerPtr tracerFromContext(const Context& ctx) {
  auto* v = ctx.value_as<tracerContextValue>(kTracerKey);
  return v ? v->tracer : nullptr;
}

// Text for the debug log only. JSON is dumped, an empty value gives "<nil>", and any other type
// gives its type name rather than its content.
std::string ResultText(const std::any& r) {
  if (auto* v = std::any_cast<corvanta::json::Value>(&r)) return v->dump();
  if (!r.has_value()) return "<nil>";
  return corvanta::sprintf("%s", r.type().name());
}

}  // namespace

// Sets the fallback tracer: processFunctionCall looks here only when the middleware has none
// configured.
Context WithTracer(const Context& ctx, TracerPtr tracer) {
  return corvanta::with_value(ctx, kTracerKey, tracerContextValue{std::move(tracer)});
}

// Turns each outcome of a call into a status instead of letting a tool's exception escape. That
// matters in the concurrent case, where an exception leaving a thread's function would end the
// process.
functionInvocationResult autocall::processFunctionCall(const Context& ctx, const ToolsMap& tools,
                                                       const CallPtr& call) const {
  functionInvocationResult res;
  res.call = call;
  // Checked before the lookup, so a call reached after cancellation is reported as not invoked and
  // its tool is never entered.
  if (auto e = ctx.err()) {
    res.status = statusNotInvoked;
    res.err = *e;
    return res;
  }
  tool::ToolPtr t;
  if (tools)
    if (auto it = tools->find(call->Name); it != tools->end()) t = it->second;
  if (!t) {
    logger.Warn(ctx, "function not found", {slogx::KV("funcName", call->Name)});
    // No error is set here, so a not-found answer reaches the model as text but does not count as
    // a failing call.
    res.status = statusNotFound;
    return res;
  }
  // A tool may be known by name and still have no way to be called here. It shares the not-found
  // status with unknown names.
  auto fn = std::dynamic_pointer_cast<tool::FuncTool>(t);
  if (!fn) {
    logger.Debug(ctx, "function is not invocable; returning not found result", {slogx::KV("funcName", call->Name)});
    res.status = statusNotFound;
    return res;
  }
  // Records are built only when written: a turn may run many calls.
  const bool debug = logger.Enabled(ctx, slogx::LevelDebug);
  if (debug)
    logger.Debug(
        ctx, "calling function",
        {slogx::KV("funcName", call->Name), slogx::SensitiveData("arguments", [a = call->Arguments] { return a; })});
  auto start = std::chrono::steady_clock::now();

  // The tool raises this flag through the invocation placed in its context. It is a local
  // variable, so the tool may set it only while its call is running.
  bool terminate = false;
  Context callCtx = toolmw::WithInvocation(ctx, call->CallID, &terminate);
  std::function<void(const std::optional<Error>&)> end;
  // The configured tracer takes precedence over the one in the context.
  TracerPtr tr = tracer ? tracer : tracerFromContext(ctx);
  if (tr) {
    // The tracer may return a new context, and the tool and the later log records must use that
    // one to belong to the traced call. The returned function is kept to close the trace below.
    auto [c, e] = tr->StartToolCall(callCtx, *call, t);
    callCtx = c;
    end = e;
  }

  std::optional<Error> err;
  std::any result;
  // The tool can fail by returning an error or by throwing. Both end up in `err`, so logging,
  // tracing and the status below need only one path.
  try {
    auto r = fn->Call(callCtx, call->Arguments);
    if (r)
      result = std::move(*r);
    else
      err = r.error();
  } catch (const corvanta::Error& e) {
    // A raised error stays attached as the cause; any other raised value gives its text.
    err = errorf("tool execution panic: %w", e);
  } catch (const std::exception& ex) {
    err = errorf("tool execution panic: %v", std::string(ex.what()));
  } catch (const std::string& s) {
    err = errorf("tool execution panic: %v", s);
  } catch (const char* s) {
    err = errorf("tool execution panic: %v", std::string(s ? s : "<nil>"));
  } catch (int i) {
    err = errorf("tool execution panic: %v", i);
  } catch (...) {
    err = Error("tool execution panic: unknown exception");
  }
  if (err) {
    // Cancellation only lowers the log level. The status is still failed, and the error still
    // counts.
    if (err->is(corvanta::ErrCanceled()) || err->is(corvanta::ErrDeadlineExceeded()))
      logger.Debug(callCtx, "call canceled", {slogx::KV("funcName", call->Name)});
    else
      logger.Error(callCtx, "call failed", {slogx::KV("funcName", call->Name), slogx::KV("error", err->message())});
  }
  auto dur = std::chrono::steady_clock::now() - start;
  // Must come before `result` is moved into the return value; the record takes its own copy.
  if (debug) {
    logger.Debug(callCtx, "function call completed",
                 {slogx::KV("funcName", call->Name),
                  slogx::Attr("duration",
                              [dur] {
                                return corvanta::duration_string(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(dur).count());
                              }),
                  slogx::SensitiveData("result", [result] { return ResultText(result); })});
  }
  if (terminate) logger.Debug(callCtx, "function requested termination", {slogx::KV("funcName", call->Name)});
  // Reached for thrown errors as well, because the handlers above have already turned them into
  // `err`. It is empty when there is no tracer.
  if (end) end(err);
  // Kept even when the call failed, so a tool can ask to stop and report an error at the same
  // time.
  res.terminate = terminate;
  if (err) {
    res.status = statusFailed;
    res.err = err;
  } else {
    res.status = statusCompleted;
    res.result = std::move(result);
  }
  return res;
}

// Builds the answer the model sees. The call id is copied over in each case because that is how a
// result is matched to its call.
std::shared_ptr<FunctionResultContent> autocall::createFunctionResultContent(int status, const CallPtr& call,
                                                                             const std::any& result,
                                                                             const std::optional<Error>& err) const {
  if (status == statusCompleted) {
    if (auto* frc = std::any_cast<std::shared_ptr<FunctionResultContent>>(&result); frc && *frc) {
      // The tool's own result object is passed on unchanged, but only if it answers this very
      // call. Had call "a" returned a result for "b", using it directly would leave "a"
      // unanswered, so it is wrapped as a value further down.
      if ((*frc)->CallID == call->CallID) return *frc;
    }
    auto c = std::make_shared<FunctionResultContent>();
    c->CallID = call->CallID;
    if (!result.has_value()) {
      // A tool without output still needs a result, so the model is told that it succeeded.
      c->Result = corvanta::json::Value("Success: Function completed.");
    } else if (auto* v = std::any_cast<corvanta::json::Value>(&result)) {
      c->Result = *v;
    } else if (auto* frc2 = std::any_cast<std::shared_ptr<FunctionResultContent>>(&result)) {
      // A result for another call becomes this call's result value.
      auto text = *frc2 ? (*frc2)->MarshalJSON() : Result<std::string>(std::string("null"));
      auto parsed = text ? corvanta::json::parse(*text) : Result<corvanta::json::Value>();
      // Text that cannot be produced or parsed falls back to a default JSON value rather than
      // failing the call.
      c->Result = parsed ? *parsed : corvanta::json::Value();
    } else if (auto* s = std::any_cast<std::string>(&result)) {
      c->Result = corvanta::json::Value(*s);
    } else {
      // A type not handled above cannot be turned into JSON here, so its content is not passed on.
      c->Result = corvanta::json::Value();
    }
    return c;
  }
  auto c = std::make_shared<FunctionResultContent>();
  c->CallID = call->CallID;
  // This is the field updateConsecutiveErrorCountOrThrow looks at. It holds the error whether or
  // not details are shown in the text.
  c->Error = err;
  std::string text;
  switch (status) {
    case statusNotFound:
      text = corvanta::sprintf("Error: Requested function %q not found.", call->Name);
      break;
    case statusFailed:
      text = "Error: Function failed.";
      break;
    case statusNotInvoked:
      text = "Error: Function was not invoked.";
      break;
    default:
      text = "Error: Unknown error.";
  }
  // By default the model gets only the fixed wording. With details on, an error "timeout" gives
  // "Error: Function failed. Exception: timeout".
  if (includeDetailedErrors && err && (status == statusFailed || status == statusNotInvoked))
    text = corvanta::sprintf("%s Exception: %v", text, err->message());
  c->Result = corvanta::json::Value(text);
  return c;
}

// Despite the name, the error is returned, not thrown. The count goes up by one per message,
// however many of its results failed, and a message without errors sets it back to 0. With a limit
// of 3, counts 1 to 3 pass and 4 returns the error.
std::pair<int, std::optional<Error>> autocall::updateConsecutiveErrorCountOrThrow(const Context& ctx,
                                                                                  const MessagePtr& msg,
                                                                                  int count) const {
  std::vector<Error> errs;
  for (const auto& c : msg->Contents)
    if (auto* r = dynamic_cast<FunctionResultContent*>(c.get()); r && r->Error) errs.push_back(*r->Error);
  if (errs.empty()) return {0, std::nullopt};
  ++count;
  if (count > maximumConsecutiveErrorsPerRequest) {
    logger.Warn(ctx, "maximum consecutive errors exceeded; throwing aggregated errors",
                {slogx::KV("maximumConsecutiveErrorsPerRequest", maximumConsecutiveErrorsPerRequest)});
    // A single error is returned as it is; several are joined so that none is lost.
    return {count, errs.size() == 1 ? errs[0] : Error::join(errs)};
  }
  return {count, std::nullopt};
}

// Runs a batch and answers each call in the order given, including calls that were skipped. The
// list must not be empty; the loop checks this before calling.
processResult autocall::processFunctionCalls(const Context& ctx, const ToolsMap& tools, const Calls& calls,
                                             int count) const {
  if (calls.empty()) throw std::logic_error("function calls expected");
  std::vector<functionInvocationResult> results(calls.size());
  std::optional<Error> batchErr;
  bool stoppedForTermination = false;
  size_t ran = 0;
  // A single call gains nothing from a thread, so it takes the sequential path even when
  // concurrency is allowed.
  if (!allowConcurrentInvocations || calls.size() < 2) {
    for (size_t i = 0; i < calls.size(); ++i) {
      results[i] = processFunctionCall(ctx, tools, calls[i]);
      ran = i + 1;
      const auto& r = results[i];
      // Checked after each call, so cancellation during a call ends the batch even if that call
      // succeeded. The call's own error is preferred over the context's.
      if (ctx.err()) {
        batchErr = r.err ? *r.err : *ctx.err();
        break;
      }
      // One more failure here would exceed the limit, so the remaining calls are not started. With
      // a limit of 3 and a count of 3, the first failed call stops the batch; with a limit of 0
      // this holds from the start. The concurrent path has no such early stop.
      if (count >= maximumConsecutiveErrorsPerRequest && r.status == statusFailed) {
        batchErr = r.err;
        break;
      }
      if (r.terminate) {
        stoppedForTermination = true;
        break;
      }
    }
  } else {
    {
      // The inner scope makes the threads join before `results` is read. Each thread writes only
      // its own slot and the vector is not resized, so no lock is needed.
      std::vector<std::jthread> threads;
      threads.reserve(calls.size());
      for (size_t i = 0; i < calls.size(); ++i)
        threads.emplace_back([&, i] { results[i] = processFunctionCall(ctx, tools, calls[i]); });
    }
    ran = calls.size();
    if (auto e = ctx.err()) {
      std::vector<Error> errs;
      for (const auto& r : results)
        if (r.err) errs.push_back(*r.err);
      batchErr = errs.empty() ? *e : errs.size() == 1 ? errs[0] : Error::join(errs);
    }
  }
  // Fills in the calls that were never started. If the second of three calls asks to terminate,
  // `ran` is 2 and the third becomes not invoked without an error, so it does not count as a
  // failure. After a batch error it carries that error instead.
  for (size_t i = ran; i < calls.size(); ++i) {
    results[i].status = statusNotInvoked;
    results[i].call = calls[i];
    if (auto e = ctx.err())
      results[i].err = *e;
    else if (!stoppedForTermination)
      results[i].err = batchErr;
  }
  processResult out;
  // The loop collects only calls without this mark, so marking them records that they have been
  // dealt with. The call objects are shared, so the collected model answer shows the mark too.
  for (const auto& c : calls) c->InformationalOnly = true;
  for (const auto& r : results) out.terminate = out.terminate || r.terminate;
  auto msg = message::New(message::RoleTool);
  for (const auto& r : results) msg->Contents.push_back(createFunctionResultContent(r.status, r.call, r.result, r.err));
  out.toolMessage = msg;
  // The batch error already ends the run, so the count is left as it was. The tool message is
  // still returned, and the loop yields it before the error.
  if (batchErr) {
    out.count = count;
    out.err = batchErr;
    return out;
  }
  auto [n, err] = updateConsecutiveErrorCountOrThrow(ctx, msg, count);
  out.count = n;
  out.err = err;
  return out;
}

}  // namespace agent::harness::toolautocall
