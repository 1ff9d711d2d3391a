// The built program with a display (run under xvfb-run): its main window appears with the
// title and the size from the screen, and SIGTERM ends it with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/testing.h"
#include "platform/process/process.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Found {
  std::string title;
  int width = 0, height = 0;
};

std::string window_name(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

std::optional<Found> find_window(Display* d, Window w, const std::string& title) {
  if (window_name(d, w) == title) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    if (a.map_state == IsViewable) return Found{title, a.width, a.height};
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return std::nullopt;
  std::optional<Found> hit;
  for (unsigned i = 0; i < n && !hit; ++i) hit = find_window(d, kids[i], title);
  if (kids) XFree(kids);
  return hit;
}

// Windows come and go while the tree is walked (the toolkit's own short-lived ones): a request
// about one that has just gone fails, which is no failure of the program.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

TEST(MainWindow, OpensWithItsTitleAndQuitsOnSigterm) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testkit::TempDir root("corvanta-window-test");
  testkit::IsolatedHome home("corvanta-window-home");
  const fs::path work = root / "work";
  fs::create_directories(work);

  // A copy of the program with its window module, so its crash log lands in the test's
  // folder, not in the build's.
  const fs::path app = root / "app";
  fs::create_directories(app);
  fs::copy_file(CORVANTA_BINARY, app / "corvanta");
  fs::copy_file(fs::path(CORVANTA_BINARY).parent_path() / "corvanta-window.so", app / "corvanta-window.so");

  process::Options o;
  o.program = (app / "corvanta").string();
  o.dir = work.string();
  for (const auto& [name, value] : home.env()) o.env[name] = value;
  o.env["CORVANTA_HEADLESS"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  auto child = process::Child::start(o);
  ASSERT_TRUE(child) << child.error().what();

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XSetErrorHandler(ignore_x_errors);
  std::optional<Found> win;
  testkit::eventually(
      [&] {
        win = find_window(d, DefaultRootWindow(d), "Corvanta v2.0");
        return win.has_value();
      },
      60s, 200ms);
  const int screen_w = DisplayWidth(d, DefaultScreen(d)), screen_h = DisplayHeight(d, DefaultScreen(d));
  XCloseDisplay(d);
  ASSERT_TRUE(win) << "no window titled \"Corvanta v2.0\"; stderr: " << (*child)->stderr_text();
  // 85 % × 90 % of the screen at scale 1.
  EXPECT_EQ(win->width, int(0.85 * screen_w));
  EXPECT_EQ(win->height, int(0.90 * screen_h));

  ::kill((*child)->pid(), SIGTERM);
  auto done = (*child)->wait_for(30s);
  ASSERT_TRUE(done) << "still running after SIGTERM";
  ASSERT_TRUE(*done) << done->error().what();
  EXPECT_EQ((*done)->code, 0);
  // Window mode prints no start address.
  EXPECT_EQ((*child)->stdout_text().find("Corvanta UI:"), std::string::npos);
}

}  // namespace
}  // namespace corvanta
