// Run options: a flat list in which each consumer asks for the kinds it understands. A kind
// is the option's concrete type; for single-valued kinds the last option of a kind wins,
// for multi-valued kinds (tools, instructions) every option counts in list order. Options
// are immutable once made and may be shared between threads.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "agent/format/format.h"
#include "agent/session.h"
#include "agent/tool/tool.h"

namespace agent {

class Option {
 public:
  virtual ~Option() = default;
  // The option's payload.
  virtual std::any MAFValue() const = 0;
};
using OptionPtr = std::shared_ptr<const Option>;
using Options = std::vector<OptionPtr>;

namespace detail {
// An option kind carrying one payload of type P; Tag tells kinds with equal payloads apart.
template <class Tag, class P>
class ValueOption final : public Option {
 public:
  explicit ValueOption(P v) : v_(std::move(v)) {}
  std::any MAFValue() const override { return v_; }
  const P& value() const { return v_; }

 private:
  P v_;
};
}  // namespace detail

OptionPtr WithServiceID(std::string id);
// Asks for output decoded into the type of `value` (an empty std::any reads as absent).
OptionPtr WithStructuredOutput(std::any value);
OptionPtr WithTool(tool::ToolPtr tool);
OptionPtr WithToolMode(tool::ToolMode mode);
OptionPtr Stream(bool stream);
OptionPtr WithResponseFormat(format::ResponseFormat format);
OptionPtr WithSession(Session session);
OptionPtr WithContinuationToken(std::string token);
// One more block of system instructions, trimmed of surrounding white space.
OptionPtr WithInstructions(std::string text);
OptionPtr AllowBackgroundResponses(bool allow);

namespace detail {
// The run's session is a temporary one made by the agent.
OptionPtr noSessionProvided(bool value);
}  // namespace detail

// The payload of the last option of the kind `ctor` makes, when it is a T.
template <class T, class Ctor>
std::pair<T, bool> GetOption(const Options& opts, Ctor ctor) {
  OptionPtr sample = ctor(T{});
  const std::type_info& kind = typeid(*sample);
  for (auto it = opts.rbegin(); it != opts.rend(); ++it) {
    if (!*it || typeid(**it) != kind) continue;
    std::any v = (*it)->MAFValue();
    if constexpr (std::is_same_v<T, std::any>) {
      if (!v.has_value()) return {T{}, false};
      return {std::move(v), true};
    } else {
      if (auto* p = std::any_cast<T>(&v)) return {std::move(*p), true};
      return {T{}, false};
    }
  }
  return {T{}, false};
}

// Every payload of the kind `ctor` makes that is a T, in list order, until `fn` returns false.
template <class T, class Ctor, class Fn>
void AllOptions(const Options& opts, Ctor ctor, Fn fn) {
  OptionPtr sample = ctor(T{});
  const std::type_info& kind = typeid(*sample);
  for (const auto& o : opts) {
    if (!o || typeid(*o) != kind) continue;
    std::any v = o->MAFValue();
    if (auto* p = std::any_cast<T>(&v))
      if (!fn(*p)) return;
  }
}

// A copy of `opts` with `more` appended (the given list is never changed).
Options Append(const Options& opts, std::initializer_list<OptionPtr> more);

}  // namespace agent
