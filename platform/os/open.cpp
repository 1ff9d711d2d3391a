#include "platform/os/open.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"
#include "platform/process/process.h"

namespace corvanta::os {
namespace {

// xdg-open usually hands over and returns at once; in a session it does not recognise it
// runs the browser itself and returns only when that ends. A failure shows within this
// time; after it the opener is left running.
constexpr std::chrono::milliseconds kHandOverTime{3000};

bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return url.substr(scheme.size(), 3) == "://";
}

// "mailto:" and an address: the mail program opens a new message.
bool is_mailto(std::string_view url) {
  constexpr std::string_view kScheme = "mailto:";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return url[kScheme.size()] != '-';
}

Result<void> xdg_open(std::string_view target) {
  process::Options opts;
  opts.program = "xdg-open";
  opts.args = {std::string(target)};
  opts.stdout_mode = process::Output::Discard;
  opts.stderr_mode = process::Output::Capture;
  auto child = process::Child::start(std::move(opts));
  if (!child) return fail(errorf("打开 %s 失败: %w", target, child.error()));

  if (auto done = (*child)->wait_for(kHandOverTime)) {
    if (*done) return {};
    std::string detail(ascii::trim((*child)->stderr_text(), " \t\r\n"));
    if (detail.empty()) return fail(errorf("打开 %s 失败: %w", target, done->error()));
    return fail(errorf("打开 %s 失败: %w (%s)", target, done->error(), detail));
  }
  // Still running: keep it alive (a destroyed Child kills its group, and the browser with
  // it) until it ends by itself.
  std::shared_ptr<process::Child> keep(std::move(*child));
  std::thread([keep] {
    guard::run("os", [&] {
      auto r = keep->wait();
      if (!r) log::warn("[系统] xdg-open 结束: %v", r.error());
    });
  }).detach();
  return {};
}

}  // namespace

Result<void> open_url(std::string_view url) {
  if (!has_scheme(url, "http") && !has_scheme(url, "https") && !is_mailto(url))
    return fail(sprintf("不支持打开该地址: %q", url));
  return xdg_open(url);
}

Result<void> open_path(std::string_view path) {
  if (path.empty()) return fail(Error("路径为空"));
  std::error_code ec;
  // An absolute path never reads as an option of xdg-open.
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return fail(errorf("打开 %s 失败: %s", path, ec.message()));
  if (!std::filesystem::exists(abs, ec)) return fail(errorf("打开 %s 失败: 文件不存在", path));
  return xdg_open(abs.string());
}

}  // namespace corvanta::os
