// What the application needs of the front it runs behind: a window with a web view
// (GTK + WebKitGTK) or no window at all (headless: the start address is printed and a
// browser opens it). Dialogs, message boxes and notifications belong to the front.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvanta::shell {

struct FileFilter {
  std::string name;     // "视频文件"
  std::string pattern;  // "*.mp4;*.mov"

  // The patterns one by one ("*.mp4;*.mov" gives two), blanks trimmed, empty ones left out.
  std::vector<std::string> patterns() const {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= pattern.size()) {
      size_t end = pattern.find(';', start);
      if (end == std::string::npos) end = pattern.size();
      std::string one = pattern.substr(start, end - start);
      one.erase(0, one.find_first_not_of(" \t"));
      one.erase(one.find_last_not_of(" \t") + 1);
      if (!one.empty()) out.push_back(std::move(one));
      start = end + 1;
    }
    return out;
  }
};

struct DialogOptions {
  std::string title;
  std::string message;
  std::string default_path;  // folder or file name to start from
  std::vector<FileFilter> filters;
  bool multiple = false;             // open, folder: choose several
  std::vector<std::string> buttons;  // message box buttons
  // Headless prompts only: why the path(s) typed last time were refused (empty at first ask).
  std::string error;
};

enum class MessageKind { Info, Warning, Error, Question };

// A desktop notification: `id` names it (for the log, and for a front that can replace a
// notification by name), `title` and `body` are what the user sees.
struct NotificationOptions {
  std::string id;
  std::string title;
  std::string body;
};

struct WindowOptions {
  std::string title = "Corvanta v2.0";
  int width = 1600;
  int height = 950;
  // Background colour shown before the page paints.
  int red = 6, green = 7, blue = 15, alpha = 255;
  std::vector<std::string> browser_args;  // e.g. "--autoplay-policy=no-user-gesture-required"
};

class Frontend {
 public:
  virtual ~Frontend() = default;

  // Opens the main window at `start_url` (window mode) or announces it (headless), then
  // runs the event loop on the calling (main) thread until quit() is called or the
  // window closes. Returns an error only for a fatal failure of the loop.
  virtual Result<void> run(const std::string& start_url, const WindowOptions& opts) = 0;
  // Ends the event loop; callable from any thread.
  virtual void quit() = 0;
  // Runs `fn` on the main thread (soon, asynchronously).
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Native dialogs. Empty result (or empty list) = cancelled.
  virtual Result<std::optional<std::string>> open_file(const DialogOptions& opts) = 0;
  virtual Result<std::vector<std::string>> open_files(const DialogOptions& opts) = 0;
  virtual Result<std::optional<std::string>> save_file(const DialogOptions& opts) = 0;
  virtual Result<std::optional<std::string>> choose_folder(const DialogOptions& opts) = 0;
  virtual Result<std::vector<std::string>> choose_folders(const DialogOptions& opts) = 0;
  // Returns the chosen button's text.
  virtual Result<std::string> message_box(MessageKind kind, const DialogOptions& opts) = 0;

  // Desktop notification (a log line in headless mode).
  virtual Result<void> notify(const NotificationOptions& n) = 0;
};

}  // namespace corvanta::shell
