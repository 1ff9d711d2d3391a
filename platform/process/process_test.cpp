#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/testing.h"

namespace corvanta::process {
namespace {

using namespace std::chrono_literals;

Options sh(std::string script) {
  Options o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// Gone, or a zombie waiting for a reaper that is not ours: either way no longer running.
bool process_gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto p = stat.rfind(')');
  return p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return testkit::eventually([&] { return process_gone(pid); }, limit);
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far beyond a pipe buffer on each stream, standard error first: a reader that drains
  // one stream before the other would block forever.
  auto o = run(sh("yes e | head -c 3000000 >&2; yes o | head -c 3000000"));
  ASSERT_FALSE(o.error) << o.error->what();
  EXPECT_EQ(o.result.err.size(), 3000000u);
  EXPECT_EQ(o.result.out.size(), 3000000u);
  EXPECT_TRUE(o.result.started);
  EXPECT_EQ(o.result.exit.code, 0);
}

TEST(Process, StdinPipeRoundTripAndStreamedCallbacks) {
  Options o;
  o.program = "cat";
  o.stdin_pipe = true;
  std::atomic<size_t> streamed{0};
  o.on_stdout = [&](std::string_view chunk) { streamed += chunk.size(); };
  auto c = Child::start(o);
  ASSERT_TRUE(c) << c.error().what();
  std::string sent;
  for (int i = 0; i < 2000; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(500, char('a' + i % 26)) + "\n";
    auto w = (*c)->write(line);
    ASSERT_TRUE(w) << w.error().what();
    EXPECT_EQ(*w, line.size());
    sent += line;
  }
  (*c)->close_stdin();
  auto r = (*c)->wait();
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ((*c)->stdout_text(), sent);
  EXPECT_EQ(streamed.load(), sent.size());
  // Writing after the input was closed is an error, not a crash.
  auto late = (*c)->write("x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), "write |1: file already closed");
}

TEST(Process, WriteToExitedChildIsBrokenPipeNotSignal) {
  signal(SIGPIPE, SIG_DFL);  // the default would end this test process
  Options o = sh("exit 0");
  o.stdin_pipe = true;
  auto c = Child::start(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->wait());
  auto w = (*c)->write(std::string(100000, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().what(), "write |1: broken pipe");
}

TEST(Process, ExtraDescriptorsArriveAsThreeAndFourAndNoOthers) {
  // Pipes made close-on-exec like the program's own: the child must still receive them, and
  // no other descriptor of ours (here a further open pipe) may leak past them.
  int to_child[2], from_child[2], stray[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(stray), 0);
  Options o = sh("read line <&3; echo \"got $line\" >&4; ls /proc/self/fd");
  o.extra_fds = {to_child[0], from_child[1]};
  auto c = Child::start(o);
  ASSERT_TRUE(c) << c.error().what();
  ::close(to_child[0]);
  ::close(from_child[1]);
  ASSERT_EQ(::write(to_child[1], "ping\n", 5), 5);
  ::close(to_child[1]);
  char buf[64] = {};
  ssize_t n = ::read(from_child[0], buf, sizeof buf - 1);
  ::close(from_child[0]);
  ASSERT_TRUE((*c)->wait());
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "got ping\n");
  std::istringstream fds((*c)->stdout_text());
  std::vector<int> open;
  for (int fd; fds >> fd;) open.push_back(fd);
  // 0..4 and the descriptor ls itself opens on /proc/self/fd.
  EXPECT_LE(open.size(), 6u) << (*c)->stdout_text();
  for (int fd : open) EXPECT_NE(fd, stray[1]) << "a descriptor of ours leaked";
  ::close(stray[0]);
  ::close(stray[1]);
}

TEST(Process, ManyExtraDescriptorsReachTheChildInOrder) {
  // A confined join of many inputs hands the launcher one descriptor per input.
  constexpr int kCount = 40;
  std::vector<int> reads, writes;
  for (int i = 0; i < kCount; ++i) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::string text = std::to_string(i);
    ASSERT_EQ(::write(p[1], text.data(), text.size()), ssize_t(text.size()));
    ::close(p[1]);
    reads.push_back(p[0]);
  }
  Options o;
  o.program = "bash";  // dash reads single-digit descriptors only
  o.args = {"-c", "for i in $(seq 3 42); do read -r v <&$i; printf '%s ' \"$v\"; done"};
  o.extra_fds = reads;
  auto c = Child::start(o);
  for (int fd : reads) ::close(fd);
  ASSERT_TRUE(c) << c.error().what();
  ASSERT_TRUE((*c)->wait()) << (*c)->stderr_text();
  std::string want;
  for (int i = 0; i < kCount; ++i) want += std::to_string(i) + " ";
  EXPECT_EQ((*c)->stdout_text(), want);
}

TEST(Process, ExitStatusAndSignalTexts) {
  struct Case {
    std::string script;
    int code;
    int sig;
    std::string err;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -9 $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& tc : cases) {
    auto o = run(sh(tc.script));
    EXPECT_EQ(o.result.exit.code, tc.code) << tc.script;
    EXPECT_EQ(o.result.exit.signal, tc.sig) << tc.script;
    EXPECT_EQ(o.error ? o.error->what() : "", tc.err) << tc.script;
    if (o.error) {
      ASSERT_NE(o.error->as<Exit>(), nullptr);
      EXPECT_EQ(o.error->as<Exit>()->code, tc.code);
    }
  }
}

TEST(Process, StartFailureTexts) {
  testkit::TempDir dir("proc-test");
  auto plain = (dir / "not-executable").string();
  testkit::write_file(plain, "#!/bin/sh\n", 0644);

  struct Case {
    std::string program;
    std::string dir;
    std::string err;
  } cases[] = {
      {"corvanta-no-such-tool", "", R"(exec: "corvanta-no-such-tool": executable file not found in $PATH)"},
      {"/nonexistent/tool", "", "fork/exec /nonexistent/tool: no such file or directory"},
      {plain, "", "fork/exec " + plain + ": permission denied"},
      {"true", "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
  };
  for (const auto& tc : cases) {
    Options o;
    o.program = tc.program;
    o.dir = tc.dir;
    auto c = Child::start(o);
    ASSERT_FALSE(c) << tc.program;
    EXPECT_EQ(c.error().what(), tc.err);
    auto r = run(o);
    EXPECT_FALSE(r.result.started);
    EXPECT_EQ(r.result.exit.code, -1);
  }
  EXPECT_EQ(look_path("corvanta-no-such-tool"), "");
  EXPECT_EQ(look_path("sh").front(), '/');
}

TEST(Process, EnvironmentOverridesAndWorkingFolder) {
  testkit::ScopedEnv drop("CORVANTA_PROC_DROP", "present");
  Options o = sh("echo \"$CORVANTA_PROC_SET|${CORVANTA_PROC_DROP-unset}|$(pwd)\"");
  o.env["CORVANTA_PROC_SET"] = "value with spaces";
  o.env["CORVANTA_PROC_DROP"] = std::nullopt;
  o.dir = "/";
  auto r = run(o);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result.out, "value with spaces|unset|/\n");
}

// The child's /proc/<pid>/environ, one entry per element.
// The environment a child runs with, read once it has replaced the forked copy of this
// program (which still holds ours) with its own; empty when it never does within 5 s.
std::vector<std::string> EnvironOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(2ms)) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
    if (ec || exe == self) continue;
    std::ifstream in(proc + "/environ", std::ios::binary);
    std::vector<std::string> out;
    std::string entry;
    while (std::getline(in, entry, '\0')) out.push_back(entry);
    if (!out.empty()) return out;
  }
  return {};
}

