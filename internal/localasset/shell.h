// Desktop actions on local files: open with the associated program, show in the file
// manager, copy a stream to the Desktop under a name that does not collide.
#pragma once

#include <istream>
#include <string>

#include "base/error.h"

namespace corvanta::localasset {

corvanta::Result<void> Open(const std::string& path);
corvanta::Result<void> Reveal(const std::string& path);
// The user's Desktop folder (the XDG user directory) does not exist; the error's text names
// the folder looked for.
const Error& ErrNoDesktop();
// Copies `source` (owned and closed by the caller) to the Desktop folder as `name`, or as
// "name (n).ext" when that is taken; returns the path written.
corvanta::Result<std::string> CopyReaderToDesktop(std::istream& source, const std::string& name);

}  // namespace corvanta::localasset
