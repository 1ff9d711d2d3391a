#include "internal/localasset/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/localasset/fsutil.h"
#include "platform/os/folders.h"
#include "platform/os/open.h"
#include "platform/process/process.h"

namespace corvanta::localasset {

namespace {

Error nul_error(std::string_view op, std::string_view path) { return syserr::path_error(op, path, EINVAL); }

// What the desktop's tools answered (often many lines of English) goes to the log; the user
// reads one sentence, and the answer stays the error's cause.
Error desktop_failure(std::string sentence, Error detail) {
  log::warn("[本地资源] %s: %v", sentence, detail);
  return Error::wrap(std::move(sentence), {std::move(detail)});
}

// A file: URI of an absolute path, every byte outside the unreserved set escaped, so the
// URI can stand inside a quoted D-Bus argument as it is.
std::string file_uri(std::string_view abs) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : abs) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Asks the desktop's file manager, over the freedesktop FileManager1 interface, to show
// `method`'s items ("ShowItems": the file selected in its folder; "ShowFolders").
corvanta::Result<void> file_manager_call(const std::string& method, const std::string& abs) {
  process::Options opts;
  opts.program = "gdbus";
  opts.args = {"call",
               "--session",
               "--dest",
               "org.freedesktop.FileManager1",
               "--object-path",
               "/org/freedesktop/FileManager1",
               "--method",
               "org.freedesktop.FileManager1." + method,
               "--timeout",
               "5",
               "['" + file_uri(abs) + "']",
               "\"\""};
  opts.stdout_mode = process::Output::Discard;
  auto ctx = with_timeout(Context::background(), std::chrono::seconds(8));
  auto out = process::run(std::move(opts), ctx.ctx);
  ctx.cancel();
  if (!out.error) return {};
  std::string detail(utf8::trim_space(out.result.err));
  if (detail.empty()) return fail(*out.error);
  return fail(errorf("%w (%s)", *out.error, detail));
}

}  // namespace

corvanta::Result<void> Open(const std::string& path_in) {
  std::string path(utf8::trim_space(path_in));
  if (path.empty()) return fail(Error("文件路径为空"));
  auto abs = filepath::abs(path);
  if (!abs) return fail(errorf("无法解析文件路径: %w", abs.error()));
  if (abs->find('\0') != std::string::npos) return fail(errorf("文件不存在或不可访问: %w", nul_error("stat", *abs)));
  auto fi = fsutil::stat(*abs);
  if (!fi) return fail(errorf("文件不存在或不可访问: %w", fi.error()));
  if (fi->is_dir) return fail(Error("目标路径是目录，无法用默认程序打开"));
  if (auto r = os::open_path(*abs); !r)
    return fail(desktop_failure("无法打开文件，系统中没有能打开它的程序", errorf("打开文件失败: %w", r.error())));
  return {};
}

// Without a file manager the user still learns where to look: the folder is named, to be
// copied from the message.
std::string no_file_manager(const std::string& folder) {
  return sprintf("无法打开文件夹，系统中没有可用的文件管理器。文件所在文件夹：%s", folder);
}

const Error& ErrNoDesktop() {
  static const Error e = Error::sentinel("未找到桌面目录");
  return e;
}

corvanta::Result<void> Reveal(const std::string& path) {
  if (path.empty()) return fail(Error("文件路径为空"));
  auto abs = filepath::abs(path);
  if (!abs) return fail(errorf("解析路径失败: %w", abs.error()));
  if (abs->find('\0') != std::string::npos) return fail(errorf("读取文件失败: %w", nul_error("stat", *abs)));
  auto fi = fsutil::stat(*abs);
  if (!fi) {
    if (syserr::error_errno(fi.error()) == ENOENT) return fail(sprintf("文件不存在: %s", *abs));
    return fail(errorf("读取文件失败: %w", fi.error()));
  }
  // First the usual route, then the other one; only when both fail is it an error.
  std::optional<Error> shell_err;
  if (fi->is_dir) {
    if (auto r = os::open_path(*abs); r)
      return {};
    else
      shell_err = errorf("打开目录失败: %w", r.error());
    if (auto r = file_manager_call("ShowFolders", *abs); r)
      return {};
    else
      return fail(desktop_failure(no_file_manager(*abs),
                                  errorf("打开文件管理器失败: %w（Shell 调用: %v）", r.error(), *shell_err)));
  }
  if (auto r = file_manager_call("ShowItems", *abs); r)
    return {};
  else
    shell_err = errorf("选中文件失败: %w", r.error());
  if (auto r = os::open_path(filepath::dir(*abs)); r)
    return {};
  else
    return fail(desktop_failure(no_file_manager(filepath::dir(*abs)),
                                errorf("打开文件管理器失败: %w（Shell 调用: %v）", r.error(), *shell_err)));
}

corvanta::Result<std::string> CopyReaderToDesktop(std::istream& source, const std::string& name_in) {
  std::string_view name = utf8::trim_space(name_in);
  if (size_t p = name.find_last_of("/\\"); p != std::string_view::npos) name = name.substr(p + 1);
  if (name.empty() || name == "." || name == "..") return fail(Error("目标文件名为空"));
  if (auto r = filepath::check_path_text(name); !r) return fail(r.error());

  auto desktop = os::user_dir(os::UserDir::Desktop);
  if (!desktop) return fail(errorf("获取用户目录失败: %w", desktop.error()));
  auto dfi = fsutil::stat(*desktop);
  if (!dfi || !dfi->is_dir) return fail(Error::wrap(sprintf("未找到桌面目录 %s", *desktop), {ErrNoDesktop()}));

  std::string stem(name), ext;
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = std::string(name.substr(0, dot));
    ext = std::string(name.substr(dot));
  }
  // The free name is claimed by creating it exclusively, so two copies made at the same
  // moment never share a file.
  std::string dest;
  int fd = -1;
  for (int n = 0; n <= 10000; ++n) {
    dest = filepath::join({*desktop, n == 0 ? std::string(name) : sprintf("%s (%d)%s", stem, n, ext)});
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(errorf("创建目标文件失败: %w", syserr::path_error("open", dest, errno)));

  char buf[64 * 1024];
  for (;;) {
    source.read(buf, sizeof buf);
    std::streamsize n = source.gcount();
    if (n > 0) {
      if (auto r = filepath::write_all(fd, std::string_view(buf, static_cast<size_t>(n)), dest); !r) {
        ::close(fd);
        ::unlink(dest.c_str());
        return fail(errorf("复制文件失败: %w", r.error()));
      }
    }
    if (source.bad()) {
      ::close(fd);
      ::unlink(dest.c_str());
      return fail(errorf("复制文件失败: %w", Error("read error")));
    }
    if (!source) break;  // end of the stream
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(dest.c_str());
    return fail(errorf("写入目标文件失败: %w", syserr::path_error("close", dest, err)));
  }
  return dest;
}

}  // namespace corvanta::localasset
