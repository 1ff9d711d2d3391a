#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/gofmt.h"
#include "base/guard.h"
#include "base/syserr.h"
#include "platform/process/scope.h"
#include "platform/process/watch.h"

extern char** environ;

namespace corvanta::process {

const Error& ErrStdinPipe() {
  static const Error e = Error::sentinel("stdin pipe");
  return e;
}

namespace {

// Go's names of signals as its ProcessState prints them.
std::string signal_text(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

struct Lookup {
  std::string path;
  std::optional<Error> error;
};

// Go's exec.LookPath: a name with a slash is used as it is; a bare name is searched on
// PATH, and a hit relative to the working folder is refused (Go's ErrDot), so a file
// planted in the working folder is never run by name.
Lookup lookup(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) return {n, std::nullopt};
  if (n.empty()) return {"", errorf("exec: %q: executable file not found in $PATH", n)};
  const char* env = ::getenv("PATH");
  std::string path_list;
  if (env) {
    path_list = env;
  } else {
    // execvp's default search path when PATH is unset.
    size_t len = ::confstr(_CS_PATH, nullptr, 0);
    if (len > 0) {
      path_list.resize(len);
      ::confstr(_CS_PATH, path_list.data(), len);
      path_list.resize(len - 1);
    }
  }
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + n;
    if (is_executable_file(cand)) {
      if (cand[0] != '/') return {"", errorf("exec: %q: cannot run executable found relative to current directory", n)};
      return {cand, std::nullopt};
    }
    start = end + 1;
  }
  return {"", errorf("exec: %q: executable file not found in $PATH", n)};
}

}  // namespace

bool secret_env_name(std::string_view name) {
  if (!name.starts_with("CORVANTA_")) return false;
  for (std::string_view end : {"_KEY", "_TOKEN", "_SECRET", "_PASSWORD"})
    if (name.ends_with(end)) return true;
  return false;
}

namespace {

// The child's environment: ours without the program's secrets, with the overrides applied.
std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    if (overrides.count(key) || secret_env_name(key)) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : overrides)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything the forked child needs, prepared beforehand: between fork and exec only
// async-signal-safe calls are made.
struct SpawnPlan {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  int fd_in = -1, fd_out = -1, fd_err = -1;  // -1 = inherit
  std::vector<int> extra;                    // become 3, 4, ...
  // Scratch room for the descriptors' sources (3 + extra), sized before the fork: the child
  // may not allocate.
  mutable std::vector<int> src;
  std::vector<std::pair<int, rlim_t>> rlimits;
  std::vector<std::string> cgroup_procs;
  int err_pipe = -1;  // write end, close-on-exec
  // When set, the child waits for one byte on it before it runs the program (so that it can
  // be moved into a scope first); an end without one ends the child.
  int hold_fd = -1;
  pid_t parent = 0;
};

struct ChildFailure {
  int stage;  // 1 = chdir, 2 = exec, 3 = set-up
  int err;
};

