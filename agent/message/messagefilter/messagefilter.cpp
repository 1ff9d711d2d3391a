/*
 * Filters by erasing from the by-value list, testing each pointer for null before reading its
 * source.
 */
#include "agent/message/messagefilter/messagefilter.h"

namespace agent::message::messagefilter {

Result<Messages> ExternalOnly(const corvanta::Context&, Messages messages) {
  std::erase_if(messages, [](const MessagePtr& m) { return m && !m->Source.Type.empty(); });
  return messages;
}

}  // namespace agent::message::messagefilter
