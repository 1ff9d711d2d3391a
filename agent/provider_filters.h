// What context and history providers share: the required source id and the rule that a
// filter works on a copy of a list (so the turn's own lists stay intact).
#pragma once

#include "agent/message/messagefilter/messagefilter.h"

namespace agent::detail {

// An empty source id is a programming error: it ends the program.
void RequireSourceID(const std::string& id);

// `filter` (or `fallback` when it is empty; no filtering when both are) over a copy of `messages`.
corvanta::Result<message::Messages> Filtered(const message::messagefilter::Filter& filter,
                                             const message::messagefilter::Filter& fallback,
                                             const corvanta::Context& ctx, const message::Messages& messages);

}  // namespace agent::detail
