/*
 * Derives the tool folders from the location of the running executable and puts those that exist
 * in front of PATH. SetupEnvironment drives the rest: it resolves the layout, checks the runtimes
 * folder, collects the tool folders and joins them with the current value, and it ends in success
 * as soon as there is nothing to add. Call it once, before other threads use the environment,
 * since a second call would prepend the same folders again.
 */
#include "internal/runtime/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/filepath.h"
#include "base/syserr.h"

namespace corvanta::runtime {

Result<Layout> ResolveLayout() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A result of zero sets no errno, so ENOENT is reported in its place.
  if (n <= 0) return fail(syserr::path_error("readlink", "/proc/self/exe", n < 0 ? errno : ENOENT));
  // readlink writes no terminating NUL, so the length has to come from n.
  std::string exe(buf, size_t(n));
  // The kernel already names the real file; resolving again also covers a path that
  // still holds a link in one of its folders. On failure the path is used as it is.
  if (char* real = ::realpath(exe.c_str(), nullptr)) {
    exe = real;
    // realpath allocated this buffer with malloc; it is released once exe holds a copy.
    std::free(real);
  }
  Layout l;
  l.ExecDir = filepath::dir(exe);
  l.RuntimesDir = filepath::join({l.ExecDir, "runtimes"});
  l.FFmpegDir = filepath::join({l.RuntimesDir, "ffmpeg"});
  return l;
}

std::vector<std::string> runtimePaths(const Layout& layout) {
  std::vector<std::string> out;
  for (const auto& d : {layout.FFmpegDir})
    if (dirExists(d)) out.push_back(d);
  return out;
}

std::string prependPath(const std::string& current, const std::vector<std::string>& dirs) {
  if (dirs.empty()) return current;
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += ':';
    out += d;
  }
  // An empty PATH entry means the current directory, so no colon may be added after the last
  // folder when current is empty.
  if (!current.empty()) out += ":" + current;
  return out;
}

// stat follows links, so a link to a folder counts as one; a failing stat, for whatever reason,
// reads as false.
bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> SetupEnvironment() {
  auto layout = ResolveLayout();
  if (!layout) return fail(layout.error());
  if (!dirExists(layout->RuntimesDir)) return {};
  auto dirs = runtimePaths(*layout);
  if (dirs.empty()) return {};
  const char* cur = std::getenv("PATH");
  if (::setenv("PATH", prependPath(cur ? cur : "", dirs).c_str(), 1) != 0)
    return fail(syserr::syscall_error("setenv", errno));
  return {};
}

}  // namespace corvanta::runtime
