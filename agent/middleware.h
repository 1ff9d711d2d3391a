// Run functions and run middlewares. A run function takes a context, messages and options and
// returns a lazy stream of (update, error) pairs; a middleware wraps one, may change what it
// is given, call it any number of times and transform what it yields. Compiled chains are
// immutable and shared by all turns.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "agent/option.h"
#include "agent/response.h"
#include "base/context.h"

namespace agent {

using corvanta::Context;

using RunFunc = std::function<ResponseStream(const Context& ctx, const Messages& messages, const Options& opts)>;

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual ResponseStream Run(const RunFunc& next, const Context& ctx, const Messages& messages,
                             const Options& opts) = 0;
};
using MiddlewarePtr = std::shared_ptr<Middleware>;

// A middleware made of one function of the same shape as Run.
class MiddlewareFunc final : public Middleware {
 public:
  using Fn = std::function<ResponseStream(const RunFunc& next, const Context&, const Messages&, const Options&)>;
  explicit MiddlewareFunc(Fn fn) : fn_(std::move(fn)) {}
  ResponseStream Run(const RunFunc& next, const Context& ctx, const Messages& messages, const Options& opts) override {
    return fn_(next, ctx, messages, opts);
  }

 private:
  Fn fn_;
};

// The first middleware of the list runs outermost; absent entries are skipped. Messages a
// middleware adds without a source reach the next step as copies tagged "middleware".
RunFunc compileRunChain(RunFunc innermost, const std::vector<MiddlewarePtr>& middlewares);

}  // namespace agent
