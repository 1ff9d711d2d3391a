// Confined children with the real bwrap: what they can read, write and reach, how they end,
// and the refusals where the confinement cannot be set up.
#include "platform/process/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/syserr.h"
#include "base/testing/testing.h"
#include "platform/process/process.h"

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

  Confinement c;
  c.read = {in, (dir.path() / "missing").string()};  // a missing path is skipped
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

}  // namespace
}  // namespace corvanta::process
