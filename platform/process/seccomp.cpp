#include "platform/process/seccomp.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/syserr.h"

namespace corvanta::process {

namespace {

// The kernel's generic space-reservation ioctls (any file system with fallocate), by the
// layout of their argument.
struct SpaceResv {
  int16_t l_whence, l_type;
  int64_t l_start, l_len;
  int32_t l_sysid;
  uint32_t l_pid;
  int32_t l_pad[4];
};
static_assert(sizeof(SpaceResv) == 48);
constexpr uint32_t kResvSp = _IOW('X', 40, SpaceResv);
constexpr uint32_t kResvSp64 = _IOW('X', 42, SpaceResv);
constexpr uint32_t kZeroRange = _IOW('X', 57, SpaceResv);

// Call numbers of one architecture.
struct Arch {
  uint32_t audit;
  uint32_t fallocate, ioctl, uring_setup, uring_enter, uring_register;
  // Memory that belongs to no process's pages: memory files, secret memory, System V shared
  // memory and message queues.
  uint32_t memfd_create, memfd_secret, shmget, msgget;
  uint32_t socket, socketpair;
  bool x32;  // numbers with bit 30 set belong to the x32 interface of the same kernel
};
constexpr Arch kX86_64{AUDIT_ARCH_X86_64, 285, 16, 425, 426, 427, 319, 447, 29, 68, 41, 53, true};
constexpr Arch kAarch64{AUDIT_ARCH_AARCH64, 47, 29, 425, 426, 427, 279, 447, 194, 186, 198, 199, false};
#if defined(__x86_64__)
constexpr Arch kNative = kX86_64;
#elif defined(__aarch64__)
constexpr Arch kNative = kAarch64;
#endif

constexpr uint32_t kNr = offsetof(seccomp_data, nr);
constexpr uint32_t kArch = offsetof(seccomp_data, arch);
// The low halves of the first and second arguments (the kernel reads a socket's domain and an
// ioctl's request as 32 bits; both architectures are little-endian).
constexpr uint32_t kArg0 = offsetof(seccomp_data, args);
constexpr uint32_t kArg1 = offsetof(seccomp_data, args) + sizeof(uint64_t);

sock_filter stmt(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
sock_filter jeq(uint32_t k, uint8_t jt, uint8_t jf) { return {BPF_JMP | BPF_JEQ | BPF_K, jt, jf, k}; }

[[maybe_unused]] std::vector<sock_filter> program(const Arch& a, bool unowned_memory) {
  const uint32_t allow = SECCOMP_RET_ALLOW;
  const uint32_t unsupported = SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA);
  const uint32_t nosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  std::vector<sock_filter> p;
  p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArch));
  p.push_back(jeq(a.audit, 1, 0));
  p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kNr));
  if (a.x32) {
    p.push_back({BPF_JMP | BPF_JGE | BPF_K, 0, 1, 0x40000000});
    p.push_back(stmt(BPF_RET | BPF_K, nosys));
  }
  p.push_back(jeq(a.fallocate, 0, 1));
  p.push_back(stmt(BPF_RET | BPF_K, unsupported));
  std::vector<uint32_t> absent = {a.uring_setup, a.uring_enter, a.uring_register};
  if (unowned_memory) absent.insert(absent.end(), {a.memfd_create, a.memfd_secret, a.shmget, a.msgget});
  for (uint32_t nr : absent) {
    p.push_back(jeq(nr, 0, 1));
    p.push_back(stmt(BPF_RET | BPF_K, nosys));
  }
  // Local sockets, which could carry a descriptor of an unlinked file in a message that no
  // process holds (so that no count of the run's open files finds it).
  p.push_back(jeq(a.socket, 1, 0));
  p.push_back(jeq(a.socketpair, 0, 4));
  p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArg0));
  p.push_back(jeq(AF_UNIX, 0, 1));
  p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)));
  p.push_back(stmt(BPF_RET | BPF_K, allow));
  p.push_back(jeq(a.ioctl, 0, 5));
  p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArg1));
  p.push_back(jeq(kResvSp, 2, 0));
  p.push_back(jeq(kResvSp64, 1, 0));
  p.push_back(jeq(kZeroRange, 0, 1));
  p.push_back(stmt(BPF_RET | BPF_K, unsupported));
  p.push_back(stmt(BPF_RET | BPF_K, allow));
  return p;
}

}  // namespace

Result<SeccompFilter> SeccompFilter::no_reserved_space(bool no_unowned_memory) {
#if defined(__x86_64__) || defined(__aarch64__)
  std::vector<sock_filter> p = program(kNative, no_unowned_memory);
  int fd = ::memfd_create("corvanta-seccomp", MFD_CLOEXEC);
  if (fd < 0) return fail(syserr::syscall_error("memfd_create", errno));
  SeccompFilter f(fd);
  const char* data = reinterpret_cast<const char*>(p.data());
  size_t size = p.size() * sizeof(sock_filter), done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(syserr::syscall_error("write", errno));
    done += size_t(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(syserr::syscall_error("lseek", errno));
  return f;
#else
  return fail(Error("本机的处理器架构没有系统调用过滤规则，不能建立隔离环境"));
#endif
}

SeccompFilter& SeccompFilter::operator=(SeccompFilter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

SeccompFilter::~SeccompFilter() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvanta::process
