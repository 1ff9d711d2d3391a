// Confined children with the real bwrap: what they can read, write and reach, how they end,
// and the refusals where the confinement cannot be set up.
#include "platform/process/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/syserr.h"
#include "base/testing/testing.h"
#include "platform/process/cgroup.h"
#include "platform/process/process.h"
#include "platform/process/scope.h"
#include "platform/process/seccomp.h"
#include "platform/process/testing.h"
#include "platform/process/watch.h"

namespace corvanta::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Options confinedBash(const std::string& script, Confinement c) {
  Options o;
  o.program = "bash";
  o.args = {"-c", script};
  o.confine = std::move(c);
  return o;
}

TEST(ProcessConfine, TheChildReadsWritesAndReachesOnlyWhatItWasGiven) {
  testkit::TempDir dir{"confine"};
  fs::create_directories(dir.path() / "in");
  fs::create_directories(dir.path() / "out");
  testkit::write_file(dir.path() / "in" / "given.txt", "given");
  testkit::write_file(dir.path() / "in" / "beside.txt", "beside");
  testkit::write_file(dir.path() / "secret.txt", "token-123");
  const std::string in = (dir.path() / "in" / "given.txt").string();
  const std::string out = (dir.path() / "out").string();
  testkit::SilentListener l;

  // Read paths that cannot be bound are left out: a missing one, one below a file (a HOME that
  // is no folder) and one through a link loop, as a folder the user cannot read is.
  testkit::write_file(dir.path() / "home", "");
  fs::create_symlink("loop", dir.path() / "loop");
  Confinement c;
  c.read = {in, (dir.path() / "missing").string(), (dir.path() / "home" / ".fonts").string(),
            (dir.path() / "loop" / ".fonts").string()};
  c.write = {out};
  std::string script = "cat " + in + " > " + out + "/copy.txt; " +  // allowed
                       "cat " + (dir.path() / "secret.txt").string() + " >> " + out + "/copy.txt; " + "cat " +
                       (dir.path() / "in" / "beside.txt").string() + " >> " + out + "/copy.txt; " + "echo x > " + in +
                       "; echo x > " + dir.path().string() + "/new.txt; " + "echo hi > /dev/tcp/127.0.0.1/" +
                       std::to_string(l.port()) + "; " + "ls /proc/1/environ; pwd > " + out + "/pwd.txt; exit 0";
  auto o = confinedBash(script, c);
  o.dir = out;
  auto r = run(std::move(o));
  ASSERT_FALSE(r.error) << r.error->message() << " " << r.result.err;
  EXPECT_EQ(testkit::read_file(dir.path() / "out" / "copy.txt"), "given");
  EXPECT_EQ(testkit::read_file(dir.path() / "out" / "pwd.txt"), out + "\n");
  EXPECT_EQ(testkit::read_file(dir.path() / "in" / "given.txt"), "given");
  EXPECT_FALSE(fs::exists(dir.path() / "new.txt"));
  EXPECT_FALSE(l.reached());
  for (const char* what : {"secret.txt", "beside.txt", "/dev/tcp", "/proc/1/environ"})
    EXPECT_NE(r.result.err.find(what), std::string::npos) << what << ": " << r.result.err;
}

