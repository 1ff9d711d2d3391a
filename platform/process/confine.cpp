#include "platform/process/confine.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <set>

#include "base/gofmt.h"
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

}  // namespace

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
    cmd.args.insert(cmd.args.end(), {"--ro-bind-try", p, p});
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
