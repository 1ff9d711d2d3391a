// Where the program is installed and which tool programs the installation brings: the
// runtimes folder beside the executable, whose ffmpeg folder goes in front of the search
// path at start-up so children started by name find the installation's tools first.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace corvanta::runtime {

// Built on demand, never cached.
struct Layout {
  std::string ExecDir;      // folder of the running executable, links resolved
  std::string RuntimesDir;  // ExecDir/runtimes
  std::string FFmpegDir;    // RuntimesDir/ffmpeg
};

Result<Layout> ResolveLayout();

// Puts the existing tool folders in front of PATH (this process and its children).
// Without a runtimes folder nothing changes.
Result<void> SetupEnvironment();

// The tool folders of the layout that exist as folders.
std::vector<std::string> runtimePaths(const Layout& layout);
// `dirs` joined with ":" in front of `current` (unchanged when there are no folders; no
// trailing separator when `current` is empty).
std::string prependPath(const std::string& current, const std::vector<std::string>& dirs);
bool dirExists(const std::string& path);

}  // namespace corvanta::runtime
