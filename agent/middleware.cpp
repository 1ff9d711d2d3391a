/*
 * Folds a list of middlewares around an innermost run function, from the last entry back to the
 * first. Each step hands its middleware a guarded next function, which compares the messages
 * passed on with those the middleware was given.
 */
#include "agent/middleware.h"

#include <unordered_set>

namespace agent {

namespace {

// Tags messages the middleware added (not among `given`) that name no source.
Messages TagAdded(const Messages& given, const Messages& passed) {
  // Messages are matched by pointer, so a fresh copy of a given message counts as added.
  std::unordered_set<const message::Message*> known;
  known.reserve(given.size());
  for (const auto& m : given) known.insert(m.get());
  Messages out;
  bool copied = false;
  for (size_t i = 0; i < passed.size(); ++i) {
    const auto& m = passed[i];
    if (!m || known.contains(m.get()) || !m->Source.ID.empty() || !m->Source.Type.empty()) continue;
    if (!copied) {
      out = passed;
      copied = true;
    }
    out[i] = message::WithSource(m, "", message::SourceTypeMiddleware);
  }
  return copied ? out : passed;
}

}  // namespace

RunFunc compileRunChain(RunFunc innermost, const std::vector<MiddlewarePtr>& middlewares) {
  RunFunc current = std::move(innermost);
  // With [A, B], B wraps innermost first and A then wraps that, so a call runs A, B, innermost.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (!*it) continue;
    current = [mw = *it, next = current](const Context& ctx, const Messages& messages, const Options& opts) {
      RunFunc guarded = [next, messages](const Context& ctx2, const Messages& m2, const Options& o2) {
        return next(ctx2, TagAdded(messages, m2), o2);
      };
      return mw->Run(guarded, ctx, messages, opts);
    };
  }
  return current;
}

}  // namespace agent