[[noreturn]] void child_fail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t n = ::write(fd, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

[[noreturn]] void child_main(const SpawnPlan& p) {
  // Ignored signals survive exec; the child gets the default SIGPIPE behaviour back.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  ::setpgid(0, 0);
  // Die with the program; if it already went between fork and here, go now.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != p.parent) ::_exit(127);

  // Move every source above the target range first, so one dup2 cannot clobber another's
  // source, and a source already at its target still loses close-on-exec (dup2 of a
  // descriptor onto itself changes nothing).
  const int targets = 3 + int(p.extra.size());
  int err_pipe = p.err_pipe;
  if (err_pipe < targets) {
    err_pipe = ::fcntl(err_pipe, F_DUPFD_CLOEXEC, targets);
    if (err_pipe < 0) ::_exit(127);
  }
  int hold_fd = p.hold_fd;
  if (hold_fd >= 0 && hold_fd < targets) {
    hold_fd = ::fcntl(hold_fd, F_DUPFD_CLOEXEC, targets);
    if (hold_fd < 0) child_fail(err_pipe, 3);
  }
  int* src = p.src.data();
  src[0] = p.fd_in, src[1] = p.fd_out, src[2] = p.fd_err;
  for (size_t i = 0; i < p.extra.size(); ++i) src[3 + i] = p.extra[i];
  for (int i = 0; i < targets; ++i)
    if (src[i] >= 0 && src[i] < targets) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, targets);
      if (src[i] < 0) child_fail(err_pipe, 3);
    }
  for (int i = 0; i < targets; ++i)
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) child_fail(err_pipe, 3);
  // Descriptors other parts of the program opened without close-on-exec stay ours.
  ::syscall(SYS_close_range, unsigned(targets), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);

  if (!p.dir.empty() && ::chdir(p.dir.c_str()) != 0) child_fail(err_pipe, 1);

  // Enter the control groups before anything starts that they should count.
  for (const auto& procs : p.cgroup_procs) {
    int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) child_fail(err_pipe, 3);
    ::close(fd);
  }
  for (const auto& [resource, value] : p.rlimits) {
    struct rlimit rl {
      value, value
    };
    if (::setrlimit(resource, &rl) != 0) child_fail(err_pipe, 3);
  }

  if (hold_fd >= 0) {
    char go = 0;
    ssize_t n;
    do {
      n = ::read(hold_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
  }

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  child_fail(err_pipe, 2);
}

// All forks happen on one thread that lives as long as the program: PR_SET_PDEATHSIG
// fires when the forking *thread* ends, so a child forked from a short-lived worker
// thread would be killed as soon as that worker finished.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // runs until the process ends
    return *s;
  }
  // Forks the child on the spawner thread; returns its pid or -errno.
  pid_t spawn(const SpawnPlan& plan) {
    Job job{&plan};
    std::unique_lock lk(mu_);
    q_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const SpawnPlan* plan;
    pid_t result = 0;
    bool done = false;
  };
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    // Signals are the business of other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !q_.empty(); });
      Job* job = q_.front();
      q_.pop_front();
      lk.unlock();
      pid_t pid = ::fork();
      if (pid == 0) child_main(*job->plan);
      if (pid > 0) {
        // Also set here, so the group exists before start() returns and a kill reaches it.
        ::setpgid(pid, pid);
        job->result = pid;
      } else {
        job->result = -errno;
      }
      lk.lock();
      job->done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> q_;
};

// What a cancellation callback may outlive: the kill must never reach a reaped pid.
struct KillState {
  std::mutex mu;
  pid_t pid = 0;
  bool reaped = false;
  // Answers false once the child was reaped.
  bool kill() {
    std::lock_guard lk(mu);
    if (reaped) return false;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case the child left its group
    return true;
  }
};

}  // namespace

struct Child::Impl {
  Options opts;
  std::shared_ptr<KillState> ks = std::make_shared<KillState>();
  Context::Callback cancel_cb;
  std::shared_ptr<TreeWatch> watch;  // kept while the child is ours

  std::mutex in_mu;
  int in_fd = -1;
  int in_users = 0;
  bool in_closing = false;

  int out_fd = -1, err_fd = -1;  // read ends
  int stop_fd = -1;              // eventfd: stop reading and just reap
  std::thread monitor;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out_buf, err_buf;
  bool done = false;
  std::optional<Result<Exit>> result;

  void deliver(bool is_out, const char* data, size_t n) {
    {
      std::lock_guard lk(mu);
      (is_out ? out_buf : err_buf).append(data, n);
    }
    auto& cb = is_out ? opts.on_stdout : opts.on_stderr;
    if (cb) guard::run("process.output", [&] { cb(std::string_view(data, n)); });
  }

  void read_output() {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      pollfd pfd[3];
      int n = 0;
      int idx_out = -1, idx_err = -1;
      if (out_fd >= 0) idx_out = n, pfd[n++] = {out_fd, POLLIN, 0};
      if (err_fd >= 0) idx_err = n, pfd[n++] = {err_fd, POLLIN, 0};
      if (n == 0) return;
      pfd[n++] = {stop_fd, POLLIN, 0};
      int r = ::poll(pfd, nfds_t(n), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pfd[n - 1].revents) return;
      auto drain = [&](int idx, int& fd, bool is_out) {
        if (idx < 0 || !pfd[idx].revents) return;
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got > 0) {
          deliver(is_out, buf.data(), size_t(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          close_fd(fd);
        }
      };
      drain(idx_out, out_fd, true);
      drain(idx_err, err_fd, false);
    }
  }