TEST(ProcessConfine, CancellingEndsEverythingInsideTheConfinement) {
  auto cc = with_cancel(Context());
  auto child = Child::start(confinedBash("sleep 987.654 & wait", {}), cc.ctx);
  ASSERT_TRUE(child) << child.error().message();
  auto sleeping = [] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream f(e.path() / "cmdline");
      std::string cmd((std::istreambuf_iterator<char>(f)), {});
      if (cmd.find("987.654") != std::string::npos && cmd.find("bash") == std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(testkit::eventually(sleeping, 5s));
  cc.cancel();
  auto r = (*child)->wait_for(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(testkit::eventually([&] { return !sleeping(); }, 5s));
}

TEST(ProcessConfine, AConfinementThatCannotBeSetUpStartsNothing) {
  testkit::TempDir dir{"confine-missing"};
  const std::string marker = (dir.path() / "ran").string();
  struct Case {
    std::string launcher;
    std::string error;
  } cases[] = {
      {"/nonexistent/bwrap", "隔离程序 /nonexistent/bwrap 不存在或不可执行（请安装 bubblewrap 软件包）"},
      // A launcher that cannot make its namespaces fails its check the same way.
      {"/bin/false", "/bin/false 无法建立隔离环境（本机可能不允许创建用户或网络命名空间）："},
  };
  for (const auto& c : cases) {
    auto ready = confinement_ready(c.launcher);
    ASSERT_FALSE(ready) << c.launcher;
    EXPECT_TRUE(ready.error().message().starts_with(c.error)) << ready.error().message();
    Confinement conf;
    conf.launcher = c.launcher;
    auto r = run(confinedBash("touch " + marker, conf));
    ASSERT_TRUE(r.error) << c.launcher;
    EXPECT_FALSE(r.result.started);
    EXPECT_TRUE(r.error->message().starts_with(c.error)) << r.error->message();
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessConfine, AHeldPathIsReachedWithoutALinkAtAnyLevel) {
  testkit::TempDir dir{"confine-hold"};
  fs::create_directories(dir.path() / "real" / "sub");
  testkit::write_file(dir.path() / "real" / "sub" / "f.txt", "file");
  testkit::write_file(dir.path() / "secret.txt", "token-123");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / "real" / "sub" / "leaf.txt");
  const std::string real = (dir.path() / "real" / "sub" / "f.txt").string();
  for (bool levels : {false, true}) {
    auto hold = [&](const std::string& p, bool readable) {
      return levels ? detail::hold_path_by_levels(p, readable) : hold_path(p, readable);
    };
    for (bool readable : {false, true}) {
      auto h = hold(real, readable);
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_EQ(h->path(), real);
      EXPECT_TRUE(S_ISREG(h->status().st_mode));
      for (const fs::path& p : {dir.path() / "linked" / "sub" / "f.txt", dir.path() / "real" / "sub" / "leaf.txt"}) {
        auto refused = hold(p.string(), readable);
        ASSERT_FALSE(refused) << p << (levels ? " by levels" : "");
        EXPECT_EQ(syserr::error_errno(refused.error()), ELOOP) << refused.error().message();
      }
    }
    auto missing = hold((dir.path() / "none").string(), false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(syserr::error_errno(missing.error()), ENOENT);
  }
  // Below a held folder: links and ways out are refused.
  auto top = hold_path((dir.path() / "real").string());
  ASSERT_TRUE(top);
  auto f = hold_below(*top, "sub/f.txt");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->path(), real);
  for (const char* rel : {"sub/leaf.txt", "../secret.txt", "/etc/hosts"}) EXPECT_FALSE(hold_below(*top, rel)) << rel;
}

TEST(ProcessConfine, TheChildSeesTheHeldFileWhateverItsPathNamesLater) {
  testkit::TempDir dir{"confine-held"};
  fs::create_directories(dir.path() / "in" / "dir");
  fs::create_directories(dir.path() / "out");
  testkit::write_file(dir.path() / "in" / "clip.txt", "checked");
  testkit::write_file(dir.path() / "in" / "dir" / "x.txt", "folder");
  testkit::write_file(dir.path() / "secret.txt", "token-123");
  const std::string clip = (dir.path() / "in" / "clip.txt").string();
  const std::string folder = (dir.path() / "in" / "dir").string();
  auto file = hold_path(clip);
  auto held_dir = hold_path(folder);
  ASSERT_TRUE(file && held_dir);
  // After the check the path and the folder are swapped for links to the private file.
  fs::rename(clip, dir.path() / "in" / "clip.old");
  fs::create_symlink(dir.path() / "secret.txt", clip);
  fs::rename(folder, dir.path() / "in" / "dir.old");
  fs::create_directory_symlink(dir.path(), folder);
  // A descriptor of the caller's own comes first, so the held ones are not the launcher's 3.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  Confinement c;
  c.fds.push_back(devnull);  // as another part of the confinement would hand over
  c.read_fd(held_dir->fd(), folder);
  c.read_fd(file->fd(), clip);
  c.write = {(dir.path() / "out").string()};
  EXPECT_EQ(c.read_fds[0].index, 1u);
  auto o = confinedBash("cat " + clip + "; cat " + folder + "/x.txt; cat " + folder + "/secret.txt; exit 0", c);
  o.extra_fds = {devnull};
  auto r = run(std::move(o));
  ::close(devnull);
  ASSERT_FALSE(r.error) << r.error->message() << " " << r.result.err;
  EXPECT_EQ(r.result.out, "checkedfolder");
  EXPECT_EQ(r.result.err.find("token-123"), std::string::npos);

  // By their paths the launcher would find the private file.
  Confinement by_path;
  by_path.read = {clip, folder};
  auto leaked = run(confinedBash("cat " + clip + "; cat " + folder + "/secret.txt", by_path));
  EXPECT_EQ(leaked.result.out, "token-123token-123");

  // A binding whose descriptor was never handed over is refused.
  Confinement bad;
  bad.read_fds.push_back({0, clip});
  EXPECT_FALSE(confine_command(bad, "bash", {}, ""));
}

TEST(ProcessConfine, AFilterLeavesDiskSpaceToBeTakenOnlyByWriting) {
  testkit::TempDir dir{"confine-seccomp"};
  const std::string out = dir.path().string();
  // Two ways to take 64 MiB without writing them: the call, and the kernel's generic
  // reservation ioctl (any file system with the call answers it).
  const std::string resv64 = "0x4030582a";
  const std::string reservers[] = {
      "fallocate -l 64M " + out + "/reserved",
      "python3 -c \"import fcntl,os,struct; fd=os.open('" + out +
          "/reserved', os.O_CREAT|os.O_RDWR); fcntl.ioctl(fd, " + resv64 +
          ", struct.pack('=hh4xqqiI16x', 0, 0, 0, 64 << 20, 0, 0))\"",
  };
  auto blocks = [&](const char* name) {
    struct stat st {};
    return ::stat((dir.path() / name).c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
  };
  auto filter = SeccompFilter::no_reserved_space();
  ASSERT_TRUE(filter) << filter.error().message();
  for (const auto& reserve : reservers) {
    const std::string script =
        reserve + "; echo $? > " + out + "/status; head -c 1M /dev/zero > " + out + "/written; exit 0";
    // Unfiltered, the space is taken at once without a byte written.
    Confinement plain;
    plain.write = {out};
    auto r = run(confinedBash(script, plain));
    ASSERT_FALSE(r.error) << r.result.err;
    EXPECT_EQ(blocks("reserved"), 64u << 20) << reserve << ": " << r.result.err;
    fs::remove(dir.path() / "reserved");

    // The filter's descriptor follows another one the launcher receives.
    int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Confinement c;
    c.write = {out};
    c.fds = {other};
    c.add_seccomp(filter->fd());
    r = run(confinedBash(script, c));
    ::close(other);
    ASSERT_FALSE(r.error) << r.result.err;
    EXPECT_NE(r.result.err.find("Operation not supported"), std::string::npos) << r.result.err;
    EXPECT_NE(testkit::read_file(dir.path() / "status"), "0\n") << reserve;
    EXPECT_EQ(blocks("reserved"), 0u) << reserve;
    EXPECT_EQ(fs::file_size(dir.path() / "written"), 1u << 20);
    fs::remove(dir.path() / "reserved");
    ASSERT_EQ(::lseek(filter->fd(), 0, SEEK_SET), 0);  // the launcher read it to its end
  }
}

TEST(ProcessConfine, AWatchEndsATreeOverItsMemoryOrTasks) {
  // Three processes that hold 100 MiB each for three seconds, and a hundred that sleep.
  const std::string hold =
      "for i in 1 2 3; do { head -c 100m /dev/zero; sleep 3; } | tail -c 100m > /dev/null & done; wait";
  const std::string many = "for i in $(seq 100); do sleep 3 & done; wait";
  struct Case {
    std::string script;
    TreeWatch::Limits limits;
    bool memory;
  } cases[] = {
      {hold, {200 << 20, 0}, true},
      {many, {0, 50}, false},
  };
  for (const auto& c : cases) {
    // Unwatched, each ends well.
    auto r = run(confinedBash(c.script, {}));
    ASSERT_FALSE(r.error) << r.result.err;

    Confinement conf;
    auto watch = std::make_shared<TreeWatch>(c.limits);
    conf.watch = watch;
    auto start = std::chrono::steady_clock::now();
    r = run(confinedBash(c.script, conf));
    ASSERT_TRUE(r.error) << c.script;
    EXPECT_EQ(r.error->message(), "signal: killed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(watch->memory_hit(), c.memory);
    EXPECT_EQ(watch->tasks_hit(), !c.memory);
  }
  // A tree under its bounds is left alone, and its peak is seen.
  Confinement conf;
  auto watch = std::make_shared<TreeWatch>(TreeWatch::Limits{1 << 30, 1000});
  conf.watch = watch;
  auto r = run(confinedBash(hold, conf));
  ASSERT_FALSE(r.error) << r.result.err;
  EXPECT_GT(watch->peak_memory(), 300u << 20);
  EXPECT_FALSE(watch->memory_hit() || watch->tasks_hit());
}

// The control groups a program numbered `pid` made, in every hierarchy this one is in.
std::vector<fs::path> groupsOf(pid_t pid) {
  std::vector<fs::path> parents;
  std::istringstream in(testkit::read_file("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find(':'), b = line.find(':', a + 1);
    std::string ctrls = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (ctrls.empty()) parents.insert(parents.end(), {"/sys/fs/cgroup" + path, "/sys/fs/cgroup/unified" + path});
    for (const char* c : {"memory", "pids"})
      if (("," + ctrls + ",").find(std::string(",") + c + ",") != std::string::npos)
        parents.push_back(std::string("/sys/fs/cgroup/") + c + path);
  }
  std::vector<fs::path> out;
  const std::string prefix = "corvanta-run-" + std::to_string(pid) + "-";
  for (const auto& p : parents) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// A program that makes a run's group and waits, never removing it.
pid_t programWithAGroup() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto g = RunGroup::make({1 << 30, 64});
    char made = g ? 1 : 0;
    (void)g.release();
    ssize_t n = ::write(ready[1], &made, 1);
    (void)n;
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char made = 0;
  ssize_t n = ::read(ready[0], &made, 1);
  ::close(ready[0]);
  if (n != 1 || !made) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(ProcessConfine, GroupsOfAKilledProgramGoAtTheNextStartAndARunningOnesStay) {
  pid_t killed = programWithAGroup();
  if (killed < 0) GTEST_SKIP() << "this system lets the program make no control group";
  pid_t running = programWithAGroup();
  ASSERT_GT(running, 0);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  const auto left = groupsOf(killed);
  ASSERT_FALSE(left.empty());
  EXPECT_GE(RunGroup::remove_left_behind(), int(left.size()));
  EXPECT_TRUE(groupsOf(killed).empty());
  // Another program's groups while it runs stay.
  const auto theirs = groupsOf(running);
  EXPECT_FALSE(theirs.empty());
  for (const auto& g : theirs) EXPECT_TRUE(fs::exists(g)) << g;
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  RunGroup::remove_left_behind();
  EXPECT_TRUE(groupsOf(running).empty());
}

TEST(ProcessConfine, ALauncherWaitsForItsScopeAndRunsWhereTheManagerMakesNone) {
  // A real session bus on which no service manager answers.
  process::Options bus;
  bus.program = "dbus-daemon";
  bus.args = {"--session", "--nofork", "--print-address=1"};
  proctest::Program daemon(bus);
  ASSERT_TRUE(daemon.started()) << daemon.start_error();
  auto address = daemon.next_line(5s);
  ASSERT_TRUE(address);
  testkit::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", *address);
  auto scope = UserScope::make({1 << 30, 64});
  ASSERT_TRUE(scope);
  Confinement c;
  c.scope = scope;
  auto r = run(confinedBash("echo ran", c));
  ASSERT_FALSE(r.error) << r.result.err;
  EXPECT_EQ(r.result.out, "ran\n");
  EXPECT_FALSE(scope->entered());
  daemon.stop();

  // Without a session bus no scope is asked for.
  testkit::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testkit::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_FALSE(UserScope::make({1 << 30, 64}));
}

}  // namespace
}  // namespace corvanta::process
