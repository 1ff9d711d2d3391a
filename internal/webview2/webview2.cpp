/*
 * Decides whether start-up may go on: either the runtime is complete, or its missing files are
 * logged and, given a reporter, shown to the user.
 */
#include "internal/webview2/webview2.h"

#include "base/gofmt.h"
#include "base/log.h"

namespace corvanta::webview2 {

bool IsInstalled() { return os::webview_runtime().complete(); }

bool CheckAndInstall(const std::string& /*installer_path*/, const ErrorReporter& report) {
  return CheckRuntime(os::webview_runtime(), report);
}

bool CheckRuntime(const os::WebViewRuntime& runtime, const ErrorReporter& report) {
  if (runtime.complete()) return true;
  std::string missing;
  // The separator precedes every path but the first, so the list has no trailing line break.
  for (const auto& m : runtime.missing) missing += (missing.empty() ? "" : "\n") + m;
  log::error("[webview2] 未检测到网页视图运行组件，缺少: %s", missing);
  if (report)
    report("缺少运行组件",
           sprintf("请先安装网页视图运行组件：软件包 %s（例如 sudo apt install %s），然后重新启动。\n缺少文件：\n%s",
                   runtime.package, runtime.package, missing));
  return false;
}

}  // namespace corvanta::webview2
