#include "platform/os/desktop.h"

#include <gtk/gtk.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace corvanta::os {
namespace {

std::once_flag g_init_once;
bool g_display = false;
std::atomic<std::thread::id> g_gui_thread{};

}  // namespace

bool headless_requested() {
  const char* v = std::getenv("CORVANTA_HEADLESS");
  return v && std::strcmp(v, "1") == 0;
}

bool gui_init() {
  std::call_once(g_init_once, [] {
    g_gui_thread.store(std::this_thread::get_id());
    // GTK would take the whole locale from the environment, LC_NUMERIC included, and
    // printf/strtod would then write and read "1,5". Only the character set and the
    // message language are taken, so GTK's own dialogs speak the user's language.
    gtk_disable_setlocale();
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    g_display = gtk_init_check(nullptr, nullptr);
  });
  return g_display;
}

bool on_gui_thread() { return g_gui_thread.load() == std::this_thread::get_id(); }

std::optional<ScreenMetrics> primary_screen() {
  if (headless_requested() || !gui_init() || !on_gui_thread()) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale < 1) scale = 1;
  // GDK measures in logical pixels; the device size is that times the scale.
  return ScreenMetrics{geometry.width * scale, geometry.height * scale, double(scale)};
}

void show_error_dialog(const std::string& title, const std::string& message) {
  if (headless_requested() || !gui_init() || !on_gui_thread()) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(stderr);
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the box really go away before the caller moves on (often to exit).
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace corvanta::os
