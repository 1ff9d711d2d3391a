/*
 * Checks the folder lookup, the xdg-open hand-over, the web view's helper check and the behaviour
 * without a display. The tests work on process-wide state, namely environment variables and in one
 * case the current folder, mostly pointed at temporary folders. The opener tests put a shell
 * script named xdg-open first on PATH and read back what it logged, so no real browser starts. The
 * check of the linked web-view library needs its helper programs installed on the machine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/testing.h"
#include "platform/os/desktop.h"
#include "platform/os/folders.h"
#include "platform/os/open.h"

namespace fs = std::filesystem;
using namespace corvanta;

using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

// Covers the outcomes of base_dir(): the fallback under home, an absolute variable with its
// trailing slash removed, and a relative one ignored. The last block unsets HOME, which forces
// home_dir() to the password database.
TEST(OsFolders, BaseDirectoriesFollowXdgVariables) {
  TempDir home;
  ScopedEnv h("HOME", home.str());
  {
    ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv d("XDG_DATA_HOME", std::nullopt);
    ScopedEnv s("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(*os::config_dir(), home.str() + "/.config");
    EXPECT_EQ(*os::data_home(), home.str() + "/.local/share");
    EXPECT_EQ(*os::state_home(), home.str() + "/.local/state");
  }
  {
    ScopedEnv c("XDG_CONFIG_HOME", "/x/conf/");
    ScopedEnv d("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(*os::config_dir(), "/x/conf");
    EXPECT_EQ(*os::data_home(), home.str() + "/.local/share");
  }
  {
    ScopedEnv h2("HOME", std::nullopt);
    ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
    // The password database still knows a home folder for the user.
    auto home_now = os::home_dir();
    ASSERT_TRUE(home_now.has_value());
    EXPECT_EQ(*os::config_dir(), *home_now + "/.config");
  }
}

// Each row fixes the text of user-dirs.dirs and the variable, and names the folder user_dir() must
// choose; nullopt means no file or no variable.
TEST(OsFolders, UserDirsFromFileEnvironmentAndDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // user-dirs.dirs text
    std::optional<std::string> env;   // XDG_DESKTOP_DIR
    std::string want;                 // "~" stands for the home folder
  };
  const std::vector<Case> cases = {
      {"no file, no variable", std::nullopt, std::nullopt, "~/Desktop"},
      {"home relative", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", std::nullopt, "~/桌面"},
      {"absolute with trailing slash", "XDG_DESKTOP_DIR=\"/srv/desk/\"\n", std::nullopt, "/srv/desk"},
      {"shell escapes", "XDG_DESKTOP_DIR=\"$HOME/a \\\"b\\\" \\$c\"\n", std::nullopt, "~/a \"b\" $c"},
      {"relative entry ignored", "XDG_DESKTOP_DIR=\"desk\"\n", std::nullopt, "~/Desktop"},
      {"commented out", "# XDG_DESKTOP_DIR=\"$HOME/x\"\n", std::nullopt, "~/Desktop"},
      {"other variable", "XDG_DESKTOP_DIRS=\"$HOME/x\"\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", std::nullopt, "~/Desktop"},
      {"$HOME prefix of a longer name", "XDG_DESKTOP_DIR=\"$HOMEX/d\"\n", std::nullopt, "~/Desktop"},
      {"unterminated", "XDG_DESKTOP_DIR=\"$HOME/d\n", std::nullopt, "~/Desktop"},
      {"last one wins", "XDG_DESKTOP_DIR=\"$HOME/a\"\n  XDG_DESKTOP_DIR = \"$HOME/b\"\n", std::nullopt, "~/b"},
      {"variable when the file is silent", "XDG_MUSIC_DIR=\"$HOME/m\"\n", "/env/desk", "/env/desk"},
      {"file before variable", "XDG_DESKTOP_DIR=\"$HOME/f\"\n", "/env/desk", "~/f"},
      {"relative variable ignored", std::nullopt, "desk", "~/Desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv h("HOME", home.str());
    // The config folder is deliberately not ~/.config, so finding the file shows that user_dir()
    // goes through config_dir().
    ScopedEnv cfg("XDG_CONFIG_HOME", home.str() + "/cfg");
    ScopedEnv e("XDG_DESKTOP_DIR", c.env);
    if (c.file) write_file(home.str() + "/cfg/user-dirs.dirs", *c.file);
    std::string want = c.want.starts_with("~") ? home.str() + c.want.substr(1) : c.want;
    auto got = os::user_dir(os::UserDir::Desktop);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

TEST(OsFolders, PicturesFolder) {
  TempDir home;
  ScopedEnv h("HOME", home.str());
  ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv e("XDG_PICTURES_DIR", std::nullopt);
  EXPECT_EQ(*os::user_dir(os::UserDir::Pictures), home.str() + "/Pictures");
  // Written after the first lookup: the next one must see it, since nothing is cached. Both keys
  // stand in the file, so each folder must pick its own.
  write_file(home.str() + "/.config/user-dirs.dirs",
             "XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_PICTURES_DIR=\"$HOME/图片\"\n");
  EXPECT_EQ(*os::user_dir(os::UserDir::Pictures), home.str() + "/图片");
  EXPECT_EQ(*os::user_dir(os::UserDir::Desktop), home.str() + "/桌面");
}

// A stand-in xdg-open on PATH that records its arguments, one per line.
class OsOpen : public ::testing::Test {
 protected:
  // Call this before opening anything: without the script, PATH would lead on to /usr/bin and a
  // real xdg-open there.
  void install(const std::string& body) { write_file(bin_.str() + "/xdg-open", "#!/bin/sh\n" + body, 0755); }
  std::string log() const { return bin_.str() + "/args.log"; }
  TempDir bin_;
  // bin_ must be declared before path_, whose initialiser uses it. The system folders stay on PATH
  // because the scripts call programs such as sleep.
  ScopedEnv path_{"PATH", bin_.str() + ":/usr/bin:/bin"};
};

TEST_F(OsOpen, PassesTheAddressAsOneArgument) {
  install("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log() + "'; done\n");
  // A shell would split this at the blank and act on &, $(id) and ;. The script logs one line per
  // argument, so a single unchanged line proves it arrived whole.
  const std::string url = "https://example.com/a b?c=1&d=$(id);x";
  ASSERT_TRUE(os::open_url(url).has_value());
  EXPECT_EQ(read_file(log()), url + "\n");
}

TEST_F(OsOpen, RefusesOtherSchemesWithoutRunningAnything) {
  install("echo ran >> '" + log() + "'\n");
  for (const char* url : {"file:///etc/passwd", "-h", "javascript:alert(1)", "smb://host/share", "http:/one-slash", "",
                          "https://", "mailto:", "mailto:-h"}) {
    SCOPED_TRACE(url);
    auto r = os::open_url(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("不支持打开该地址"), std::string::npos);
  }
  // Schemes match in any letter case. Exactly two "ran" lines also show that none of the refused
  // addresses reached the opener.
  EXPECT_TRUE(os::open_url("HTTP://127.0.0.1:1/").has_value());
  EXPECT_TRUE(os::open_url("MAILTO:help@corvanta.cn").has_value());
  EXPECT_EQ(read_file(log()), "ran\nran\n");
}

TEST_F(OsOpen, FailureCarriesTheOpenersMessage) {
  install("echo 'no method available' >&2\nexit 3\n");
  auto r = os::open_url("http://127.0.0.1:1/");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("exit status 3"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("no method available"), std::string::npos);
}

TEST_F(OsOpen, OpenerThatStaysIsNotKilled) {
  // A browser run in the foreground by xdg-open must outlive the hand-over wait.
  install("sleep 4\necho done >> '" + log() + "'\n");
  // The script sleeps 4 s, longer than the 3 s hand-over time, so open_url() must report success
  // while it still runs. The later "done" shows that the process was left alive.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(os::open_url("http://127.0.0.1:1/").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  testkit::eventually([&] { return !read_file(log()).empty(); }, std::chrono::seconds(10),
                      std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(log()), "done\n");
}

TEST_F(OsOpen, OpenPathMakesThePathAbsolute) {
  install("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log() + "'; done\n");
  TempDir work;
  write_file(work.str() + "/-v 视频.mp4", "x");
  std::error_code ec;
  auto old = fs::current_path();
  // The relative name is resolved against this folder. The old one is restored before the
  // assertions, because a failing ASSERT leaves the test at once and later tests would run in the
  // wrong place.
  fs::current_path(work.str());
  auto r = os::open_path("-v 视频.mp4");
  auto missing = os::open_path("nothing-here.mp4");
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read_file(log()), work.str() + "/-v 视频.mp4\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(os::open_path("").has_value());
}

TEST(OsWebViewRuntime, HelpersOfTheLinkedLibraryArePresent) {
  auto rt = os::webview_runtime();
  EXPECT_TRUE(rt.complete()) << rt.helper_dir;
  EXPECT_NE(rt.helper_dir.find("webkit2gtk-4.1"), std::string::npos);
  EXPECT_EQ(rt.package, "libwebkit2gtk-4.1-0");
}

TEST(OsWebViewRuntime, MissingOrNotExecutableHelpersAreListed) {
  TempDir dir;
  write_file(dir.str() + "/WebKitWebProcess", "#!/bin/sh\n", 0755);
  // 0644 has no execute bit, so this file is listed although it exists.
  write_file(dir.str() + "/WebKitNetworkProcess", "#!/bin/sh\n", 0644);
  EXPECT_EQ(os::missing_webview_helpers(dir.str()), std::vector<std::string>{dir.str() + "/WebKitNetworkProcess"});
  fs::remove(dir.str() + "/WebKitWebProcess");
  // A directory can pass the execute check, so only the regular-file test rejects it.
  fs::create_directory(dir.str() + "/WebKitWebProcess");
  ::chmod((dir.str() + "/WebKitNetworkProcess").c_str(), 0755);
  EXPECT_EQ(os::missing_webview_helpers(dir.str()), std::vector<std::string>{dir.str() + "/WebKitWebProcess"});
}

TEST(OsDesktop, NoDisplayMeansNoScreenAndErrorsOnStandardError) {
  ScopedEnv d("DISPLAY", std::nullopt);
  ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
  // gui_init() decides once per process, so the display variables must be gone before its first
  // call, and later calls keep answering false.
  EXPECT_FALSE(os::gui_init());
  EXPECT_FALSE(os::primary_screen().has_value());
  ::testing::internal::CaptureStderr();
  os::show_error_dialog("缺少运行组件", "请安装");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "缺少运行组件: 请安装\n");
}
