/*
 * Tests the window size computed from a screen, the text of a desktop entry, and the creation of a
 * desktop link. The size and text tests compare results directly, while one entry test hands the
 * text to the real gio program and checks what it launched. The link tests share a fixture that
 * moves the home, config, data and desktop folders into a temporary directory and puts a fake gio
 * first on PATH, so they can read back both the link and the gio calls made for it.
 */
#include "internal/window/window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using namespace corvanta;
using namespace std::chrono_literals;

using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// The expected sizes fit one rule: divide the screen by the scale, then take 85 % of the width and
// 90 % of the height, cut to whole numbers. For 2560x1440 at 1.25 that is 2048x1152, then
// 1740.8x1036.8, so 1740x1036. A side of 0 or less gives 1600x950 instead.
TEST(WindowSize, SizeFromScreen) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int w, h;
    double scale;
    int want_w, want_h;
  } cases[] = {
      {0, 0, 1, 1600, 950},                                                                        // metrics read as 0
      {0, 1080, 1, 1600, 950},                                                                     // one side missing
      {1920, 0, 1.5, 1600, 950},      {-1, -1, 1, 1600, 950},       {1920, 1080, 1.5, 1088, 648},  // 150 % scaling
      {2560, 1440, 1.25, 1740, 1036}, {3840, 2160, 2, 1632, 972},                                  // 4K at scale 2
      {1920, 1080, 1, 1632, 972},     {1366, 768, 1, 1161, 691},    {1, 1, 1, 0, 0},  // truncated, not rounded
      {1920, 1080, 0, 1632, 972},                                                     // an unusable scale counts as 1
      {1920, 1080, -2, 1632, 972},    {1920, 1080, nan, 1632, 972},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.scale);
    auto got = window::CalculateWindowSize(c.w, c.h, c.scale);
    EXPECT_EQ(got.width, c.want_w);
    EXPECT_EQ(got.height, c.want_h);
  }
}

TEST(WindowSize, NoDisplayNoScreen) {
  ScopedEnv d("DISPLAY", std::nullopt);
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  auto info = window::GetScreenInfo();
  EXPECT_EQ(info.width, 0);
  EXPECT_EQ(info.height, 0);
  auto size = window::CalculateWindowSize(info.width, info.height, info.dpi_scale);
  EXPECT_EQ(size.width, 1600);
  EXPECT_EQ(size.height, 950);
  testing::internal::CaptureStderr();
  window::ShowErrorMessageBox("缺少运行组件", "第一行\n第二行");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "缺少运行组件: 第一行\n第二行\n");
}

TEST(WindowDesktopEntry, TextOfAPlainLink) {
  EXPECT_EQ(window::DesktopEntryText("Corvanta", "/opt/corvanta/corvanta", "/home/u/.local/share/corvanta"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Corvanta\n"
            "Exec=\"/opt/corvanta/corvanta\"\n"
            "Path=/home/u/.local/share/corvanta\n"
            "Terminal=false\n");
}

TEST(WindowDesktopEntry, PercentSignsAreDoubled) {
  // The format reads "%f", "%u"... as field codes even inside quotes. (GLib cannot launch
  // such a program path at all: it looks for the file before undoing "%%".)
  EXPECT_NE(window::DesktopEntryText("C", "/opt/50%f/c", "/w%u").find("Exec=\"/opt/50%%f/c\"\nPath=/w%u\n"),
            std::string::npos);
}

// GLib's own desktop-entry parser launches the link: the program and working folder it
// ends up with must be exactly the ones written, whatever characters they hold.
TEST(WindowDesktopEntry, LaunchesWithAwkwardPathsThroughARealParser) {
  if (process::look_path("gio").empty()) GTEST_SKIP() << "gio is not installed";
  const std::vector<std::string> names = {
      "plain",
      "with space",
      "quote\"and'apostrophe",
      "dollar$HOME`tick`",
      "back\\slash\\",
      " leading and trailing ",
      "中文 路径",
      "semi;colon=equals#hash",
      "new\nline",
  };
  TempDir root;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv display("DISPLAY", std::nullopt);
  int n = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string base = root.str() + "/" + std::to_string(n) + name;
    std::string script = base + "/bin/run me.sh";
    std::string work = base + "/work " + name;
    // The output path leaves the awkward name out, because it is pasted between single quotes into
    // the script, where the apostrophe case would end the quoting early.
    std::string out = root.str() + "/out" + std::to_string(n);
    fs::create_directories(work);
    // The script reports its real working folder, its own path and its argument count. The
    // expected count of 0 shows that no piece of the path or the entry was passed on as an
    // argument.
    write_file(script, "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$(pwd -P)\" \"$0\" \"$#\" > '" + out + "'\n", 0755);
    std::string link = root.str() + "/link" + std::to_string(n) + ".desktop";
    write_file(link, window::DesktopEntryText("Corvanta " + name, script, work));
    ++n;

    process::Options opts;
    opts.program = "gio";
    opts.args = {"launch", link};
    auto r = process::run(std::move(opts));
    ASSERT_FALSE(r.error.has_value()) << r.error->message() << " " << r.result.err << "\n" << read_file(link);
    // gio may return before the launched script has written its file, so the test polls for up to
    // 5 s instead of reading at once.
    testkit::eventually([&] { return !read_file(out).empty(); }, 5s, 50ms);
    // pwd -P prints the folder with symbolic links resolved, so the expected side must be made
    // canonical too.
    EXPECT_EQ(read_file(out), fs::canonical(work).string() + "\n" + script + "\n0\n") << read_file(link);
  }
}

class WindowDesktopLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder name other than Desktop shows that the location is read from user-dirs.dirs, with
    // $HOME expanded, and not assumed.
    write_file(home_.str() + "/cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    fs::create_directories(desktop());
    // This fake gio appends each argument as a line of its own, so the log shows the exact calls
    // and does not exist until the first one.
    write_file(home_.str() + "/bin/gio",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + gio_log() + "'; done\n", 0755);
  }
  std::string desktop() const { return home_.str() + "/桌面"; }
  std::string link() const { return desktop() + "/Corvanta.desktop"; }
  std::string gio_log() const { return home_.str() + "/gio.log"; }

  // Declared first because the variables below are built from its path. Members are destroyed in
  // reverse order, so the ScopedEnv objects end before the folder does.
  TempDir home_;
  ScopedEnv h_{"HOME", home_.str()};
  ScopedEnv c_{"XDG_CONFIG_HOME", home_.str() + "/cfg"};
  ScopedEnv d_{"XDG_DATA_HOME", home_.str() + "/data"};
  ScopedEnv e_{"XDG_DESKTOP_DIR", std::nullopt};
  ScopedEnv r_{"XDG_RUNTIME_DIR", home_.str() + "/run"};
  ScopedEnv p_{"PATH", home_.str() + "/bin:" + std::string(std::getenv("PATH"))};
};

TEST_F(WindowDesktopLink, CreatedOnceExecutableAndMarkedTrusted) {
  // Nothing listens at this address. The fake gio never connects, so it is enough that the
  // variable is set.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.str() + "/bus");
  EXPECT_FALSE(window::desktopLinkExists("Corvanta"));
  ASSERT_TRUE(window::EnsureDesktopLink("Corvanta").has_value());
  ASSERT_TRUE(window::desktopLinkExists("Corvanta"));

  const std::string work = home_.str() + "/data/corvanta";
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_EQ(read_file(link()), window::DesktopEntryText("Corvanta", fs::read_symlink("/proc/self/exe"), work));
  struct stat st;
  ASSERT_EQ(::stat(link().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(gio_log()), "set\n" + link() + "\nmetadata::trusted\ntrue\n");
  // Nothing else was left on the desktop.
  EXPECT_EQ(std::distance(fs::directory_iterator(desktop()), fs::directory_iterator()), 1);

  // A link that is there is left alone, whatever it holds; a deleted one comes back.
  write_file(link(), "edited by the user\n");
  ASSERT_TRUE(window::EnsureDesktopLink("Corvanta").has_value());
  EXPECT_EQ(read_file(link()), "edited by the user\n");
  fs::remove(link());
  ASSERT_TRUE(window::EnsureDesktopLink("Corvanta").has_value());
  EXPECT_NE(read_file(link()).find("Exec="), std::string::npos);
}

TEST_F(WindowDesktopLink, NoSessionBusNoTrustMark) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ASSERT_TRUE(window::EnsureDesktopLink("Corvanta").has_value());
  EXPECT_TRUE(fs::exists(link()));
  // The log would exist after a single gio call, so its absence shows that none was made, while
  // the link itself is still created.
  EXPECT_FALSE(fs::exists(gio_log()));
}

TEST_F(WindowDesktopLink, MachineWithoutADesktopFolderIsNoError) {
  fs::remove_all(desktop());
  auto r = window::EnsureDesktopLink("Corvanta");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The configured folder is gone, and neither it nor a Desktop folder under the home may be
  // created for the link.
  EXPECT_FALSE(fs::exists(desktop()));
  EXPECT_FALSE(fs::exists(home_.str() + "/Desktop"));
}
