// File-system error texts worded like the Go runtime's ("lstat /a/b: no such file or
// directory"), so the texts wrapped into the product's messages read the same everywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::ffmpeg {

// The errno text in Go's wording (lower-case first letter).
std::string errnoText(int err);
// "<op> <path>: <errno text>".
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace corvanta::ffmpeg
