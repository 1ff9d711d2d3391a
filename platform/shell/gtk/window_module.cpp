// The module's entry point: the table of the window front's functions.
#include "platform/shell/gtk/window_module.h"

#include "platform/shell/gtk/gtk_frontend.h"

namespace {

const corvanta::shell::WindowModule kModule{
    &corvanta::os::gui_init,          &corvanta::os::on_gui_thread,   &corvanta::os::primary_screen,
    &corvanta::os::show_error_dialog, &corvanta::os::webview_runtime, &corvanta::shell::make_gtk_frontend,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const corvanta::shell::WindowModule* corvanta_window_module() {
  return &kModule;
}
