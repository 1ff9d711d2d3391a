// The headless browser that draws frame templates, animated subtitles and previews: finding
// an installed Chromium-family browser, launching it lazily with fixed switches, lending one
// tab at a time, and replacing an idle browser with a fresh one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/cdp/cdp.h"

namespace corvanta::post::render {

// The browser executable to use, remembered for the process while it exists.
// Blocks briefly (file-system lookups); any thread.
Result<std::string> FindBrowser();

// The launch switches (without the profile folder and the debugging pipe, which the client
// adds per launch, nor the switches that keep the browser off the network, which the pool
// asks of the client).
std::vector<std::string> BrowserSwitches();

namespace detail {
// Discovery over an explicit candidate list (tests); forgets the remembered path first.
Result<std::string> FindBrowserIn(const std::vector<std::string>& candidates);
std::vector<std::string> BrowserCandidates();
}  // namespace detail

// A tab lent by the pool. Destroying it without Release is a bug; Release closes the tab.
struct Lease {
  std::unique_ptr<cdp::Tab> tab;
  Context ctx;  // ends when the caller's context ends or the tab is released
  std::function<void()> cancel;
};

// Shared by the render jobs and the previewer: every method may be called from any thread.
// Acquire, Release and Close block as noted; Flush and BrowserPid return at once unless a
// browser is starting, whose launch they wait for. Lock order: mu_ before slot_mu_.
class BrowserPool {
 public:
  ~BrowserPool();  // Close()

  // Waits for a free tab slot (or the end of `ctx`), starts the browser when needed (also
  // when the previous one has ended by itself; that one is closed in the background, its
  // profile deleted) and opens a tab. Blocks; any thread. Every success is followed by one
  // Release.
  Result<Lease> Acquire(const Context& ctx);
  // Closes the tab (waiting at most 5 s) and frees its slot. Any thread.
  void Release(Lease& lease);
  // With no tab in use, replaces the browser by a fresh, not yet started one; the old one is
  // shut down in the background. Otherwise nothing changes. Any thread.
  void Flush();
  // Shuts the current browser down and waits for it, and for background shut-downs (also
  // from the destructor).
  void Close();
  const std::string& ExecPath() const { return exec_path_; }
  // Process id of the running browser, 0 when none is running (tests).
  int BrowserPid();

 private:
  BrowserPool(std::string exec_path, int size);
  friend Result<std::unique_ptr<BrowserPool>> NewBrowserPool(int size);
  std::string exec_path_;
  int size_;

  std::mutex mu_;  // guards browser_ and started_; held while the browser starts
  std::shared_ptr<cdp::Browser> browser_;
  bool started_ = false;

  std::mutex slot_mu_;  // guards in_use_ and background_
  std::condition_variable_any slot_cv_;
  int in_use_ = 0;
  std::vector<std::jthread> background_;  // closers of released tabs and flushed browsers
};

// Finds the browser (its error unchanged) and prepares, without launching, a pool of `size`
// tabs (at least 1).
Result<std::unique_ptr<BrowserPool>> NewBrowserPool(int size);

}  // namespace corvanta::post::render
