/*
 * Resolves paths as text and creates folders through POSIX calls. absolutePath puts the working
 * folder before a relative path and passes the result to cleanPath; mkdirAll cleans its path the
 * same way before splitting off the parent. System failures come back as error results.
 */
#include "internal/ffmpeg/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/ffmpeg/oserr.h"

namespace corvanta::ffmpeg {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // For example, "a/../../b" gives "../b", while "/a/../../b" gives "/b", since nothing lies
      // above the root.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(Error("getwd: " + errnoText(errno)));
  std::string joined(buf);
  joined += '/';
  joined += path;
  return cleanPath(joined);
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string p = cleanPath(path);
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = mkdirAll(p.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    // Saved first because the stat below may overwrite errno. EEXIST with a folder in place counts
    // as success, as when another process has just made it.
    int err = errno;
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", p, err));
  }
  return {};
}

}  // namespace corvanta::ffmpeg
