/*
 * Reports the fixed local version, asks the backend for the newest one, and hands an update to a
 * separate updater program. StartUpdate validates first, then starts the updater, and only after a
 * successful start schedules the quit, so a failure leaves the application running. The quit
 * function arrives through the startup hook in bind.
 */
#include "core/services/appversion/appversion.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "platform/process/detached.h"
#include "platform/shell/application.h"

namespace corvanta::services::appversion {

namespace {

Result<std::string> self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(syserr::path_error("readlink", "/proc/self/exe", ec.value()));
  return p.string();
}

}  // namespace

Service::Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)), exe_path_(self_exe) {}

std::string Service::GetLocalVersion() const { return "2.0.0"; }

Result<apiclient::ClientVersionInfo> Service::GetLatestVersion() {
  if (!client_) return fail(Error("后端客户端未初始化"));
  return client_->GetClientVersion();
}

Result<void> Service::StartUpdate(const std::string& update_files) {
  if (utf8::trim_space(update_files).empty()) return fail(Error("更新参数为空，请稍后重试"));
  auto exe = exe_path_();
  if (!exe) return fail(sprintf("获取可执行文件路径失败: %v", exe.error()));
  std::string updater = filepath::join({filepath::dir(*exe), kUpdaterName});
  // Checked before the start so that a missing updater gets its own message with the path and the
  // system's reason.
  struct stat st;
  if (::stat(updater.c_str(), &st) != 0)
    return fail(sprintf("未找到 %s: %v", kUpdaterName, syserr::path_error("stat", updater, errno)));
  // The text goes on exactly as the backend gave it, blanks and all.
  if (auto r = process::start_detached(updater, {update_files}); !r)
    return fail(sprintf("启动更新程序失败: %v", r.error()));
  // The thread is detached and holds its own copy of quit_, so it doesn't touch the Service, which
  // may be gone when the delay ends. Without a quit function it does nothing.
  std::thread([quit = quit_] {
    guard::run("appversion.quit", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (quit) quit();
    });
  }).detach();
  return {};
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("appversion"), "Service")
      .method("GetLocalVersion", &Service::GetLocalVersion)
      .method("GetLatestVersion", &Service::GetLatestVersion)
      .method("StartUpdate", &Service::StartUpdate)
      .on_startup([](Service& s, shell::Application& app) { s.setQuit([&app] { app.quit(); }); })
      .build();
}

}  // namespace corvanta::services::appversion
