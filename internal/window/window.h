// The screen, the main window's size, a stand-alone error box and the desktop link.
#pragma once

#include <string>

#include "base/error.h"

namespace corvanta::window {

struct ScreenInfo {
  int scaled_width = 0;   // width × scale, truncated
  int scaled_height = 0;  // height × scale, truncated
  int width = 0;          // device pixels of the primary screen (0 without a display)
  int height = 0;
  double dpi_scale = 1;
};

// The primary screen; zero sizes and scale 1 without a display. Main thread only.
ScreenInfo GetScreenInfo();

struct WindowSize {
  int width = 0;
  int height = 0;
};

// 1600 × 950 when the width or height is below 1; else 85 % of the width and 90 % of the
// height, divided by the scale and truncated (the window's logical size).
WindowSize CalculateWindowSize(int width, int height, double scale);

// A modal error box (standard error without a display). Main thread only.
void ShowErrorMessageBox(const std::string& title, const std::string& message);

// True when `name`.desktop is on the user's Desktop folder.
bool desktopLinkExists(const std::string& name);

// Puts `name`.desktop on the user's Desktop folder (the XDG user directory) unless it is
// there: it starts this executable in the program's data folder. Without a Desktop folder
// there is nowhere to put it, and nothing is done. Safe to run on any thread.
Result<void> EnsureDesktopLink(const std::string& name);

// The text of the link file (exposed for its tests).
std::string DesktopEntryText(const std::string& name, const std::string& executable, const std::string& work_dir);

}  // namespace corvanta::window
