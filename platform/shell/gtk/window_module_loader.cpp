// The program's side of the window module (see window_module.h): the graphical desktop
// functions and the GTK front, each loading the module on first use and calling into it.
// Without the module nothing graphical can start: the web-view runtime then reads as
// incomplete, naming what is missing, so the program's runtime check reports it.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os/desktop.h"
#include "platform/shell/gtk/gtk_frontend.h"
#include "platform/shell/gtk/window_module.h"

namespace corvanta {
namespace {

// The web view's package; it brings GTK and the rest of the window front with it.
constexpr const char* kWebViewPackage = "libwebkit2gtk-4.1-0";

// The system libraries the module links directly, and the package of each.
constexpr std::pair<std::string_view, const char*> kLibraryPackages[] = {
    {"libwebkit2gtk-4.1.so", "libwebkit2gtk-4.1-0"},
    {"libjavascriptcoregtk-4.1.so", "libjavascriptcoregtk-4.1-0"},
    {"libgtk-3.so", "libgtk-3-0"},
    {"libgdk-3.so", "libgtk-3-0"},
    {"libnotify.so", "libnotify4"},
};

struct Loaded {
  std::once_flag once;
  std::atomic<const shell::WindowModule*> module{nullptr};
  os::WebViewRuntime failure;  // what is missing when the module could not be loaded; set under `once`
};

Loaded& loaded() {
  static Loaded* l = new Loaded();  // read by any thread until the process ends
  return *l;
}

// The module sits beside the executable; /proc/self/exe names the real file, so a link
// to the program elsewhere still finds it.
std::filesystem::path module_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : exe.parent_path()) / shell::kWindowModuleFile;
}

const shell::WindowModule* load() {
  Loaded& l = loaded();
  std::call_once(l.once, [&l] {
    const auto path = module_path();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      l.failure = shell::detail::runtime_for_load_error(path, why ? why : "");
      return;
    }
    using Entry = const shell::WindowModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, shell::kWindowModuleEntry));
    if (!entry) {
      const char* why = ::dlerror();
      l.failure = shell::detail::runtime_for_load_error(path, why ? why : shell::kWindowModuleEntry);
      return;
    }
    l.module.store(entry());
  });
  return l.module.load();
}

}  // namespace

namespace os {

bool gui_init() {
  const auto* m = load();
  return m && m->gui_init();
}

// Nothing has started GTK before the module is loaded, so no thread is the GUI thread.
bool on_gui_thread() {
  const auto* m = loaded().module.load();
  return m && m->on_gui_thread();
}

std::optional<ScreenMetrics> primary_screen() {
  const auto* m = load();
  return m ? m->primary_screen() : std::nullopt;
}

void show_error_dialog(const std::string& title, const std::string& message) {
  if (const auto* m = load()) return m->show_error_dialog(title, message);
  std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
  std::fflush(stderr);
}

WebViewRuntime webview_runtime() {
  if (const auto* m = load()) return m->webview_runtime();
  return loaded().failure;
}

}  // namespace os

namespace shell {

// A file the loader could not find reads "<file>: cannot open shared object file: ...";
// any other failure is shown as the loader words it (its messages name the file).
os::WebViewRuntime detail::runtime_for_load_error(const std::string& path, std::string_view message) {
  os::WebViewRuntime rt;
  rt.helper_dir = std::filesystem::path(path).parent_path().string();
  rt.package = kWebViewPackage;
  constexpr std::string_view kAbsent = ": cannot open shared object file";
  size_t at = message.find(kAbsent);
  if (at == std::string_view::npos) {
    rt.missing.emplace_back(message.empty() ? std::string_view(path) : message);
    return rt;
  }
  std::string_view file = message.substr(0, at);
  rt.missing.emplace_back(file);
  for (const auto& [library, package] : kLibraryPackages)
    if (file.starts_with(library)) rt.package = package;
  return rt;
}

std::unique_ptr<Frontend> make_gtk_frontend() {
  const auto* m = load();
  return m ? m->make_frontend() : nullptr;
}

}  // namespace shell
}  // namespace corvanta
