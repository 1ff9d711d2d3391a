// The program's entry point: start-up in its fixed order. Each stage relies on what the
// stages before it have set up.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "base/allocator.h"
#include "base/log.h"
#include "core/middleware/assets/assets.h"
#include "core/services/canvasagent/canvasagent.h"
#include "internal/config/config.h"
#include "internal/crashlog/crashlog.h"
#include "internal/mediaserver/mediaserver.h"
#include "internal/runtime/runtime.h"
#include "internal/webview2/webview2.h"
#include "internal/window/window.h"
#include "main/front.h"
#include "main/wiring.h"
#include "platform/cdp/cdp.h"
#include "platform/httpserver/httpserver.h"
#include "platform/shell/access.h"
#include "platform/shell/application.h"
#include "platform/shell/embedded.h"
#include "platform/shell/headless_frontend.h"
#include "platform/shell/signals.h"

namespace {

using namespace corvanta;
namespace fs = std::filesystem;

// Process-wide settings everything after them assumes, so they come before anything else.
void setup_process() {
  // Before any thread starts: calls that build large answers reuse the memory they freed.
  allocator::keep_freed_memory();
  // A closed pipe or socket is an error value for the writer, never a signal that ends us.
  std::signal(SIGPIPE, SIG_IGN);
  // Numbers are written and read in the C form whatever the user's locale says.
  std::setlocale(LC_NUMERIC, "C");
}

// Ends the process without running static destructors: background threads (jobs, the
// media server, downloads) end with it, as they would at the end of main in Go.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The crash log, right after the process settings, so everything after it is covered.
void open_crash_log() { crashlog::Init(); }

// config.json, data/ and temp/ hang off the working folder. Started in its own folder (a
// double click in a file manager, or ./corvanta in the build folder), the program moves to
// its data folder instead, so nothing lands beside it; a config.json that is already
// beside it is still found there.
void leave_program_folder() {
  auto layout = runtime::ResolveLayout();
  if (!layout) return;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || !fs::equivalent(cwd, layout->ExecDir, ec) || ec) return;
  fs::path data;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && fs::path(x).is_absolute())
    data = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    data = fs::path(h) / ".local/share";
  else
    return;
  fs::create_directories(data, ec);
  data /= "corvanta";
  // The program's own folder is the user's alone.
  if (!ec && ::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  if (!ec) fs::current_path(data, ec);
  if (ec) log::warn("[运行时] 无法进入数据目录 %s: %v", data.string(), ec.message());
}

// The web view's runtime, checked before any thread or server starts: without it no window
// can show; the user is told which package to install and the process ends with status 0.
// Headless, no web view is used.
void check_webview_runtime(bool headless) {
  if (headless) return;
  if (!webview2::CheckAndInstall("runtimes/install/MicrosoftEdgeWebview2Setup.exe", window::ShowErrorMessageBox))
    finish(0);
}

// The desktop link, once the runtime is known to be there, on a thread of its own; start-up
// does not wait for it.
void start_desktop_link() {
  std::thread([] {
    crashlog::Catch("window.desktopLink", [] {
      if (auto r = window::EnsureDesktopLink("Corvanta"); !r) log::info("[快捷方式] %v", r.error());
    });
  }).detach();
}

// Render-browser profiles that earlier runs left behind (a run killed outright cannot delete
// its own), on a thread of its own; start-up does not wait for it.
void remove_stale_browser_profiles() {
  std::thread([] { crashlog::Catch("post.browser.sweep", [] { cdp::remove_stale_profiles(); }); }).detach();
}

// The installation's ffmpeg folder in front of the search path, before the configuration
// and the services look for the tools.
void setup_search_path() {
  if (auto r = runtime::SetupEnvironment(); !r) log::info("[运行时] PATH 注入失败: %v", r.error());
}

// The configuration, before the application and the services that read it; on failure the
// defaults that Init left in place are used.
void load_config() {
  if (auto r = config::Init(); !r) log::info("[配置] 加载失败，已回落默认配置: %v", r.error());
}

}  // namespace

int main() {
  setup_process();
  open_crash_log();
  leave_program_folder();
  const bool headless = shell::headless_requested();
  check_webview_runtime(headless);
  start_desktop_link();
  remove_stale_browser_profiles();
  setup_search_path();
  load_config();

  shell::AppOptions opts;
  opts.name = "Corvanta";
  opts.description = "A video editing tool";
  opts.tag = "shell";
  opts.ui.access = shell::UiAccess::create();
  opts.ui.port_file = "data/ui-port";
  shell::Application app(opts);
  // The canvas assistant's UI events go through the application from now on.
  services::canvasagent::BindApp(&app);
  // The UI server listens before the media server takes its free port, so the UI keeps the
  // port (its origin, and with it its local storage) it had before.
  if (auto r = app.serve(); !r) {
    log::error("[启动] %v", r.error());
    finish(1);
  }
  const auto& access = *opts.ui.access;

  // The local-file middleware, once the UI's origin and session exist: only the UI (its
  // session cookie, or its own origin, and the run's media token).
  middleware::assets::Middleware local_files(middleware::assets::Access::cookie(
      access.origin(), std::string(shell::UiAccess::kCookieName), access.session(), access.media_token()));
  mediaserver::SetAssetChannelURL(access.origin());

  // The loopback media server, behind the local-file middleware, after the UI server took its port.
  auto media = mediaserver::Start(httpserver::chain({local_files.AsMiddleware()}, mediaserver::NotFound));
  if (!media)
    log::info("[媒体服务] 启动失败，素材预览回退到资产通道: %v", media.error());
  else
    log::info("[媒体服务] 已启动: %s", (*media)->base_url());

  // The asset handler chain of the web view, outermost first; the embedded UI last.
  app.set_assets({mediaserver::MediaBaseURLRoute(access.media_token()), local_files.AsMiddleware()},
                 shell::serve_embedded(shell::ui_files()));

  // The services, once the configuration is loaded (the wiring's first phase).
  wiring::Services services = wiring::build();

  // Their bound methods registered with the application in registration order, which is also
  // the order their start-up hooks run in; the UI's calls can arrive from here on.
  if (auto r = wiring::bind_all(app, services); !r) {
    log::error("[启动] 绑定服务失败: %v", r.error());
    finish(1);
  }
  shell::quit_on_signals([&app] { app.quit(); });
  app.set_frontend(make_front(app, headless));

  // The wiring's second phase, which needs the application: event listeners, and the clip
  // service's start-up recovery, before the window opens.
  wiring::connect(app, services);

  // The main window, sized from the screen.
  shell::WindowOptions window;
  window.title = "Corvanta v2.0";
  window.red = 6;
  window.green = 7;
  window.blue = 15;
  window.alpha = 255;
  window.browser_args = {"--autoplay-policy=no-user-gesture-required"};
  window_size(window, headless);

  // The event loop; the services stop after it ends.
  if (auto r = app.run(window); !r) {
    log::error("[启动] 事件循环异常退出: %v", r.error());
    finish(1);
  }
  wiring::stop(services);
  // The render browsers and their profiles: finish() runs no destructor that would close them.
  cdp::Browser::close_all();
  finish(0);
}
