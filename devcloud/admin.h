#pragma once

#include "devcloud/router.h"
#include "devcloud/state.h"

namespace corvanta::devcloud {

// The admin routes under /admin/: requests received, forced answers and delays, websocket
// pushes and controls.
void register_admin(Router& r, State& s);

}  // namespace corvanta::devcloud
