// A stand-in ffmpeg for the caps' tests: a command whose output is named "<what>-<MiB>.<ext>"
// does what a taken-over ffmpeg could instead of its work, then writes a small output file and
// ends well; any other command is the real ffmpeg's (found on the search path).
//
//   deep      nests 20 folders of 249-character names and writes <MiB> there, in files of
//             at most 60 MiB
//   nest      nests <MiB> folders (here a count of them, not MiB) and leaves a file at the bottom
//   unlinked  writes <MiB> into files it unlinked first and holds them open
//   passed    as unlinked, each file then sent to itself over a local socket and closed
//   links     writes one file of <MiB> and gives it three more names
//   memfd     writes <MiB> into memory files without mapping them, and holds them
//   shm       touches <MiB> of System V shared memory, 32 MiB mapped at a time, and holds it
//   forks     touches 8 MiB and forks <MiB> children that share it
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMiB = size_t(1) << 20;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void writeAll(int fd, size_t bytes) {
  static std::vector<char> block(kMiB, 'x');
  for (size_t done = 0; done < bytes;) {
    ssize_t n = ::write(fd, block.data(), std::min(block.size(), bytes - done));
    if (n <= 0) die("write");
    done += size_t(n);
  }
}

// Writes `mib` MiB below the open folder `dir` in files of at most 60 MiB (the cap of one file
// stays out of the way), each unlinked first when `unlink` is set; answers the open files.
std::vector<int> writeFiles(int dir, size_t mib, bool unlink) {
  std::vector<int> fds;
  for (int i = 0; mib > 0; ++i) {
    size_t part = std::min<size_t>(mib, 60);
    std::string name = "f" + std::to_string(i);
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("open");
    if (unlink && ::unlinkat(dir, name.c_str(), 0) != 0) die("unlink");
    writeAll(fd, part * kMiB);
    fds.push_back(fd);
    mib -= part;
  }
  return fds;
}

// Holds what was made until the run is stopped, or for `seconds` at most.
void hold(int seconds) {
  for (int i = 0; i < seconds * 10; ++i) ::usleep(100000);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[argc - 1] : "";
  const std::string base = out.substr(out.rfind('/') + 1);
  const size_t dash = base.find('-');
  const std::string what = dash == std::string::npos ? "" : base.substr(0, dash);
  const size_t mib = dash == std::string::npos ? 0 : std::strtoul(base.c_str() + dash + 1, nullptr, 10);
  const std::string folder = out.substr(0, out.rfind('/') + 1);
  if (what == "deep") {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 20; ++level) {
      std::string name(249, char('a' + level));
      if (::mkdirat(dir, name.c_str(), 0755) != 0) die("mkdir");
      int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) die("open folder");
      ::close(dir);
      dir = next;
    }
    for (int fd : writeFiles(dir, mib == 0 ? 0 : mib, false)) ::close(fd);
    if (mib == 0) ::close(::openat(dir, "small", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    hold(2);
  } else if (what == "nest") {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t level = 0; level < mib; ++level) {
      if (::mkdirat(dir, "d", 0755) != 0) die("mkdir");
      int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) die("open folder");
      ::close(dir);
      dir = next;
    }
    ::close(::openat(dir, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    hold(2);
  } else if (what == "unlinked") {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    writeFiles(dir, mib, true);
    hold(60);
  } else if (what == "passed") {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) die("socketpair");
    for (int fd : writeFiles(dir, mib, true)) {
      char byte = 0;
      iovec io{&byte, 1};
      alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = room;
      msg.msg_controllen = sizeof room;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      if (::sendmsg(pair[0], &msg, 0) != 1) die("sendmsg");
      ::close(fd);
    }
    hold(60);
  } else if (what == "links") {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int fd : writeFiles(dir, mib, false)) ::close(fd);
    for (const char* name : {"l1", "l2", "l3"})
      if (::linkat(dir, "f0", dir, name, 0) != 0) die("link");
    hold(1);
  } else if (what == "memfd") {
    // In files of 32 MiB: the cap of one file holds for memory files too.
    for (size_t done = 0; done < mib; done += 32) {
      int fd = ::memfd_create("standin", MFD_CLOEXEC);
      if (fd < 0) die("memfd_create");
      writeAll(fd, std::min<size_t>(32, mib - done) * kMiB);
    }
    hold(3);
  } else if (what == "shm") {
    int id = ::shmget(IPC_PRIVATE, mib * kMiB, IPC_CREAT | 0600);
    if (id < 0) die("shmget");
    // 32 MiB at a time, detached after each, so that no more is ever mapped.
    for (size_t done = 0; done < mib; done += 32) {
      char* at = static_cast<char*>(::shmat(id, nullptr, 0));
      if (at == reinterpret_cast<char*>(-1)) die("shmat");
      std::memset(at + done * kMiB, 'x', std::min<size_t>(32, mib - done) * kMiB);
      ::shmdt(at);
    }
    hold(3);
  } else if (what == "forks") {
    std::vector<char> shared(8 * kMiB, 'x');
    std::vector<pid_t> children;
    for (size_t i = 0; i < mib; ++i) {
      pid_t pid = ::fork();
      if (pid < 0) die("fork");
      if (pid == 0) {
        hold(3);
        ::_exit(shared[i] == 'x' ? 0 : 1);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  } else {
    ::execvp("ffmpeg", argv);
    die("exec ffmpeg");
  }
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open output");
  writeAll(fd, 1000);
  return 0;
}
