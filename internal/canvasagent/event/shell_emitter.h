// The process's front-end event emitter: sends a named UI event through the desktop
// application once the entry point has bound it; until then every event is dropped.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/json.h"

namespace corvanta::shell {
class Application;
}

namespace corvanta::event {

// Thread-safe: the entry point binds the application while other threads may already emit.
class ShellEmitter {
 public:
  ShellEmitter() = default;
  ShellEmitter(const ShellEmitter&) = delete;
  ShellEmitter& operator=(const ShellEmitter&) = delete;

  // Stores the application, which must outlive every later Emit.
  void BindApp(shell::Application* app);
  // Sends the event with the first payload as its data (the rest are ignored) or with no
  // data when there is none. Before BindApp the event is dropped: not queued, not logged.
  void Emit(const std::string& name, const std::vector<json::Value>& payloads) const;

 private:
  std::atomic<shell::Application*> app_{nullptr};
};

}  // namespace corvanta::event
