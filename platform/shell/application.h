// The application: bound services registered in order, their start-up and shut-down
// hooks, the call bridge, named events, the UI server, and the front it runs behind (a
// GTK window or headless). Bound calls wait until every start-up hook has run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/shell/binding.h"
#include "platform/shell/bridge.h"
#include "platform/shell/events.h"
#include "platform/shell/frontend.h"
#include "platform/shell/registry.h"
#include "platform/shell/ui_server.h"

namespace corvanta::shell {

struct AppOptions {
  std::string name = "Corvanta";
  std::string description;
  // Crash-log source tag of the shell: bound calls, listener threads, server threads.
  std::string tag = "shell";
  // The UI server; without `access` none is started and `start_url` is handed to the front.
  UiServerOptions ui;
  std::string start_url;
};

// Set up (bind, set_frontend, set_assets, serve) on the main thread before run(), which
// keeps that thread until quit. From then on every method may be called from any thread
// (bridge call threads, listener threads, service workers) and returns at once, except
// call, which blocks until the start-up hooks have run and then runs the method on the
// caller's thread (so a start-up hook must not call it), and the dialogs and ask_page, which
// block until the user answers. The destructor waits for the calls still running.
class Application {
 public:
  explicit Application(AppOptions opts);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers a bound service after those already registered (before run()).
  Result<void> bind(BoundService svc);
  const Registry& registry() const { return registry_; }

  // The front; set before run().
  void set_frontend(std::unique_ptr<Frontend> front);
  Frontend* frontend() const { return front_.get(); }

  // Starts the UI server (once; run() does it when this was not called): from then on its
  // port, origin and start address are known.
  Result<void> serve();
  // Sets the UI server's asset handler chain (middlewares outermost first, then the files).
  void set_assets(std::vector<httpserver::Middleware> assets, httpserver::Handler files);

  // Starts the UI server if needed, runs the start-up hooks in order, then serves bound calls and
  // runs the front's event loop on this (the main) thread until quit. Afterwards the
  // shut-down hooks run in reverse order and the server stops. An error = fatal.
  Result<void> run(const WindowOptions& window);
  // Ends the event loop (any thread; also before run(), which then returns at once).
  void quit();
  bool quitting() const { return quitting_; }

  // Calls a bound method by id: waits until the start-up hooks have run; an exception that
  // escapes the method is written to the crash log under the shell's tag and rejects the call.
  Result<std::string> call(uint32_t id, const std::vector<json::Value>& args);

  // Named events: emit() reaches the UI and the in-process listeners of the name.
  void emit(const std::string& name, const json::Value& data = {});
  uint64_t on(const std::string& name, Listener fn);
  void off(uint64_t handle);

  // The front's facilities (errors when there is no front).
  void run_on_main(std::function<void()> fn);
  Result<std::optional<std::string>> open_file(const DialogOptions& opts);
  Result<std::vector<std::string>> open_files(const DialogOptions& opts);
  Result<std::optional<std::string>> save_file(const DialogOptions& opts);
  Result<std::optional<std::string>> choose_folder(const DialogOptions& opts);
  Result<std::vector<std::string>> choose_folders(const DialogOptions& opts);
  Result<std::string> message_box(MessageKind kind, const DialogOptions& opts);
  Result<void> notify(const NotificationOptions& n);

  Bridge& bridge() { return bridge_; }
  // The start address (after the UI server started).
  std::string start_url() const;
  uint16_t ui_port() const;

  // Asks the connected page to answer a dialog (the headless front's dialogs).
  std::optional<json::Value> ask_page(DialogKind kind, const DialogOptions& opts) { return bridge_.ask(kind, opts); }

 private:
  AppOptions opts_;
  Registry registry_;
  EventHub events_;
  Bridge bridge_;
  std::unique_ptr<UiServer> server_;
  std::unique_ptr<Frontend> front_;

  std::mutex mu_;  // guards ready_ and in_flight_; quitting_ is set under it so waiters wake
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> ran_{false};
  int in_flight_ = 0;
};

}  // namespace corvanta::shell
