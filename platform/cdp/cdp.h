// A DevTools-protocol client for a headless Chromium-family browser: launches the browser
// with a fresh temporary profile, talks to it over one websocket (flattened sessions), opens
// tabs and drives them (viewport, navigation, script evaluation, PNG screenshots, request
// blocking). Used by the post-production renderer and the template previewer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace corvanta::cdp {

struct LaunchOptions {
  std::string exec_path;
  // Switches as written on the command line ("--headless", "--force-device-scale-factor=1").
  // The profile folder and the debugging port are added by launch().
  std::vector<std::string> switches;
  std::chrono::milliseconds start_timeout{30000};
};

class Tab;

// One browser process. Thread-safe: commands may be sent from any thread.
class Browser {
 public:
  // Starts the browser and connects to it; blocks until the protocol answers or the start
  // time-out passes.
  static Result<std::shared_ptr<Browser>> launch(const LaunchOptions& opts, const Context& ctx = {});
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
  // Fails every request for a network address (http, https, ws, wss, ftp), so the tab
  // reaches only file:, data: and blob: addresses.
  Result<void> allow_only_local(const Context& ctx = {});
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

}  // namespace corvanta::cdp
