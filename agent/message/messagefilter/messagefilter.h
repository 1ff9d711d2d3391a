// Message filters: functions that choose which messages a provider sees or stores.
#pragma once

#include <functional>

#include "agent/message/message.h"
#include "base/context.h"

namespace agent::message::messagefilter {

// Takes a list and returns the chosen messages; it may reuse the given list's storage.
using Filter = std::function<Result<Messages>(const corvanta::Context&, Messages)>;

// Keeps the caller's own messages (empty source type) and empty slots, in order.
Result<Messages> ExternalOnly(const corvanta::Context& ctx, Messages messages);

}  // namespace agent::message::messagefilter