TEST(Process, ChildrenInheritNoSecretOfTheProgram) {
  struct Case {
    const char* name;
    bool inherited;
  };
  const Case cases[] = {
      {"CORVANTA_AGENCY_KEY", false},    {"CORVANTA_PROC_TOKEN", false}, {"CORVANTA_PROC_SECRET", false},
      {"CORVANTA_PROC_PASSWORD", false}, {"CORVANTA_FONTS_DIR", true},   {"CORVANTA_SERVER_URL", true},
      {"OTHER_PROC_KEY", true},
  };
  std::vector<std::unique_ptr<testkit::ScopedEnv>> set;
  for (const auto& c : cases)
    set.push_back(std::make_unique<testkit::ScopedEnv>(c.name, "value-of-" + std::string(c.name)));
  auto c = Child::start(sh("sleep 30"));
  ASSERT_TRUE(c) << c.error().what();
  auto env = EnvironOf((*c)->pid());
  ASSERT_FALSE(env.empty());
  for (const auto& k : cases) {
    std::string entry = std::string(k.name) + "=value-of-" + k.name;
    EXPECT_EQ(std::find(env.begin(), env.end(), entry) != env.end(), k.inherited) << k.name;
    EXPECT_EQ(secret_env_name(k.name), !k.inherited) << k.name;
  }
  (*c)->kill();
  (void)(*c)->wait();

  // Named by the caller, a secret does reach the child.
  Options o = sh("echo \"$CORVANTA_AGENCY_KEY\"");
  o.env["CORVANTA_AGENCY_KEY"] = "given";
  auto r = run(o);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result.out, "given\n");
}

