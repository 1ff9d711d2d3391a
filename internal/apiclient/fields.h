// A record field whose JSON key is the member's own name (the backend's snake_case keys).
#pragma once

#include "base/json.h"

#define CV_F(T, m) ::corvanta::json::field(&T::m, #m)
