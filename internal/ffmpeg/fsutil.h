// Small file-system helpers with Go's path semantics (Abs, Clean, MkdirAll).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::ffmpeg {

// Lexically cleaned path: "." and ".." resolved, repeated and trailing "/" removed.
std::string cleanPath(std::string_view path);
// The cleaned absolute form of `path` (relative paths join the working folder).
Result<std::string> absolutePath(std::string_view path);
// Creates a folder and its parents with `mode`; an existing folder is fine.
Result<void> mkdirAll(const std::string& path, mode_t mode);

}  // namespace corvanta::ffmpeg
