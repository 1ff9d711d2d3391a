// The web-view runtime check that runs before anything else of the program is built. The
// window's web view is WebKitGTK: what can be missing at run time are its helper programs.
#pragma once

#include <functional>
#include <string>

#include "platform/os/desktop.h"

namespace corvanta::webview2 {

// Shows an error to the user: (title, message).
using ErrorReporter = std::function<void(const std::string& title, const std::string& message)>;

// True when the web view's helper programs are all present.
bool IsInstalled();

// Returns true when the runtime is there and start-up may go on. Otherwise logs the
// problem, reports "缺少运行组件" naming the package to install, and returns false: the
// caller then ends the process with status 0. `installer_path` names an installer to
// start on systems that ship one; here the runtime comes from the system's packages.
[[nodiscard]] bool CheckAndInstall(const std::string& installer_path, const ErrorReporter& report);

// The same decision for a given runtime (CheckAndInstall checks the linked one).
[[nodiscard]] bool CheckRuntime(const os::WebViewRuntime& runtime, const ErrorReporter& report);

}  // namespace corvanta::webview2
