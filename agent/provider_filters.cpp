/*
 * Checks a provider's source id and picks which message filter applies, the provider's own before
 * the fallback.
 */
#include "agent/provider_filters.h"

#include <stdexcept>

namespace agent::detail {

void RequireSourceID(const std::string& id) {
  if (id.empty()) throw std::logic_error("SourceID is required");
}

corvanta::Result<message::Messages> Filtered(const message::messagefilter::Filter& filter,
                                             const message::messagefilter::Filter& fallback,
                                             const corvanta::Context& ctx, const message::Messages& messages) {
  // An error from `filter` is returned as it is; `fallback` is not tried after it.
  if (filter) return filter(ctx, messages);
  if (fallback) return fallback(ctx, messages);
  // Copies the list, not the messages its pointers share.
  return messages;
}

}  // namespace agent::detail
