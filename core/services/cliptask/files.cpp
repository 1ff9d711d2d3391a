#include "core/services/cliptask/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <istream>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/localasset/shell.h"

namespace corvanta::services::cliptask {

namespace {

constexpr std::array<std::string_view, 7> kVideoExts = {".mp4", ".mov", ".mkv", ".avi", ".flv", ".webm", ".m4v"};

// The extension of the last path element ("/" and "\" both separate), lower-cased; empty
// when that element has no ".".
std::string extension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ascii::to_lower(last.substr(dot));
}

// Trimmed, free of control characters, with a known video extension, made absolute.
Result<std::string> name_check(const std::string& in) {
  std::string path(utf8::trim_space(in));
  if (path.empty()) return fail(Error("成片路径为空"));
  if (auto r = filepath::check_path_text(path); !r) return fail(r.error());
  std::string ext = extension(path);
  bool known = false;
  for (auto e : kVideoExts) known = known || ext == e;
  if (!known) return fail(sprintf("成片路径不是可识别的视频文件: %s", path));
  auto abs = filepath::abs(path);
  if (!abs) return fail(errorf("检查成片文件失败: %w", abs.error()));
  return *abs;
}

Result<void> kind_check(const struct stat& st, const std::string& shown) {
  if (S_ISLNK(st.st_mode)) return fail(sprintf("成片路径不能是符号链接: %s", shown));
  if (S_ISDIR(st.st_mode)) return fail(sprintf("成片路径是目录: %s", shown));
  if (!S_ISREG(st.st_mode)) return fail(sprintf("成片路径不是普通文件: %s", shown));
  return {};
}

Result<struct stat> lstat_output(const std::string& abs, const std::string& shown) {
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0)
    return fail(errorf("检查成片文件失败: %w", syserr::path_error("lstat", abs, errno)));
  if (auto r = kind_check(st, shown); !r) return fail(r.error());
  return st;
}

// An open, verified finished video; the descriptor is closed with the object.
struct openOutput {
  int fd = -1;
  std::string path;  // absolute
  std::string trimmed;
  ~openOutput() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> open_and_verify(const std::string& in, openOutput& out) {
  auto abs = name_check(in);
  if (!abs) return fail(abs.error());
  std::string shown(utf8::trim_space(in));
  auto before = lstat_output(*abs, shown);
  if (!before) return fail(before.error());
  // O_NOFOLLOW: a link put in place between the check and the open is refused, not followed.
  int fd = ::open(abs->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(errorf("打开成片文件失败: %w", syserr::path_error("open", *abs, errno)));
  out.fd = fd;
  out.path = *abs;
  out.trimmed = shown;
  struct stat now {};
  if (::fstat(fd, &now) != 0) return fail(errorf("读取成片文件信息失败: %w", syserr::path_error("fstat", *abs, errno)));
  if (auto r = kind_check(now, shown); !r) return fail(r.error());
  if (now.st_dev != before->st_dev || now.st_ino != before->st_ino)
    return fail(sprintf("成片文件在打开过程中被替换: %s", shown));
  // Reads block normally from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return {};
}

}  // namespace

namespace detail {

Result<std::string> CheckOutput(const std::string& path) {
  auto abs = name_check(path);
  if (!abs) return fail(abs.error());
  if (auto st = lstat_output(*abs, std::string(utf8::trim_space(path))); !st) return fail(st.error());
  return *abs;
}

Result<std::string> CheckDraftDir(const std::string& dir) {
  std::string shown(utf8::trim_space(dir));
  if (shown.empty()) return fail(Error("草稿目录为空"));
  if (auto r = filepath::check_path_text(shown); !r) return fail(r.error());
  std::string cleaned = filepath::clean(shown);
  if (cleaned == "/" || cleaned == "\\") return fail(sprintf("草稿目录非法: %s", shown));
  auto abs = filepath::abs(cleaned);
  if (!abs || *abs == "/") return fail(sprintf("草稿目录非法: %s", shown));
  struct stat st {};
  if (::lstat(abs->c_str(), &st) != 0) return fail(sprintf("草稿目录不存在: %s", shown));
  if (S_ISLNK(st.st_mode)) return fail(sprintf("草稿目录不能是符号链接: %s", shown));
  if (!S_ISDIR(st.st_mode)) return fail(sprintf("草稿路径不是目录: %s", shown));
  struct stat content {};
  if (::stat(filepath::join({*abs, "draft_content.json"}).c_str(), &content) != 0)
    return fail(sprintf("目录内没有剪映草稿: %s", shown));
  return *abs;
}

}  // namespace detail

// Open and reveal act on the path the checks proved (trimmed and made absolute), not on
// the page's text again.
Result<void> OpenOutput(const std::string& path) {
  std::string abs;
  {
    openOutput f;
    if (auto r = open_and_verify(path, f); !r) return r;
    abs = f.path;
  }
  return localasset::Open(abs);
}

Result<void> RevealOutput(const std::string& path) {
  auto abs = detail::CheckOutput(path);
  if (!abs) return fail(abs.error());
  return localasset::Reveal(*abs);
}

Result<std::string> CopyOutputToDesktop(const std::string& path) {
  openOutput f;
  if (auto r = open_and_verify(path, f); !r) return fail(r.error());
  // The stream reads the proved descriptor and closes it when the copy ends.
  __gnu_cxx::stdio_filebuf<char> buf(f.fd, std::ios::in);
  f.fd = -1;
  std::istream in(&buf);
  auto copied = localasset::CopyReaderToDesktop(in, f.trimmed);
  // Without a Desktop the user is told where the video is, to be found or copied from there.
  if (!copied && copied.error().is(localasset::ErrNoDesktop()))
    return fail(
        Error::wrap(sprintf("%s，成片仍在：%s", copied.error().what(), filepath::dir(f.path)), {copied.error()}));
  return copied;
}

Result<void> RevealDraft(const std::string& dir) {
  auto abs = detail::CheckDraftDir(dir);
  if (!abs) return fail(abs.error());
  return localasset::Reveal(*abs);
}

}  // namespace corvanta::services::cliptask
