// The graphical desktop: GTK start-up, screen metrics, a stand-alone error box, and the
// presence of the web-view runtime's helper programs. Everything here that touches GTK
// runs on the thread that first called gui_init() (the main thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvanta::os {

// CORVANTA_HEADLESS=1 asks for no window even when a display is there.
bool headless_requested();

// Starts GTK once (without letting it change the process locale: numbers are written and
// read locale-independently) and tells whether a display could be opened. The first call
// makes its thread the GUI thread.
bool gui_init();

// True on the thread that started GTK.
bool on_gui_thread();

struct ScreenMetrics {
  int width = 0;       // device pixels
  int height = 0;      // device pixels
  double scale = 1.0;  // device pixels per logical pixel
};

// The primary monitor (else the first one); nullopt without a display or in headless mode.
std::optional<ScreenMetrics> primary_screen();

// A modal error box with one OK button, kept above other windows. Without a display, in
// headless mode or off the GUI thread, the title and message go to standard error.
void show_error_dialog(const std::string& title, const std::string& message);

struct WebViewRuntime {
  std::string helper_dir;            // where the web view's helper programs live
  std::vector<std::string> missing;  // helper programs not found there (full paths)
  std::string package;               // the Debian package that brings them
  bool complete() const { return missing.empty(); }
};

// Checks the helper programs of the WebKitGTK library this program is linked with.
WebViewRuntime webview_runtime();

// The helper programs missing from `dir` (absent or not executable).
std::vector<std::string> missing_webview_helpers(const std::string& dir);

}  // namespace corvanta::os