  void run_monitor() {
    read_output();
    close_fd(out_fd);
    close_fd(err_fd);
    // Learn that the child ended without reaping it, so a concurrent kill still targets
    // our zombie and never a recycled pid; then reap under the kill lock.
    siginfo_t info;
    while (::waitid(P_PID, id_t(ks->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    pid_t got;
    {
      std::lock_guard lk(ks->mu);
      do {
        got = ::waitpid(ks->pid, &status, 0);
      } while (got < 0 && errno == EINTR);
      ks->reaped = true;
    }
    Result<Exit> res;
    if (got < 0) {
      res = fail(syserr::syscall_error("wait", errno));
    } else if (WIFEXITED(status)) {
      Exit e{WEXITSTATUS(status), 0};
      if (e.code == 0)
        res = e;
      else
        res = fail(Error::with_payload(corvanta::sprintf("exit status %d", e.code), e));
    } else if (WIFSIGNALED(status)) {
      Exit e{-1, WTERMSIG(status)};
      std::string text = "signal: " + signal_text(e.signal);
      if (WCOREDUMP(status)) text += " (core dumped)";
      res = fail(Error::with_payload(text, e));
    } else {
      res = fail("wait: unexpected status");
    }
    std::lock_guard lk(mu);
    result = std::move(res);
    done = true;
    cv.notify_all();
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Child>> Child::start(Options opts, Context ctx) {
  if (ctx.done()) return fail(*ctx.err());
  std::vector<std::pair<int, uint64_t>> limits;
  std::vector<std::string> cgroup_procs;
  std::shared_ptr<TreeWatch> watch;
  std::shared_ptr<UserScope> scope;
  if (opts.confine) {
    if (auto ready = confinement_ready(opts.confine->launcher); !ready) return fail(ready.error());
    opts.confine->first_fd = 3 + int(opts.extra_fds.size());
    opts.extra_fds.insert(opts.extra_fds.end(), opts.confine->fds.begin(), opts.confine->fds.end());
    auto cmd = confine_command(*opts.confine, opts.program, opts.args, opts.dir);
    if (!cmd) return fail(cmd.error());
    opts.program = std::move(cmd->program);
    opts.args = std::move(cmd->args);
    limits = std::move(opts.confine->rlimits);
    cgroup_procs = std::move(opts.confine->cgroup_procs);
    watch = std::move(opts.confine->watch);
    scope = std::move(opts.confine->scope);
    opts.confine.reset();
  }
  Lookup lk = lookup(opts.program);
  if (lk.error) return fail(*lk.error);

  SpawnPlan plan;
  plan.path = lk.path;
  plan.argv_store.push_back(opts.program);
  for (const auto& a : opts.args) plan.argv_store.push_back(a);
  plan.env_store = build_env(opts.env);
  for (auto& s : plan.argv_store) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  for (auto& s : plan.env_store) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  plan.dir = opts.dir;
  plan.parent = ::getpid();
  for (const auto& [resource, value] : limits) plan.rlimits.emplace_back(resource, rlim_t(value));
  plan.cgroup_procs = std::move(cgroup_procs);

  auto impl = std::make_unique<Impl>();
  // Descriptors the parent keeps or hands to the child; all close-on-exec, so a child
  // started at the same moment by another thread inherits none of them.
  int devnull = -1;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  int hold[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, status_pipe, hold}) close_fd(p[0]), close_fd(p[1]);
    close_fd(devnull);
  };
  auto sys_fail = [&](const std::string& what, int e = 0) {
    if (e == 0) e = errno;
    cleanup();
    return fail(syserr::syscall_error(what, e));
  };
  bool need_null = !opts.stdin_pipe || opts.stdout_mode == Output::Discard || opts.stderr_mode == Output::Discard;
  if (need_null && (devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) return sys_fail("open /dev/null");
  if (opts.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return fail(errorf("%w: %w", ErrStdinPipe(), syserr::syscall_error("pipe", e)));
  }
  if (opts.stdout_mode == Output::Capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) return sys_fail("pipe");
  if (opts.stderr_mode == Output::Capture && ::pipe2(err_pipe, O_CLOEXEC) != 0) return sys_fail("pipe");
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return sys_fail("pipe");
  // A socket, so that the release never raises SIGPIPE when the child already ended.
  if (scope && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold) != 0) return sys_fail("socketpair");
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return sys_fail("eventfd");

  plan.fd_in = opts.stdin_pipe ? in_pipe[0] : devnull;
  auto out_target = [&](Output m, int pipe_w) {
    switch (m) {
      case Output::Capture:
        return pipe_w;
      case Output::Discard:
        return devnull;
      default:
        return -1;
    }
  };
  plan.fd_out = out_target(opts.stdout_mode, out_pipe[1]);
  plan.fd_err = out_target(opts.stderr_mode, err_pipe[1]);
  plan.err_pipe = status_pipe[1];
  plan.hold_fd = hold[0];
  plan.extra = opts.extra_fds;
  plan.src.resize(3 + plan.extra.size());

  pid_t pid = Spawner::instance().spawn(plan);
  if (pid < 0) {
    close_fd(impl->stop_fd);
    return sys_fail(corvanta::sprintf("fork/exec %s", plan.path), -pid);
  }
  // The child's ends belong to the child now.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(status_pipe[1]);
  close_fd(devnull);
  close_fd(hold[0]);
  if (scope) {
    scope->enter(pid);  // a manager that does not make it leaves the run to the caller's watch
    char go = 1;
    ssize_t n = ::send(hold[1], &go, 1, MSG_NOSIGNAL);
    (void)n;
    close_fd(hold[1]);
  }

  ChildFailure cf{};
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &cf, sizeof cf);
  } while (got < 0 && errno == EINTR);
  close_fd(status_pipe[0]);
  if (got == ssize_t(sizeof cf)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    close_fd(impl->stop_fd);
    if (cf.stage == 1) return fail(syserr::path_error("chdir", plan.dir, cf.err));
    return fail(syserr::path_error("fork/exec", plan.path, cf.err));
  }

  impl->opts = std::move(opts);
  impl->ks->pid = pid;
  impl->in_fd = in_pipe[1];
  impl->out_fd = out_pipe[0];
  impl->err_fd = err_pipe[0];
  Impl* raw = impl.get();
  impl->monitor = std::thread([raw] { raw->run_monitor(); });
  std::weak_ptr<KillState> weak = impl->ks;
  if (watch) {
    watch->attach(pid, [weak] {
      auto k = weak.lock();
      return k && k->kill();
    });
    impl->watch = std::move(watch);
  }
  impl->cancel_cb = ctx.on_done([weak] {
    if (auto k = weak.lock()) k->kill();
  });
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Child::~Child() {
  if (!impl_) return;
  impl_->cancel_cb = {};
  close_stdin();
  bool finished;
  {
    std::lock_guard lk(impl_->mu);
    finished = impl_->done;
  }
  if (!finished) {
    impl_->ks->kill();
    // Nobody will read the rest; a descendant that left the group must not hold us up.
    uint64_t one = 1;
    ssize_t n = ::write(impl_->stop_fd, &one, sizeof one);
    (void)n;
  }
  if (impl_->monitor.joinable()) impl_->monitor.join();
  close_fd(impl_->stop_fd);
  close_fd(impl_->out_fd);
  close_fd(impl_->err_fd);
}

pid_t Child::pid() const { return impl_->ks->pid; }

Result<size_t> Child::write(std::string_view data) {
  auto& im = *impl_;
  int fd;
  {
    std::lock_guard lk(im.in_mu);
    if (im.in_fd < 0 || im.in_closing) return fail("write |1: file already closed");
    fd = im.in_fd;
    ++im.in_users;
  }
  // A write to a pipe whose reader is gone raises SIGPIPE on this thread: keep it
  // blocked for the write and take it back out if this write produced it.
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);

  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += size_t(n);
  }
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  {
    std::lock_guard lk(im.in_mu);
    if (--im.in_users == 0 && im.in_closing) close_fd(im.in_fd);
  }
  if (err) return fail(syserr::path_error("write", "|1", err));
  return done;
}

