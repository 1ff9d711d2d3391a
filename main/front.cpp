/*
 * Chooses between a GTK and a headless front, and works out the main window's size.
 */
#include "main/front.h"

#include "base/log.h"
#include "internal/window/window.h"
#include "platform/os/desktop.h"
#include "platform/shell/gtk/gtk_frontend.h"
#include "platform/shell/headless_frontend.h"

namespace corvanta {

std::unique_ptr<shell::Frontend> make_front(shell::Application& app, bool headless) {
  if (!headless) {
    if (os::gui_init()) return shell::make_gtk_frontend();
    log::warn("[窗口] 无法打开图形显示，改为无窗口模式");
  }
  // Holds `app` by reference, so the application must outlive this front.
  return std::make_unique<shell::HeadlessFrontend>(
      [&app](shell::DialogKind k, const shell::DialogOptions& o) { return app.ask_page(k, o); });
}

void window_size(shell::WindowOptions& window, bool headless) {
  // Headless, the screen is not queried and the default ScreenInfo goes through the same
  // calculation.
  window::ScreenInfo screen;
  if (!headless) screen = window::GetScreenInfo();
  auto size = window::CalculateWindowSize(screen.width, screen.height, screen.dpi_scale);
  window.width = size.width;
  window.height = size.height;
}

}  // namespace corvanta
