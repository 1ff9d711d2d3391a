#include "internal/canvasagent/event/shell_emitter.h"

#include "platform/shell/application.h"

namespace corvanta::event {

void ShellEmitter::BindApp(shell::Application* app) { app_.store(app); }

void ShellEmitter::Emit(const std::string& name, const std::vector<json::Value>& payloads) const {
  shell::Application* app = app_.load();
  if (!app) return;
  app->emit(name, payloads.empty() ? json::Value() : payloads.front());
}

}  // namespace corvanta::event
