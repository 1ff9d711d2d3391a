// A DevTools-protocol client for a headless Chromium-family browser: launches the browser
// with a fresh temporary profile, talks to it over a pipe on descriptors 3 and 4 (no port
// that another local user could reach; flattened sessions), opens tabs and drives them
// (viewport, navigation, script evaluation, PNG screenshots, confinement of what a tab may
// load). Used by the post-production renderer and the template previewer.
//
// Profiles are folders "corvanta-browser-XXXXXX" in the temporary folder, locked (flock) by
// the program while its browser lives and deleted when the browser is closed, together with
// the folder in which the browser keeps its single-instance socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvanta::cdp {

struct LaunchOptions {
  std::string exec_path;
  // Switches as written on the command line ("--headless", "--force-device-scale-factor=1").
  // The profile folder and the debugging pipe are added by launch().
  std::vector<std::string> switches;
  // Keeps every page of the browser off the network: no request, WebSocket, WebRTC or
  // WebTransport traffic reaches any address, loopback included.
  bool offline = false;
  std::chrono::milliseconds start_timeout{30000};
};

class Tab;

// One browser process. Thread-safe: commands may be sent from any thread.
class Browser {
 public:
  // Starts the browser and connects to it; blocks until the protocol answers or the start
  // time-out passes.
  static Result<std::shared_ptr<Browser>> launch(const LaunchOptions& opts, const Context& ctx = {});
  // Closes every browser this process has launched and not yet closed (at quit: the process
  // then ends without running destructors). Blocks up to about 8 s per browser; any thread.
  static void close_all();
  ~Browser();  // close()

  // Opens a new blank tab and attaches to it. Blocks; any thread.
  Result<std::unique_ptr<Tab>> new_tab(const Context& ctx = {});

  // Shuts the browser down (asks it to close, kills it after 5 s), waits for the process
  // to end and deletes the profile folder. Idempotent; any thread.
  void close();
  bool alive() const;
  int pid() const;

  // One protocol command on `session` (empty = the browser itself); blocks until the answer,
  // the context ends or `timeout` passes (zero = no time-out of its own).
  Result<json::Value> call(const std::string& session, std::string_view method, json::Value params,
                           const Context& ctx = {}, std::chrono::milliseconds timeout = {});

  struct Impl;

 private:
  explicit Browser(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  friend class Tab;
};

// One tab (page target) with its own protocol session. Methods block; one caller at a time.
class Tab {
 public:
  ~Tab();  // close()

  Result<json::Value> call(std::string_view method, json::Value params, const Context& ctx = {},
                           std::chrono::milliseconds timeout = {});
  // A viewport of width × height CSS pixels at device scale factor 1.
  Result<void> set_viewport(int width, int height, const Context& ctx = {});
  // Navigates and waits for the page's load event.
  Result<void> navigate(const std::string& url, const Context& ctx = {});
  // Waits until document.querySelector(selector) exists and has a box.
  Result<void> wait_visible(const std::string& selector, const Context& ctx = {});
  // Evaluates `expression`; with await_promise the promise it returns is awaited. The value
  // is returned as text (strings as they are, anything else as JSON; undefined as empty).
  Result<std::string> evaluate(const std::string& expression, bool await_promise, const Context& ctx = {});
  // A PNG of the viewport, taken from the compositor surface.
  Result<std::string> screenshot_png(const Context& ctx = {});
  // The same PNG as the browser sends it, in base64, for a caller that decodes it elsewhere.
  Result<std::string> screenshot_png_base64(const Context& ctx = {});
  // From now on the tab loads only data: and blob: addresses and file: addresses inside
  // `readable` (files, or folders with everything below them, symbolic links resolved);
  // every other request fails, network addresses included. Socket-level traffic (WebSocket,
  // WebRTC) does not pass through this check: the browser's launch switches keep it off the
  // network.
  Result<void> confine(const std::vector<std::string>& readable, const Context& ctx = {});
  // Closes the tab (bounded by 5 s). Idempotent.
  void close();
  const std::string& target_id() const { return target_id_; }

 private:
  friend class Browser;
  Tab(std::shared_ptr<Browser::Impl> b, std::string target, std::string session);
  std::shared_ptr<Browser::Impl> b_;
  std::string target_id_;
  std::string session_;
  bool closed_ = false;
};

// Sentinel of any command on a browser that has ended or lost its connection.
const Error& ErrBrowserClosed();

// Deletes the profile folders in the temporary folder that this user's earlier runs left
// behind: those no live browser of ours holds (lock), no process names on its command line,
// and untouched for a few seconds (a launch under way). Blocks on file-system work; any thread.
void remove_stale_profiles();

// The local path a file: address names (percent escapes decoded); empty for any other
// address, another host, a malformed escape or a control character.
std::string file_url_path(std::string_view url);

namespace detail {
// Whether the browser may load `url` under confine(readable): file: addresses inside a
// readable file or folder, data: and blob:. `readable` holds resolved absolute paths.
bool may_load(std::string_view url, const std::vector<std::string>& readable);
}  // namespace detail

}  // namespace corvanta::cdp
