// The window front as a module of its own: GTK, WebKitGTK and libnotify are mapped only
// when a window is to be shown, so a headless run never loads them. The module is a shared
// library beside the executable; it leaves the program's own code (log, crash guard,
// opening links) to be taken from the executable, so both share one state.
//
// The program links corvanta_shell_gtk_loader, whose definitions of the graphical desktop
// functions (platform/os/desktop.h) and of make_gtk_frontend() load the module on first
// use and call into it. Tests that want GTK in their own process link corvanta_os_gui and
// corvanta_shell_gtk directly instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/desktop.h"
#include "platform/shell/frontend.h"

namespace corvanta::shell {

// What the module offers; every entry is the module's own implementation of the function
// of the same name.
struct WindowModule {
  bool (*gui_init)();
  bool (*on_gui_thread)();
  std::optional<os::ScreenMetrics> (*primary_screen)();
  void (*show_error_dialog)(const std::string& title, const std::string& message);
  os::WebViewRuntime (*webview_runtime)();
  std::unique_ptr<Frontend> (*make_frontend)();
};

// The module's file name and the name of its one exported function, which returns the
// table above (`const WindowModule*`). Built from the same sources as the program, so
// the table's layout always matches.
inline constexpr const char* kWindowModuleFile = "corvanta-window.so";
inline constexpr const char* kWindowModuleEntry = "corvanta_window_module";

namespace detail {

// What the web-view runtime check reports when the module at `path` could not be loaded,
// from the loader's message: the missing file and the package that brings it.
os::WebViewRuntime runtime_for_load_error(const std::string& path, std::string_view message);

}  // namespace detail

}  // namespace corvanta::shell
