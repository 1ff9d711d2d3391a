// Server-sent event framing: the events of a body do not depend on how it is cut into
// pieces, with the default limits and with small ones.
#include "platform/modelapi/sse.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace corvanta;
using namespace corvanta::modelapi;

namespace {

struct Outcome {
  std::vector<Event> events;
  bool failed = false;
};

// Feeds the body in pieces of slice bytes, the last one possibly shorter. slice must be at least
// 1, or the loop would never advance; an empty body feeds nothing and gives no events and no
// failure.
Outcome parse(std::string_view body, size_t slice, SSELimits limits) {
  SSEParser p(limits);
  Outcome out;
  for (size_t i = 0; i < body.size(); i += slice) {
    auto r = p.feed(body.substr(i, slice), [&](Event& e) -> Result<void> {
      out.events.push_back(e);
      return {};
    });
    // Events delivered before the error stay in the outcome, so they are compared as well.
    if (!r) {
      out.failed = true;
      break;
    }
  }
  return out;
}

void same(const Outcome& a, const Outcome& b) {
  // Equal counts are settled first because the loop below indexes both lists by the size of a.
  if (a.failed != b.failed || a.events.size() != b.events.size()) std::abort();
  for (size_t i = 0; i < a.events.size(); ++i)
    if (a.events[i].event != b.events[i].event || a.events[i].data != b.events[i].data ||
        a.events[i].id != b.events[i].id)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Between 1 and 13: a first byte of 12 gives 13, and 13 gives 1 again.
  const size_t slice = 1 + data[0] % 13;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (SSELimits limits : {SSELimits{}, SSELimits{64, 128}}) {
    // One more than the size puts the whole body in a single feed and keeps the slice above zero
    // when the body is empty.
    Outcome whole = parse(body, body.size() + 1, limits);
    same(whole, parse(body, slice, limits));
    for (const Event& e : whole.events)
      if (e.data.size() > limits.max_event) std::abort();
  }
  return 0;
}
