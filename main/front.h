// The front the application runs behind, and the window's size from the screen.
#pragma once

#include <memory>

#include "platform/shell/application.h"
#include "platform/shell/frontend.h"

namespace corvanta {

// A GTK window unless `headless` (or no display can be opened); else headless: the start
// address printed, dialogs answered by the page.
std::unique_ptr<shell::Frontend> make_front(shell::Application& app, bool headless);

// Width and height of the main window from the primary screen (1600 × 950 without one).
void window_size(shell::WindowOptions& window, bool headless);

}  // namespace corvanta
