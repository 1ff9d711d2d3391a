// Whole-file replacement through a temporary file, a rename and flushes of the file and its
// folder, so a killed or crashed writer never leaves a truncated file behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/filepath.h"
#include "base/random.h"
#include "base/syserr.h"

namespace corvanta::filepath {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kRandomHex = 12;

// The file a write replaces: the target of a symbolic link (followed like open(2) would),
// else the path itself.
std::string write_target(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;  // a dangling link: replaced by the file
  std::string out(real);
  std::free(real);
  return out;
}

void sync_dir(const std::string& dir_path) {
  int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

bool is_leftover_of(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 1 + kRandomHex + kTempSuffix.size()) return false;
  if (!entry.starts_with(name) || entry[name.size()] != '.' || !entry.ends_with(kTempSuffix)) return false;
  for (char c : entry.substr(name.size() + 1, kRandomHex))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

Result<void> write_file_atomic(const std::string& path_in, std::string_view data, mode_t mode) {
  const std::string path = write_target(path_in);
  const std::string folder = dir(path);
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode &= old.st_mode & 07777;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = path + "." + random_hex(kRandomHex / 2) + std::string(kTempSuffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt > 8)) return fail(syserr::path_error("open", tmp, errno));
  }
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto r = write_all(fd, data, tmp); !r) return abandon(r.error());
  if (::fsync(fd) != 0) return abandon(syserr::path_error("sync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(syserr::path_error("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(syserr::link_error("rename", tmp, path, err));
  }
  // The new name itself survives a power cut only once the folder is flushed too.
  sync_dir(folder);
  return {};
}

void remove_atomic_leftovers(const std::string& path_in) {
  const std::string path = write_target(path_in);
  const std::string folder = dir(path), name = base(path);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (is_leftover_of(e->d_name, name)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace corvanta::filepath
