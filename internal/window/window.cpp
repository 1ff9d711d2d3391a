#include "internal/window/window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "base/gofmt.h"
#include "platform/os/desktop.h"
#include "platform/os/folders.h"
#include "platform/process/process.h"

namespace corvanta::window {
namespace fs = std::filesystem;

namespace {

// Where the program runs when started from the link: its own data folder, never the
// folder of the executable.
constexpr const char* kDataFolderName = "corvanta";

// A "string" value of a desktop entry: backslash and control characters escaped, and
// spaces at either end kept (parsers trim them otherwise).
std::string escape_value(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ': {
        bool edge = i == 0 || s.find_first_not_of(' ', i) == std::string_view::npos;
        out += edge ? "\\s" : " ";
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

// One argument of the Exec key: always quoted, with the characters that stay special
// inside quotes escaped, and "%" doubled (field codes).
std::string exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
  return out;
}

Result<std::string> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message()));
  return p.string();
}

Result<std::string> program_data_dir() {
  auto base = os::data_home();
  if (!base) return fail(base.error());
  return *base + "/" + kDataFolderName;
}

// File managers that show desktop files as launchers ask for a "trusted" mark in GVfs
// metadata, which lives on the session bus; without a bus there is nothing to ask.
void mark_trusted(const std::string& path) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  bool has_bus = (bus && *bus) || (runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec));
  if (!has_bus || process::look_path("gio").empty()) return;
  process::Options opts;
  opts.program = "gio";
  opts.args = {"set", path, "metadata::trusted", "true"};
  opts.stdout_mode = process::Output::Discard;
  opts.stderr_mode = process::Output::Discard;
  auto child = process::Child::start(std::move(opts));
  if (!child) return;
  if (!(*child)->wait_for(std::chrono::seconds(5))) (*child)->kill();
}

Result<std::string> desktop_link_path(const std::string& name) {
  auto desktop = os::user_dir(os::UserDir::Desktop);
  if (!desktop) return fail(desktop.error());
  return *desktop + "/" + name + ".desktop";
}

}  // namespace

ScreenInfo GetScreenInfo() {
  ScreenInfo info;
  auto screen = os::primary_screen();
  if (!screen) return info;
  info.width = screen->width;
  info.height = screen->height;
  info.dpi_scale = screen->scale > 0 ? screen->scale : 1;
  info.scaled_width = static_cast<int>(info.width * info.dpi_scale);
  info.scaled_height = static_cast<int>(info.height * info.dpi_scale);
  return info;
}

WindowSize CalculateWindowSize(int width, int height, double scale) {
  if (width < 1 || height < 1) return {1600, 950};
  // A scale that is not a positive number would give an unusable size.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  return {static_cast<int>(double(width) * 0.85 / scale), static_cast<int>(double(height) * 0.90 / scale)};
}

void ShowErrorMessageBox(const std::string& title, const std::string& message) {
  os::show_error_dialog(title, message);
}

bool desktopLinkExists(const std::string& name) {
  auto path = desktop_link_path(name);
  if (!path) return false;
  std::error_code ec;
  return fs::exists(*path, ec);
}

std::string DesktopEntryText(const std::string& name, const std::string& executable, const std::string& work_dir) {
  std::string t = "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Version=1.0\n";
  t += "Name=" + escape_value(name) + "\n";
  t += "Exec=" + escape_value(exec_argument(executable)) + "\n";
  t += "Path=" + escape_value(work_dir) + "\n";
  t += "Terminal=false\n";
  return t;
}

Result<void> EnsureDesktopLink(const std::string& name) {
  if (desktopLinkExists(name)) return {};
  auto exe = executable_path();
  if (!exe) return fail(errorf("获取可执行文件路径失败: %w", exe.error()));

  auto link = desktop_link_path(name);
  if (!link) return fail(errorf("创建桌面快捷方式失败: %w", link.error()));
  fs::path desktop = fs::path(*link).parent_path();
  std::error_code ec;
  // A machine without a desktop (a server, a bare window manager) gets no link, and that is fine.
  if (!fs::is_directory(desktop, ec)) return {};

  auto work = program_data_dir();
  if (!work) return fail(errorf("创建桌面快捷方式失败: %w", work.error()));
  fs::create_directories(*work, ec);
  if (ec) return fail(errorf("创建桌面快捷方式失败: %w (%s)", Error(ec.message()), *work));

  // Written aside and moved into place, so the desktop never shows a half-written file.
  std::string tmp = (desktop / ("." + name + ".desktop.tmp")).string();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << DesktopEntryText(name, *exe, *work);
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return fail(errorf("创建桌面快捷方式失败: %w (%s)", Error("写入失败"), tmp));
    }
  }
  if (::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), link->c_str()) != 0) {
    Error err(std::error_code(errno, std::generic_category()).message());
    fs::remove(tmp, ec);
    return fail(errorf("创建桌面快捷方式失败: %w (%s)", err, *link));
  }
  mark_trusted(*link);
  return {};
}

}  // namespace corvanta::window
