// The front without a window (no display, or CORVANTA_HEADLESS=1): the start address is
// printed on standard output for a browser (or a test) to open; native dialogs are answered
// by the page through the call bridge; notifications become log lines.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "platform/shell/bridge.h"
#include "platform/shell/frontend.h"

namespace corvanta::shell {

// run keeps the main thread, running queued work (outside the lock) until quit. quit,
// run_on_main and notify may be called from any thread and return at once; the dialogs block
// the calling thread until the page answers or goes away.
class HeadlessFrontend : public Frontend {
 public:
  // Asks the page to answer a dialog; nullopt = cancelled.
  using Ask = std::function<std::optional<json::Value>(DialogKind, const DialogOptions&)>;

  explicit HeadlessFrontend(Ask ask, std::FILE* out = stdout, std::string tag = "shell");

  // Prints "Corvanta UI: <start_url>" (flushed), then runs main-thread work until quit.
  Result<void> run(const std::string& start_url, const WindowOptions& opts) override;
  void quit() override;
  void run_on_main(std::function<void()> fn) override;

  Result<std::optional<std::string>> open_file(const DialogOptions& opts) override;
  Result<std::vector<std::string>> open_files(const DialogOptions& opts) override;
  Result<std::optional<std::string>> save_file(const DialogOptions& opts) override;
  Result<std::optional<std::string>> choose_folder(const DialogOptions& opts) override;
  Result<std::vector<std::string>> choose_folders(const DialogOptions& opts) override;
  Result<std::string> message_box(MessageKind kind, const DialogOptions& opts) override;
  Result<void> notify(const NotificationOptions& n) override;

 private:
  Result<std::optional<std::string>> one_path(DialogKind kind, const DialogOptions& opts);
  std::vector<std::string> many_paths(DialogKind kind, const DialogOptions& opts);
  // Asks until the typed paths stand (or the page cancels): a native dialog only ever gives
  // an existing file for open and an existing folder for folder, and callers rely on that.
  std::optional<json::Value> ask_checked(DialogKind kind, DialogOptions opts);

  Ask ask_;
  std::FILE* out_;
  std::string tag_;
  std::mutex mu_;  // guards tasks_ and quit_
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
};

// Whether the program runs without a window: CORVANTA_HEADLESS=1, or neither DISPLAY nor
// WAYLAND_DISPLAY is set.
bool headless_requested();

}  // namespace corvanta::shell
