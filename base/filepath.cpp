/*
 * Combines path handling done purely on text with small wrappers around POSIX file calls. The text
 * functions lean on clean() for their normal form; only abs() asks the system, for the working
 * folder of a relative path. The file functions turn errno into errors that name the operation and
 * the path, and they share one write loop.
 */
#include "base/filepath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/gofmt.h"
#include "base/syserr.h"

namespace corvanta::filepath {

// Keeps a stack of elements on which ".." removes the last one. "/a/./b/../../../c" pushes a and
// b, pops both, ignores the third ".." at the root and gives "/c". In a relative path a leading
// ".." has nothing to remove and stays, so "../a/../.." gives "../..".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);  // ".." above the root is the root
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that "/a" yields "/"; without it the rest would be empty and come out as
  // ".".
  return clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += '/';
    s += p;
  }
  // clean() would turn an empty string into ".", so that case is answered here.
  return s.empty() ? std::string() : clean(s);
}

bool has_control_char(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Encoded in UTF-8: U+0080–U+009F as C2 80–C2 9F, U+2028 and U+2029 as E2 80 A8 and
    // E2 80 A9. A byte that begins no such sequence is left alone (names need not be UTF-8).
    const auto at = [&](size_t k) { return i + k < path.size() ? static_cast<unsigned char>(path[i + k]) : 0; };
    // at() gives 0 past the end, so a sequence cut off by the end of the path never matches.
    if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return true;
    if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return true;
  }
  return false;
}

Result<void> check_path_text(std::string_view path) {
  if (has_control_char(path)) return fail(sprintf("路径包含非法控制字符: %q", path));
  return {};
}

Result<std::string> abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return clean(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail(syserr::syscall_error("getwd", errno));
  return join({buf, path});
}

Result<void> mkdir_all(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(syserr::path_error("mkdir", path, ENOTDIR));
  }
  // The parent is the path up to the separator before the last element (trailing "/" skipped).
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "a/b/c//" the search starts at the c and finds the slash before it, so the parent is
  // "a/b". The recursion stops at an existing folder, at the root slash or when no separator is
  // left.
  size_t slash = end ? path.rfind('/', end - 1) : std::string::npos;
  if (slash != std::string::npos && slash > 0) {
    if (auto r = mkdir_all(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, since the lstat below may overwrite errno.
    int err = errno;
    // Made meanwhile (or "a/.." of a folder that now exists).
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(syserr::path_error("mkdir", path, err));
  }
  return {};
}

Result<void> write_all(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(syserr::path_error("write", path, errno));
    }
    // A write may take only part of the data: if 4 of 10 bytes were accepted, the next round sends
    // the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Works from the current offsets of both files and moves them on; after a failure, what was
// already written stays in dst.
Result<void> copy_all(int src, std::string_view src_path, int dst, std::string_view dst_path) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(syserr::path_error("read", src_path, errno));
    if (n == 0) return {};
    if (auto w = write_all(dst, std::string_view(buf, static_cast<size_t>(n)), dst_path); !w) return w;
  }
}

Result<void> write_file(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(syserr::path_error("open", path, errno));
  if (auto r = write_all(fd, data, path); !r) {
    ::close(fd);
    return r;
  }
  // Some file systems report a failed write only on close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail(syserr::path_error("close", path, errno));
  return {};
}

}  // namespace corvanta::filepath
