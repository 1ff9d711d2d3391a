// Marker option of a turn on a temporary session over the in-memory default history.
#pragma once

#include "agent/option.h"

namespace agent::internal::agentopts {

struct SessionlessHistory {};
OptionPtr WithSessionlessHistory(SessionlessHistory marker = {});

}  // namespace agent::internal::agentopts
