/*
 * Takes an application from set-up to shut-down and decides when a bound call may run. run()
 * starts the server, runs the start-up hooks, lets calls in by setting ready_ and stays in the
 * front's loop; quit() ends that loop and sets quitting_, after which new calls are refused.
 * call() runs a method on its caller's thread and counts it in in_flight_, which the destructor
 * waits to see at zero.
 */
#include "platform/shell/application.h"

#include <thread>

#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"

namespace corvanta::shell {

namespace {
Error no_front() { return Error("界面尚未就绪"); }
}  // namespace

// The hub gets its way to the page only in the body, once both members exist. An event from the
// page goes to dispatch(), not emit(), since emit() also sends to the page and would echo it.
Application::Application(AppOptions opts)
    : opts_(std::move(opts)),
      events_(opts_.tag),
      bridge_([this](uint32_t id, const std::vector<json::Value>& args) { return call(id, args); },
              [this](const std::string& name, const json::Value& data) { events_.dispatch(name, data); }, opts_.tag) {
  events_.set_ui_sink([this](const std::string& frame) { bridge_.broadcast(frame); });
}

Application::~Application() {
  // Wakes callers waiting in call() when run() never set ready_; they then fail.
  quit();
  bridge_.shutdown();
  if (server_) server_->stop();
  // Calls still running use this object; let them finish.
  bridge_.wait_idle();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return in_flight_ == 0; });
  events_.set_ui_sink(nullptr);
}

Result<void> Application::bind(BoundService svc) {
  if (ran_) return fail(sprintf("应用已运行，无法再绑定服务 %s", svc.type));
  return registry_.add(std::move(svc));
}

void Application::set_frontend(std::unique_ptr<Frontend> front) { front_ = std::move(front); }

Result<void> Application::run(const WindowOptions& window) {
  // The exchange tests and sets in one step, so only one of two racing callers gets through. The
  // flag stays set when a later step fails, so run() cannot be tried again.
  if (ran_.exchange(true)) return fail("应用只能运行一次");
  if (!front_) return fail(no_front());

  if (auto r = serve(); !r) return r;

  // Start-up hooks on this thread, in registration order; calls wait for them.
  for (auto& svc : registry_.services()) {
    if (!svc.startup) continue;
    guard::run(opts_.tag, [&] { svc.startup(*this); });
  }
  {
    std::lock_guard lk(mu_);
    ready_ = true;
  }
  cv_.notify_all();

  Result<void> result;
  // After an earlier quit() the loop is skipped and the result stays a success, but the shut-down
  // hooks still run.
  if (!quitting_) result = front_->run(start_url(), window);

  {
    std::lock_guard lk(mu_);
    quitting_ = true;
  }
  cv_.notify_all();
  bridge_.shutdown();
  auto& services = registry_.services();
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    if (!it->shutdown) continue;
    guard::run(opts_.tag, [&] { it->shutdown(); });
  }
  if (server_) server_->stop();
  return result;
}

Result<void> Application::serve() {
  if (server_ || !opts_.ui.access) return {};
  auto server = std::make_unique<UiServer>(opts_.ui, bridge_);
  if (auto r = server->start(); !r) return fail(r.error());
  // Kept only after a successful start, so a failed serve() can be repeated.
  server_ = std::move(server);
  return {};
}

void Application::set_assets(std::vector<httpserver::Middleware> assets, httpserver::Handler files) {
  if (server_)
    server_->set_assets(std::move(assets), std::move(files));
  else {
    opts_.ui.assets = std::move(assets);
    opts_.ui.files = std::move(files);
  }
}

void Application::quit() {
  {
    // Setting the flag without mu_ could fall between a waiter's check and its sleep, and the
    // wake-up would be lost.
    std::lock_guard lk(mu_);
    quitting_ = true;
  }
  cv_.notify_all();
  if (front_) front_->quit();
}

Result<std::string> Application::call(uint32_t id, const std::vector<json::Value>& args) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_ || quitting_.load(); });
    if (quitting_) return fail("应用正在退出");
    // Counted under the same lock that saw quitting_ false: the destructor, which sets it under
    // mu_ first, either finds this call counted or has it refused.
    ++in_flight_;
  }
  // The table is complete once calls are served (services are bound before run()).
  const BoundMethod* m = registry_.find(id);
  if (!m) {
    std::lock_guard lk(mu_);
    // This way out must give the count back too, or the destructor would wait for ever.
    --in_flight_;
    cv_.notify_all();
    return fail(sprintf("未知的方法编号 %d", id));
  }
  Result<std::string> r = fail("内部错误");
  try {
    r = m->invoke(args);
  } catch (...) {
    std::string value = guard::report_current_exception(opts_.tag);
    r = fail(sprintf("调用 %s 时发生内部错误: %s", m->method, value));
  }
  {
    std::lock_guard lk(mu_);
    --in_flight_;
  }
  cv_.notify_all();
  return r;
}

void Application::emit(const std::string& name, const json::Value& data) { events_.emit(name, data); }
uint64_t Application::on(const std::string& name, Listener fn) { return events_.on(name, std::move(fn)); }
void Application::off(uint64_t handle) { events_.off(handle); }

void Application::run_on_main(std::function<void()> fn) {
  // Without a front, fn is dropped.
  if (front_) front_->run_on_main(std::move(fn));
}

Result<std::optional<std::string>> Application::open_file(const DialogOptions& opts) {
  if (!front_) return fail(no_front());
  return front_->open_file(opts);
}
Result<std::vector<std::string>> Application::open_files(const DialogOptions& opts) {
  if (!front_) return fail(no_front());
  return front_->open_files(opts);
}
Result<std::optional<std::string>> Application::save_file(const DialogOptions& opts) {
  if (!front_) return fail(no_front());
  return front_->save_file(opts);
}
Result<std::optional<std::string>> Application::choose_folder(const DialogOptions& opts) {
  if (!front_) return fail(no_front());
  return front_->choose_folder(opts);
}
Result<std::vector<std::string>> Application::choose_folders(const DialogOptions& opts) {
  if (!front_) return fail(no_front());
  return front_->choose_folders(opts);
}
Result<std::string> Application::message_box(MessageKind kind, const DialogOptions& opts) {
  if (!front_) return fail(no_front());
  return front_->message_box(kind, opts);
}
Result<void> Application::notify(const NotificationOptions& n) {
  if (!front_) return fail(no_front());
  return front_->notify(n);
}

std::string Application::start_url() const {
  if (server_) return server_->start_url();
  return opts_.start_url;
}

uint16_t Application::ui_port() const { return server_ ? server_->port() : 0; }

}  // namespace corvanta::shell