TEST(Process, CancellationKillsTheWholeGroupPromptly) {
  auto cc = with_cancel(Context());
  std::atomic<pid_t> grandchild{0};
  Options o = sh("sleep 100 & echo $!; sleep 100");
  o.on_stdout = [&](std::string_view s) { grandchild = std::atoi(std::string(s).c_str()); };
  auto c = Child::start(o, cc.ctx);
  ASSERT_TRUE(c) << c.error().what();
  testkit::eventually([&] { return grandchild != 0; }, 5s);
  ASSERT_GT(grandchild.load(), 0);
  pid_t leader = (*c)->pid();
  EXPECT_EQ(getpgid(leader), leader);

  auto t0 = std::chrono::steady_clock::now();
  cc.cancel();
  // The background sleep holds the output pipe too: wait returns only once it is dead.
  auto r = (*c)->wait_for(1s);
  ASSERT_TRUE(r.has_value()) << "child still running a second after cancellation";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().what(), "signal: killed");
  EXPECT_TRUE(gone_within(grandchild, 1s));
  EXPECT_TRUE(process_gone(leader));

  // A context that has already ended starts nothing.
  auto again = Child::start(sh("true"), cc.ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrCanceled()));
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto c = Child::start(sh("sleep 100"));
    ASSERT_TRUE(c);
    pid = (*c)->pid();
  }
  // Reaped by us: the pid no longer exists at all (not even as a zombie).
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(Process, WaitFromSeveralThreadsSeesOneResult) {
  auto c = Child::start(sh("sleep 0.2; exit 7"));
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->wait_for(10ms).has_value());
  std::vector<std::string> texts(4);
  {
    std::vector<std::jthread> ts;
    for (auto& t : texts) ts.emplace_back([&] { t = (*c)->wait().error().what(); });
  }
  for (const auto& t : texts) EXPECT_EQ(t, "exit status 7");
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  // Death with the parent must mean the program, not the (short-lived) starting thread.
  std::unique_ptr<Child> child;
  std::thread([&] { child = std::move(*Child::start(sh("sleep 100"))); }).join();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(process_gone(child->pid()));
}

// Run by DiesWithTheProgram in a process of its own: starts a sleeper, reports its pid
// and ends abruptly, without any clean-up.
TEST(ProcessHelper, DISABLED_StartSleeperAndVanish) {
  // The sleeper itself, not a shell: only the direct child is bound to our life.
  Options o;
  o.program = "sleep";
  o.args = {"100"};
  auto c = Child::start(o);
  if (!c) _exit(2);
  std::printf("%d\n", (*c)->pid());
  std::fflush(stdout);
  _exit(0);
}

TEST(Process, ChildDiesWithTheProgram) {
  Options o;
  o.program = std::filesystem::read_symlink("/proc/self/exe").string();
  o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=ProcessHelper.DISABLED_StartSleeperAndVanish"};
  auto r = run(o);
  ASSERT_FALSE(r.error) << r.error->what() << r.result.err;
  pid_t sleeper = 0;
  std::istringstream lines(r.result.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) sleeper = std::atoi(line.c_str());
  ASSERT_GT(sleeper, 0) << r.result.out;
  EXPECT_TRUE(gone_within(sleeper, 1s));
}

}  // namespace
}  // namespace corvanta::process
