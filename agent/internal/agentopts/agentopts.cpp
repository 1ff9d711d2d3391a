/*
 * Wraps the marker in a value option, so that it travels among a turn's options.
 */
#include "agent/internal/agentopts/agentopts.h"

namespace agent::internal::agentopts {

OptionPtr WithSessionlessHistory(SessionlessHistory marker) {
  return std::make_shared<agent::detail::ValueOption<SessionlessHistory, SessionlessHistory>>(marker);
}

}  // namespace agent::internal::agentopts
