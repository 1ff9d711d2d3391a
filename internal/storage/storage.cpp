#include "internal/storage/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/utf8.h"

namespace corvanta::storage {

namespace {

// An open folder, closed when it goes.
class Dir {
 public:
  explicit Dir(int fd) : fd_(fd) {}
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The names in an open folder (without "." and ".."); the folder's own fd stays open.
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> out;
  int dup = ::dup(fd);
  if (dup < 0) return out;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return out;
  }
  ::rewinddir(d);
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// A sub-folder opened without following a link; -1 when it is not a real folder.
int open_subdir(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void walk_usage(int fd, Usage& u) {
  for (const auto& n : names_in(fd)) {
    struct stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      u.Bytes += st.st_size;
      ++u.Files;
    } else if (S_ISDIR(st.st_mode)) {
      Dir sub(open_subdir(fd, n));
      if (sub.ok()) walk_usage(sub.fd(), u);
    }
  }
}

// Removes `name` inside `parent` with everything below it, never following a link. Goes on
// past failures; false when anything stayed.
bool remove_tree_at(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  bool ok = true;
  {
    Dir sub(open_subdir(parent, name));
    if (!sub.ok()) return false;
    for (const auto& n : names_in(sub.fd()))
      if (!remove_tree_at(sub.fd(), n)) ok = false;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  return ok;
}

bool all_digits(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_output_file(const std::string& name) { return name.ends_with(".mp4") || name.ends_with(".timeline.json"); }

// The exported files of one day folder; the number whose deletion failed.
int64_t clear_day(int day) {
  int64_t failed = 0;
  for (const auto& n : names_in(day)) {
    if (!is_output_file(n)) continue;
    struct stat st;
    if (::fstatat(day, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(day, n.c_str(), 0) != 0 && errno != ENOENT) ++failed;
  }
  return failed;
}

// Runs `level` on each sub-folder of `parent` whose name is `digits` digits, then removes
// that sub-folder when it is left empty.
int64_t each_dated(int parent, size_t digits, const std::function<int64_t(int)>& level) {
  int64_t failed = 0;
  for (const auto& n : names_in(parent)) {
    if (!all_digits(n, digits)) continue;
    {
      Dir sub(open_subdir(parent, n));
      if (!sub.ok()) continue;
      failed += level(sub.fd());
    }
    ::unlinkat(parent, n.c_str(), AT_REMOVEDIR);  // refused while something is left: kept
  }
  return failed;
}

int64_t clear_everything(int target) {
  int64_t failed = 0;
  for (const auto& n : names_in(target))
    if (!remove_tree_at(target, n)) ++failed;
  return failed;
}

int64_t clear_outputs(int target) {
  return each_dated(target, 4, [](int year) {
    return each_dated(year, 2, [](int month) { return each_dated(month, 2, clear_day); });
  });
}

std::optional<std::string> resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Lexical containment of two absolute, cleaned paths.
bool contains_abs(const std::string& folder, const std::string& path) {
  if (path == folder) return true;
  if (folder == "/") return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether the target holds the protected path, as written or with links resolved (a
// target reached through a link must not empty the folder behind it).
bool holds(const std::string& target, const std::string& prot) {
  if (detail::pathContains(target, prot)) return true;
  auto rt = resolved(target);
  if (!rt) return false;
  auto ap = filepath::abs(prot);
  if (ap && contains_abs(*rt, filepath::clean(*ap))) return true;
  auto rp = resolved(prot);
  return rp && contains_abs(*rt, *rp);
}

Result<Cleared> clear_with(const std::string& target_in, const std::vector<std::string>& protected_paths,
                           int64_t (*clear)(int)) {
  auto target = CheckClearTarget(target_in, protected_paths);
  if (!target) return fail(target.error());
  Cleared out;
  out.Dir = *target;
  Dir dir(::open(target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    if (errno == ENOENT) return out;
    return fail(errorf("读取待清理目录失败: %w", syserr::path_error("open", *target, errno)));
  }
  Usage before = DirUsage(*target);
  out.Failed = clear(dir.fd());
  Usage after = DirUsage(*target);
  out.Bytes = before.Bytes - after.Bytes;
  out.Files = before.Files - after.Files;
  return out;
}

}  // namespace

Usage DirUsage(const std::string& dir) {
  Usage u;
  u.Dir = dir;
  if (dir.empty()) return u;
  Dir d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.ok()) walk_usage(d.fd(), u);
  return u;
}

bool DirExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> CheckClearTarget(const std::string& target_in, const std::vector<std::string>& protected_paths) {
  std::string_view trimmed = utf8::trim_space(target_in);
  std::string target = trimmed.empty() ? std::string() : filepath::clean(trimmed);
  if (target.empty() || target == ".") return fail(Error("清理目录为空"));
  auto abs = filepath::abs(target);
  auto real = resolved(target);
  if ((abs && filepath::dir(*abs) == *abs) || (real && filepath::dir(*real) == *real))
    return fail(errorf("拒绝清理磁盘根目录: %s", target));
  for (const auto& p : protected_paths) {
    std::string prot(utf8::trim_space(p));
    if (prot.empty()) continue;
    if (holds(target, prot)) return fail(errorf("目录 %s 包含受保护路径 %s，已拒绝清理", target, prot));
  }
  return target;
}

Result<Cleared> ClearDir(const std::string& target, const std::vector<std::string>& protected_paths) {
  return clear_with(target, protected_paths, clear_everything);
}

Result<Cleared> ClearOutputFiles(const std::string& target, const std::vector<std::string>& protected_paths) {
  return clear_with(target, protected_paths, clear_outputs);
}

namespace detail {

bool pathContains(const std::string& folder, const std::string& path) {
  auto f = filepath::abs(folder);
  auto p = filepath::abs(path);
  if (!f || !p) return false;
  return contains_abs(filepath::clean(*f), filepath::clean(*p));
}

}  // namespace detail
}  // namespace corvanta::storage
