#include "platform/process/confine.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>

#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "platform/process/process.h"

namespace corvanta::process {

namespace {

// What every dynamically linked program needs to start, and the system's font set-up.
// Missing entries are skipped (--ro-bind-try).
constexpr const char* kSystemFiles[] = {"/etc/ld.so.cache",  "/etc/ld.so.conf", "/etc/ld.so.conf.d",
                                        "/etc/alternatives", "/etc/fonts",      "/var/cache/fontconfig"};
// Top-level folders that merged-/usr systems keep as links into /usr.
constexpr const char* kRootLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

bool under(const std::string& path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return p;
  return buf;
}

std::string launcherName(const std::string& launcher) { return launcher.empty() ? "bwrap" : launcher; }

// The launcher's path, or the Chinese reason it is not there.
Result<std::string> findLauncher(const std::string& launcher) {
  std::string name = launcherName(launcher);
  std::string found = look_path(name);
  if (found.empty()) {
    if (name.find('/') != std::string::npos)
      return fail(Error(sprintf("隔离程序 %s 不存在或不可执行（请安装 bubblewrap 软件包）", name)));
    return fail(Error("找不到隔离程序 bwrap（请安装 bubblewrap 软件包）"));
  }
  return realPath(found);
}

// The namespaces and the system's read-only part of the file system.
std::vector<std::string> baseArgs(uint64_t tmp_size = 0) {
  std::vector<std::string> a = {"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop",
                                "ALL",           "--ro-bind",         "/usr",          "/usr"};
  for (const char* link : kRootLinks) {
    struct stat st {};
    if (::lstat(link, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      a.insert(a.end(), {"--symlink", std::string(target, size_t(n)), link});
    } else if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--ro-bind", link, link});
    }
  }
  for (const char* f : kSystemFiles) a.insert(a.end(), {"--ro-bind-try", f, f});
  // A /tmp and /dev of its own; fontconfig keeps its cache in the former.
  if (tmp_size == 0) {
    a.insert(a.end(), {"--dev", "/dev", "--tmpfs", "/tmp"});
  } else {
    // Both writable places in memory are bounded; /dev itself (a tmpfs too) is read-only.
    std::string size = std::to_string(tmp_size);
    a.insert(a.end(), {"--dev", "/dev", "--size", size, "--tmpfs", "/dev/shm", "--remount-ro", "/dev", "--size", size,
                       "--tmpfs", "/tmp"});
  }
  a.insert(a.end(), {"--setenv", "XDG_CACHE_HOME", "/tmp/.cache"});
  return a;
}

std::mutex ready_mu;  // guards ready_launchers
std::set<std::string> ready_launchers;

int openFlags(bool readable) { return readable ? O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC : O_PATH | O_CLOEXEC; }

// openat2 refusing every link on the way; -1 with errno set on failure.
int openNoLinks(int dir, const char* path, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = uint64_t(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | resolve;
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    // A rename elsewhere during the walk makes the kernel ask for a retry.
    if (fd < 0 && errno == EAGAIN && tries < 16) continue;
    return int(fd);
  }
}

// The held path of an opened descriptor: its status and where the kernel says it lies.
Result<HeldPath> held(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(syserr::path_error("stat", shown, e));
  }
  char buf[PATH_MAX];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return HeldPath(fd, n > 0 ? std::string(buf, size_t(n)) : shown, st);
}

// Opens `rel` below the folder `start` one level at a time, each level without following a
// link (a link anywhere is ELOOP, ".." EXDEV); with `make`, every level is a folder, made
// where it is missing.
Result<HeldPath> walk(int start, const std::string& rel, bool readable, const std::string& shown, bool make = false) {
  int cur = ::fcntl(start, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return fail(syserr::path_error("open", shown, errno));
  std::vector<std::string> parts;
  for (size_t p = 0; p <= rel.size();) {
    size_t slash = rel.find('/', p);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(p, slash - p);
    if (!part.empty() && part != ".") parts.push_back(part);
    p = slash + 1;
  }
  auto failWith = [&](int e) {
    ::close(cur);
    return fail(syserr::path_error("open", shown, e));
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return failWith(EXDEV);
    const bool last = i + 1 == parts.size();
    if (make && ::mkdirat(cur, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return failWith(errno);
    int next =
        ::openat(cur, parts[i].c_str(), last ? openFlags(readable) | O_NOFOLLOW : O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return failWith(errno);
    struct stat st {};
    int e = ::fstat(next, &st) != 0                     ? errno
            : S_ISLNK(st.st_mode)                       ? ELOOP
            : ((!last || make) && !S_ISDIR(st.st_mode)) ? ENOTDIR
                                                        : 0;
    ::close(cur);
    cur = next;
    if (e != 0) return failWith(e);
  }
  if (readable && parts.empty()) {
    int fd = ::openat(cur, ".", openFlags(true));
    if (fd < 0) return failWith(errno);
    ::close(cur);
    cur = fd;
  }
  return held(cur, shown);
}

}  // namespace

HeldPath::HeldPath(HeldPath&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), st_(o.st_) {}

HeldPath& HeldPath::operator=(HeldPath&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    st_ = o.st_;
  }
  return *this;
}

HeldPath::~HeldPath() {
  if (fd_ >= 0) ::close(fd_);
}

Result<HeldPath> hold_path(const std::string& path, bool readable) {
  if (path.empty() || path.front() != '/') return fail(syserr::path_error("open", path, EINVAL));
  int fd = openNoLinks(AT_FDCWD, path.c_str(), openFlags(readable), 0);
  if (fd < 0 && errno == ENOSYS) return detail::hold_path_by_levels(path, readable);
  if (fd < 0) return fail(syserr::path_error("open", path, errno));
  return held(fd, path);
}

Result<HeldPath> hold_below(const HeldPath& dir, const std::string& rel) {
  std::string shown = dir.path() + "/" + rel;
  if (rel.empty() || rel.front() == '/') return fail(syserr::path_error("open", shown, EXDEV));
  int fd = openNoLinks(dir.fd(), rel.c_str(), openFlags(false), RESOLVE_BENEATH);
  if (fd < 0 && errno == ENOSYS) return walk(dir.fd(), rel, false, shown);
  if (fd < 0) return fail(syserr::path_error("open", shown, errno));
  return held(fd, shown);
}

Result<HeldPath> hold_folder_below(const HeldPath& dir, const std::string& rel) {
  std::string shown = dir.path() + "/" + rel;
  if (rel.empty() || rel.front() == '/') return fail(syserr::path_error("open", shown, EXDEV));
  return walk(dir.fd(), rel, false, shown, true);
}

Result<void> move_held(const HeldPath& from, const std::string& from_name, const HeldPath& to,
                       const std::string& to_name) {
  std::string shown = to.path() + "/" + to_name;
  for (const auto& n : {from_name, to_name})
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos)
      return fail(syserr::path_error("rename", shown, EINVAL));
  if (::renameat2(from.fd(), from_name.c_str(), to.fd(), to_name.c_str(), RENAME_NOREPLACE) != 0)
    return fail(syserr::path_error("rename", shown, errno));
  return {};
}

Result<HeldPath> detail::hold_path_by_levels(const std::string& path, bool readable) {
  if (path.empty() || path.front() != '/') return fail(syserr::path_error("open", path, EINVAL));
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(syserr::path_error("open", "/", errno));
  auto r = walk(root, path.substr(1), readable, path);
  ::close(root);
  return r;
}

Result<std::string> confinement_ready(const std::string& launcher) {
  auto path = findLauncher(launcher);
  if (!path) return path;
  {
    std::lock_guard lk(ready_mu);
    if (ready_launchers.contains(*path)) return path;
  }
  // The launcher runs itself inside the namespaces it makes: that sets up everything a
  // confined run needs but the caller's own paths.
  Options probe;
  probe.program = *path;
  probe.args = baseArgs();
  if (!under(*path, "/usr")) probe.args.insert(probe.args.end(), {"--ro-bind", *path, *path});
  probe.args.insert(probe.args.end(), {"--", *path, "--version"});
  auto r = run(probe);
  if (r.error) {
    std::string why(utf8::trim_space(r.result.err));
    if (why.empty()) why = r.error->message();
    return fail(Error(sprintf("%s 无法建立隔离环境（本机可能不允许创建用户或网络命名空间）：%s", launcherName(launcher),
                              why.substr(0, 500))));
  }
  std::lock_guard lk(ready_mu);
  ready_launchers.insert(*path);
  return path;
}

Result<ConfinedCommand> confine_command(const Confinement& c, const std::string& program,
                                        const std::vector<std::string>& args, const std::string& dir) {
  auto launcher = findLauncher(c.launcher);
  if (!launcher) return fail(launcher.error());
  std::string prog = look_path(program);
  if (prog.empty()) return fail(errorf("exec: %q: executable file not found in $PATH", program));
  if (prog.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return fail(Error("隔离运行：无法读取当前目录"));
    prog = std::string(cwd) + "/" + prog;
  }
  prog = realPath(prog);
  auto checkPath = [](const std::string& p) -> Result<void> {
    if (p.empty() || p.front() != '/' || hasControl(p))
      return fail(Error(sprintf("隔离运行只接受不含控制字符的绝对路径：%q", p)));
    return {};
  };
  ConfinedCommand cmd;
  cmd.program = *launcher;
  cmd.args = baseArgs(c.tmp_size);
  if (!under(prog, "/usr")) cmd.args.insert(cmd.args.end(), {"--ro-bind", prog, prog});
  // Writable folders last, so that no read-only folder above one covers it.
  for (const auto& p : c.read) {
    if (auto r = checkPath(p); !r) return fail(r.error());
    // The launcher skips only a missing path: one it cannot reach otherwise would stop the start.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    cmd.args.insert(cmd.args.end(), {"--ro-bind-try", p, p});
  }
  // Held files after the folders, so that a file held below a read folder is the one seen.
  for (const auto& f : c.read_fds) {
    if (auto r = checkPath(f.path); !r) return fail(r.error());
    if (f.index >= c.fds.size()) return fail(Error(sprintf("隔离运行：%s 的描述符不在交给隔离程序的描述符中", f.path)));
    cmd.args.insert(cmd.args.end(), {"--ro-bind-fd", std::to_string(c.fd_number(f.index)), f.path});
  }
  for (const auto& w : c.write) {
    if (auto r = checkPath(w); !r) return fail(r.error());
    cmd.args.insert(cmd.args.end(), {"--bind", w, w});
  }
  if (!dir.empty()) {
    if (auto r = checkPath(dir); !r) return fail(r.error());
    cmd.args.insert(cmd.args.end(), {"--chdir", dir});
  }
  for (const auto& [name, value] : c.env) cmd.args.insert(cmd.args.end(), {"--setenv", name, value});
  for (size_t i : c.seccomp) {
    if (i >= c.fds.size()) return fail(Error("隔离运行：系统调用过滤规则的描述符不存在"));
    cmd.args.insert(cmd.args.end(), {"--add-seccomp-fd", std::to_string(c.fd_number(i))});
  }
  cmd.args.insert(cmd.args.end(), {"--", prog});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace corvanta::process
