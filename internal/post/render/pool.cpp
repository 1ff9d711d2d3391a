/*
 * Lends out tabs of one shared headless browser, at most `size_` at a time. Acquire takes a slot,
 * starts a browser if none is running or the last one died, and opens a tab; Release ends the
 * lease's context, closes the tab and frees the slot, so a successful Acquire needs exactly one
 * Release. `mu_` guards the browser and `slot_mu_` the slot count and background closers; where
 * both are held, `mu_` is taken first. The path of the browser program is remembered for the whole
 * process.
 */
#include "internal/post/render/pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "base/filepath.h"
#include "base/guard.h"
#include "platform/process/process.h"

namespace corvanta::post::render {

namespace {

using namespace std::chrono_literals;

std::mutex discovery_mu;  // guards found_path
std::string found_path;

// True for whatever exists and is not a folder; stat follows symbolic links, so a link counts as
// its target.
bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const Error& not_found() {
  static const Error e("未找到 Chrome / Chromium / Edge，请安装任一 Chromium 内核浏览器");
  return e;
}

// The caller must hold discovery_mu. A remembered path is answered while the file still exists;
// once it is gone, the candidates are searched again in order and the first hit is remembered.
Result<std::string> find_locked(const std::vector<std::string>& candidates) {
  if (!found_path.empty()) {
    struct stat st {};
    if (::stat(found_path.c_str(), &st) == 0) return found_path;
    found_path.clear();
  }
  for (const std::string& c : candidates) {
    std::string hit;
    if (c.find('/') == std::string::npos) {
      hit = process::look_path(c);
    } else if (::access(c.c_str(), X_OK) == 0 && is_regular_file(c)) {
      hit = c;
    }
    if (!hit.empty()) {
      auto a = filepath::abs(hit);
      found_path = a ? *a : hit;
      return found_path;
    }
    // An absolute path to a file without execute permission is still accepted, so the failure then
    // shows at launch.
    if (!c.empty() && c[0] == '/' && is_regular_file(c)) {
      found_path = c;
      return found_path;
    }
  }
  return fail(not_found());
}

}  // namespace

namespace detail {

// Linux install folders stand where the Windows program folders would: the user's own
// folder first, then the system-wide ones.
std::vector<std::string> BrowserCandidates() {
  std::string home = env_or_empty("HOME");
  return {
      "chrome",
      "chromium",
      "chromium-browser",
      "google-chrome",
      "msedge",
      home + "/.local/share/google-chrome/chrome",
      "/opt/google/chrome/chrome",
      "/usr/lib/chromium/chromium",
      "/snap/bin/chromium",
      "/opt/chromium/chrome",
      "/opt/microsoft/msedge/msedge",
      "/usr/bin/microsoft-edge",
  };
}

// Forgets the remembered path first, so the given list decides. A hit is remembered in turn and
// also answers later FindBrowser calls.
Result<std::string> FindBrowserIn(const std::vector<std::string>& candidates) {
  std::lock_guard lock(discovery_mu);
  found_path.clear();
  return find_locked(candidates);
}

}  // namespace detail

Result<std::string> FindBrowser() {
  std::lock_guard lock(discovery_mu);
  return find_locked(detail::BrowserCandidates());
}

std::vector<std::string> BrowserSwitches() {
  // Frame capture leans on several of these: the throttling and backgrounding switches keep timers
  // and drawing at full speed in tabs that are not in front, scale factor 1 makes a CSS pixel one
  // screenshot pixel, and the fixed sRGB profile keeps colours independent of the machine.
  std::vector<std::string> s = {
      "--no-first-run",
      "--no-default-browser-check",
      "--headless",
      "--hide-scrollbars",
      "--mute-audio",
      "--disable-gpu",
      "--enable-unsafe-swiftshader",
      "--force-device-scale-factor=1",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-background-networking",
      "--disable-component-update",
      "--enable-features=NetworkService,NetworkServiceInProcess",
      "--disable-features=site-per-process,Translate,BlinkGenPropertyTrees",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-extensions",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-prompt-on-repost",
      "--disable-sync",
      "--force-color-profile=srgb",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--enable-automation",
      "--password-store=basic",
      "--use-mock-keychain",
  };
  // Popups stay blocked: a template's window.open would take the foreground, and the scene
  // behind it would get no more animation frames until the render's deadline.
  // Chromium refuses to start its sandbox as root; everyone else keeps it.
  if (::geteuid() == 0) s.push_back("--no-sandbox");
  return s;
}

// Only finds the program; the browser itself starts with the first Acquire.
Result<std::unique_ptr<BrowserPool>> NewBrowserPool(int size) {
  auto path = FindBrowser();
  if (!path) return fail(path.error());
  return std::unique_ptr<BrowserPool>(new BrowserPool(*path, size));
}

// A size of 0 or less becomes 1, since Acquire could otherwise never get a slot.
BrowserPool::BrowserPool(std::string exec_path, int size)
    : exec_path_(std::move(exec_path)), size_(std::max(1, size)) {}

BrowserPool::~BrowserPool() { Close(); }

Result<Lease> BrowserPool::Acquire(const Context& ctx) {
  if (ctx.done()) return fail(*ctx.err());
  {
    std::unique_lock lock(slot_mu_);
    // The wait answers false only when the context ended with no slot free, and then no slot has
    // been taken.
    if (!slot_cv_.wait(lock, ctx.stop_token(), [&] { return in_use_ < size_; })) return fail(*ctx.err());
    ++in_use_;
  }
  // Each failure after this point must call it, or the pool would shrink by one slot for good.
  auto give_back = [&] {
    std::lock_guard lock(slot_mu_);
    --in_use_;
    slot_cv_.notify_all();
  };
  std::shared_ptr<cdp::Browser> browser;
  {
    std::lock_guard lock(mu_);
    // Closing a dead browser may take time, so a background thread does it. The move leaves
    // `browser_` null, which makes the next block launch a new one.
    if (started_ && browser_ && !browser_->alive()) {
      std::shared_ptr<cdp::Browser> dead = std::move(browser_);
      std::lock_guard slots(slot_mu_);
      background_.push_back(guard::thread("post.browser.flush", [dead] { dead->close(); }));
    }
    if (!started_ || !browser_) {
      cdp::LaunchOptions opts;
      opts.exec_path = exec_path_;
      opts.switches = BrowserSwitches();
      // Render tabs draw templates, which must reach nothing beyond what their tab may read.
      opts.offline = true;
      // The launch happens under `mu_`, so callers arriving together wait for it and share one
      // browser.
      auto b = cdp::Browser::launch(opts, ctx);
      if (!b) {
        give_back();
        return fail(Error::wrap("启动浏览器失败: " + b.error().message(), {b.error()}));
      }
      browser_ = std::move(*b);
      started_ = true;
    }
    // The copied pointer keeps the browser object alive after `mu_` is released.
    browser = browser_;
  }
  auto tab = browser->new_tab(ctx);
  if (!tab) {
    give_back();
    return fail(tab.error());
  }
  // The lease's context ends with the caller's; its end closes the tab, so the caller's
  // next browser action fails.
  auto cc = with_cancel(ctx);
  Lease lease;
  lease.tab = std::move(*tab);
  lease.ctx = cc.ctx;
  lease.cancel = cc.cancel;
  return lease;
}

// Waits up to 5 s for the tab to close, then frees the slot either way. A slower close goes on in
// the background, so for a while more than `size_` tabs may be open.
void BrowserPool::Release(Lease& lease) {
  if (lease.cancel) lease.cancel();
  if (lease.tab) {
    // Shared ownership lets the closer thread go on using the tab and the promise after this
    // function has returned.
    auto tab = std::make_shared<std::unique_ptr<cdp::Tab>>(std::move(lease.tab));
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::jthread closer = guard::thread("post.browser.release", [tab, done] {
      (*tab)->close();
      done->set_value();
    });
    if (fut.wait_for(5s) == std::future_status::ready) {
      closer.join();
    } else {
      std::lock_guard lock(slot_mu_);
      background_.push_back(std::move(closer));
    }
  }
  std::lock_guard lock(slot_mu_);
  --in_use_;
  slot_cv_.notify_all();
}

void BrowserPool::Flush() {
  std::lock_guard lock(mu_);
  std::shared_ptr<cdp::Browser> old;
  {
    std::lock_guard slots(slot_mu_);
    // A browser with leases out is left running. Otherwise the state is reset under both locks,
    // and the next Acquire launches anew.
    if (in_use_ > 0) return;
    old = std::move(browser_);
    browser_.reset();
    started_ = false;
    if (old) background_.push_back(guard::thread("post.browser.flush", [old] { old->close(); }));
  }
}

void BrowserPool::Close() {
  std::shared_ptr<cdp::Browser> b;
  {
    std::lock_guard lock(mu_);
    b = browser_;
  }
  if (b) b->close();
  std::vector<std::jthread> bg;
  {
    std::lock_guard lock(slot_mu_);
    // The threads are swapped out under the lock and joined outside it, so a slow close does not
    // block users of `slot_mu_`.
    bg.swap(background_);
  }
  bg.clear();  // joins
}

// Answers 0 when no browser is running.
int BrowserPool::BrowserPid() {
  std::lock_guard lock(mu_);
  return browser_ && browser_->alive() ? browser_->pid() : 0;
}

}  // namespace corvanta::post::render
