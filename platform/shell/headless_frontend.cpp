#include "platform/shell/headless_frontend.h"

#include <fnmatch.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/guard.h"
#include "base/log.h"

namespace corvanta::shell {
namespace {

// The paths of an answer (a text or a list of texts), empty ones left out.
std::vector<std::string> answered_paths(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    if (!v.as_string().empty()) out.push_back(v.as_string());
  } else if (v.is_array()) {
    for (const auto& item : v.as_array())
      if (item.is_string() && !item.as_string().empty()) out.push_back(item.as_string());
  }
  return out;
}

// The patterns of all the pick's filters.
std::vector<std::string> filter_patterns(const std::vector<FileFilter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters)
    for (auto& one : f.patterns()) out.push_back(std::move(one));
  return out;
}

// Whether a file of this name is one the pick offers: a chooser lists a file when its name
// matches a pattern of any of its filters, in either letter case (the window front matches
// so too).
bool offered(const std::string& path, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  const std::string name = filepath::base(path);
  for (const auto& p : patterns)
    if (::fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
  return false;
}

// "视频文件" or "媒体文件、图片、视频": the kinds of file a pick offers, as its filters name them
// (a filter without a name by its patterns).
std::string offered_kinds(const std::vector<FileFilter>& filters) {
  std::string out;
  for (const auto& f : filters) {
    const std::string& kind = f.name.empty() ? f.pattern : f.name;
    if (kind.empty()) continue;
    if (!out.empty()) out += "、";
    out += kind;
  }
  return out;
}

// One line per path that cannot stand as the answer of an open (files) or folder prompt;
// empty when all can. The text is checked before the file system sees it.
std::string refusal(DialogKind kind, const DialogOptions& opts, const std::vector<std::string>& paths) {
  const auto patterns = kind == DialogKind::Open ? filter_patterns(opts.filters) : std::vector<std::string>{};
  std::string lines;
  auto add = [&](std::string line) {
    if (!lines.empty()) lines += '\n';
    lines += line;
  };
  for (const auto& p : paths) {
    if (auto text = filepath::check_path_text(p); !text) {
      add(text.error().what());
      continue;
    }
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    const bool folder = kind == DialogKind::Folder;
    if (!std::filesystem::exists(st))
      add((folder ? "文件夹不存在：" : "文件不存在：") + p);
    else if (folder && !std::filesystem::is_directory(st))
      add("不是文件夹：" + p);
    else if (!folder && std::filesystem::is_directory(st))
      add("这是文件夹，不是文件：" + p);
    else if (!offered(p, patterns))
      add("不是可选的文件类型（" + offered_kinds(opts.filters) + "）：" + p);
  }
  return lines;
}

}  // namespace

bool headless_requested() {
  const char* h = std::getenv("CORVANTA_HEADLESS");
  if (h && std::string(h) == "1") return true;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return !(x && *x) && !(w && *w);
}

HeadlessFrontend::HeadlessFrontend(Ask ask, std::FILE* out, std::string tag)
    : ask_(std::move(ask)), out_(out), tag_(std::move(tag)) {}

Result<void> HeadlessFrontend::run(const std::string& start_url, const WindowOptions&) {
  {
    std::lock_guard lk(mu_);
    if (quit_) return {};
  }
  std::fprintf(out_, "Corvanta UI: %s\n", start_url.c_str());
  std::fflush(out_);
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return quit_ || !tasks_.empty(); });
    if (tasks_.empty()) break;  // quit, nothing left to run
    auto fn = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    guard::run(tag_, fn);
    lk.lock();
  }
  return {};
}

void HeadlessFrontend::quit() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessFrontend::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (quit_) return;
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

std::optional<json::Value> HeadlessFrontend::ask_checked(DialogKind kind, DialogOptions opts) {
  for (;;) {
    auto v = ask_ ? ask_(kind, opts) : std::nullopt;
    if (!v || (kind != DialogKind::Open && kind != DialogKind::Folder)) return v;
    const auto paths = answered_paths(*v);
    opts.error = refusal(kind, opts, paths);
    if (opts.error.empty()) return v;
    opts.default_path.clear();
    for (const auto& p : paths) opts.default_path += (opts.default_path.empty() ? "" : "\n") + p;
  }
}

Result<std::optional<std::string>> HeadlessFrontend::one_path(DialogKind kind, const DialogOptions& opts) {
  auto v = ask_checked(kind, opts);
  if (!v || !v->is_string() || v->as_string().empty()) return std::optional<std::string>();
  return std::optional<std::string>(v->as_string());
}

Result<std::optional<std::string>> HeadlessFrontend::open_file(const DialogOptions& opts) {
  DialogOptions o = opts;
  o.multiple = false;
  return one_path(DialogKind::Open, o);
}

std::vector<std::string> HeadlessFrontend::many_paths(DialogKind kind, const DialogOptions& opts) {
  DialogOptions o = opts;
  o.multiple = true;
  auto v = ask_checked(kind, o);
  return v ? answered_paths(*v) : std::vector<std::string>{};
}

Result<std::vector<std::string>> HeadlessFrontend::open_files(const DialogOptions& opts) {
  return many_paths(DialogKind::Open, opts);
}

Result<std::optional<std::string>> HeadlessFrontend::save_file(const DialogOptions& opts) {
  return one_path(DialogKind::Save, opts);
}

Result<std::optional<std::string>> HeadlessFrontend::choose_folder(const DialogOptions& opts) {
  DialogOptions o = opts;
  o.multiple = false;
  return one_path(DialogKind::Folder, o);
}

Result<std::vector<std::string>> HeadlessFrontend::choose_folders(const DialogOptions& opts) {
  return many_paths(DialogKind::Folder, opts);
}

Result<std::string> HeadlessFrontend::message_box(MessageKind, const DialogOptions& opts) {
  auto v = ask_ ? ask_(DialogKind::Message, opts) : std::nullopt;
  if (!v || !v->is_string()) return std::string();
  return v->as_string();
}

Result<void> HeadlessFrontend::notify(const NotificationOptions& n) {
  log::info("[通知] 桌面通知 id=%s 标题=%q 内容=%q", n.id, n.title, n.body);
  return {};
}

}  // namespace corvanta::shell