void Child::close_stdin() {
  auto& im = *impl_;
  std::lock_guard lk(im.in_mu);
  im.in_closing = true;
  // A write in progress keeps the descriptor until it returns (its number must not be
  // reused under it); the last user closes it.
  if (im.in_users == 0) close_fd(im.in_fd);
}

void Child::kill() { impl_->ks->kill(); }

Result<Exit> Child::wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->done; });
  return *impl_->result;
}

std::optional<Result<Exit>> Child::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, limit, [&] { return impl_->done; })) return std::nullopt;
  return *impl_->result;
}

std::string Child::stdout_text() const {
  std::lock_guard lk(impl_->mu);
  return impl_->out_buf;
}

std::string Child::stderr_text() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err_buf;
}

RunOutcome run(Options opts, const Context& ctx) {
  RunOutcome o;
  auto child = Child::start(std::move(opts), ctx);
  if (!child) {
    o.error = child.error();
    return o;
  }
  o.result.started = true;
  auto r = (*child)->wait();
  o.result.out = (*child)->stdout_text();
  o.result.err = (*child)->stderr_text();
  if (r) {
    o.result.exit = *r;
  } else {
    if (const Exit* e = r.error().as<Exit>()) o.result.exit = *e;
    o.error = r.error();
  }
  return o;
}

std::string look_path(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string n(name);
    return is_executable_file(n) ? n : std::string();
  }
  auto l = lookup(name);
  return l.error ? std::string() : l.path;
}

}  // namespace corvanta::process
