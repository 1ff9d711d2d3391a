#include "internal/canvasagent/runctx/runctx.h"

namespace corvanta::runctx {

namespace {
// The value is stored under a key of this module's own type, so no other value can be
// mistaken for it even under the same key text.
struct Holder {
  RunContext rc;
};
struct CallHolder {
  std::string id;
};
const std::string& callKey() {
  static const std::string k = "corvanta.canvasagent.runctx.call";
  return k;
}
const std::string& key() {
  static const std::string k = "corvanta.canvasagent.runctx";
  return k;
}
}  // namespace

Context With(const Context& parent, const RunContext& rc) { return with_value(parent, key(), Holder{rc}); }

Found From(const Context& ctx) {
  Found f;
  if (const Holder* h = ctx.value_as<Holder>(key())) {
    f.rc = h->rc;
    f.ok = !f.rc.CanvasID.empty();
  }
  return f;
}

Context WithCallID(const Context& parent, const std::string& call_id) {
  return with_value(parent, callKey(), CallHolder{call_id});
}

std::string CallIDOf(const Context& ctx) {
  const CallHolder* h = ctx.value_as<CallHolder>(callKey());
  return h ? h->id : std::string();
}

std::string CanvasID(int64_t project_id) { return "canvas-" + std::to_string(project_id); }

}  // namespace corvanta::runctx
