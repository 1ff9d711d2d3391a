// The program's side of the window module, in a process with no module beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/testing.h"
#include "platform/os/desktop.h"
#include "platform/shell/gtk/gtk_frontend.h"
#include "platform/shell/gtk/window_module.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// Nothing graphical can start, and the runtime check names the module that is missing.
TEST(WindowModuleLoader, WithoutTheModuleTheRuntimeReadsIncomplete) {
  // The same path the loader works out: the folder of the real executable plus the module's file
  // name.
  const fs::path expected = fs::read_symlink("/proc/self/exe").parent_path() / shell::kWindowModuleFile;
  // The first call tries dlopen under call_once; later calls reuse the recorded failure and do not
  // try again.
  auto rt = os::webview_runtime();
  EXPECT_FALSE(rt.complete());
  ASSERT_EQ(rt.missing.size(), 1u);
  EXPECT_EQ(rt.missing[0], expected.string());
  EXPECT_EQ(rt.package, "libwebkit2gtk-4.1-0");
  EXPECT_FALSE(os::gui_init());
  EXPECT_FALSE(os::on_gui_thread());
  EXPECT_FALSE(os::primary_screen().has_value());
  EXPECT_EQ(shell::make_gtk_frontend(), nullptr);
  // The maps file lists the libraries mapped into this process, so the check also needs a test
  // binary that links no GTK itself.
  EXPECT_EQ(testkit::read_file("/proc/self/maps").find("libgtk-3"), std::string::npos);
}

// Feeds made-up loader messages to the parser, with no dlopen. The text before ": cannot open
// shared object file" becomes the missing entry, and its prefix picks the package: "libgtk-3.so.0"
// starts with "libgtk-3.so", giving libgtk-3-0. Other messages are kept whole with the default
// package, and an empty one falls back to the module path.
TEST(WindowModuleLoader, LoadErrorsNameTheMissingFileAndItsPackage) {
  const std::string module = "/opt/corvanta/corvanta-window.so";
  const std::string absent = ": cannot open shared object file: No such file or directory";
  struct Case {
    std::string message, missing, package;
  } cases[] = {
      {module + absent, module, "libwebkit2gtk-4.1-0"},
      {"libwebkit2gtk-4.1.so.0" + absent, "libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1-0"},
      {"libjavascriptcoregtk-4.1.so.0" + absent, "libjavascriptcoregtk-4.1.so.0", "libjavascriptcoregtk-4.1-0"},
      {"libgtk-3.so.0" + absent, "libgtk-3.so.0", "libgtk-3-0"},
      {"libnotify.so.4" + absent, "libnotify.so.4", "libnotify4"},
      {module + ": undefined symbol: corvanta_window_module", module + ": undefined symbol: corvanta_window_module",
       "libwebkit2gtk-4.1-0"},
      {"", module, "libwebkit2gtk-4.1-0"},
  };
  for (const auto& c : cases) {
    auto rt = shell::detail::runtime_for_load_error(module, c.message);
    EXPECT_EQ(rt.missing, std::vector<std::string>{c.missing}) << c.message;
    EXPECT_EQ(rt.package, c.package) << c.message;
    EXPECT_EQ(rt.helper_dir, "/opt/corvanta");
  }
}

}  // namespace
}  // namespace corvanta
