#include "internal/canvasagent/tool/mediatool/runfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "base/gofmt.h"
#include "internal/canvasagent/tool/mediatool/testing.h"

namespace corvanta::mediatool::runfiles {

namespace {

// Folders nested deeper than this below a run's folder are not counted while the run runs (a
// walk holds one descriptor for each level): a run that nests deeper is stopped. Removal
// reaches any depth.
constexpr size_t kMaxDepth = 128;

// One entry a walk meets.
struct Entry {
  int dir;                 // the open folder it lies in
  const char* name;        // its name there
  const std::string& rel;  // its path below the walked folder; empty when longer than a path may be
  const struct stat& st;
};

struct Walked {
  bool stopped = false;  // `each` answered false
  bool unseen = false;   // something could not be opened, read or looked at
  bool hoisted = false;  // folders too deep were moved up to the walked folder
};

// Walks the entries below the open folder `root` depth first: `each(entry)` for every entry,
// folders before what they hold, until it answers false; `leave(dir, name)` for each folder
// once all below it was met, with the folder above it open. Each folder is opened from the one
// above it without following a link (no path is built, so any length is reached) and must be
// the one that was looked at. Entries that vanish meanwhile are skipped; what cannot be opened,
// read or looked at otherwise is `unseen`. Folders `kMaxDepth` levels down are not entered:
// unseen, or, with `hoist` (removal), moved up into `root` under a fresh name for a later walk,
// and their modes opened to their owner first.
template <class Each, class Leave>
Walked walkBelow(int root, Each&& each, Leave&& leave, bool hoist = false) {
  Walked w;
  struct Level {
    DIR* d;
    std::string name, rel;
    bool named;  // rel is its whole path
  };
  std::vector<Level> stack;
  stack.reserve(kMaxDepth + 1);
  // A description of its own: a copy of `root` would share its place in the listing.
  int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    w.unseen = true;
    return w;
  }
  stack.push_back({d, "", "", true});
  static std::atomic<uint64_t> hoisted{0};
  while (!stack.empty()) {
    errno = 0;
    dirent* e = w.stopped ? nullptr : ::readdir(stack.back().d);
    if (!e) {
      if (errno != 0 && !w.stopped) w.unseen = true;
      std::string name = std::move(stack.back().name);
      ::closedir(stack.back().d);
      stack.pop_back();
      if (!stack.empty() && !w.stopped) leave(::dirfd(stack.back().d), name.c_str());
      continue;
    }
    const Level& top = stack.back();
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const int at = ::dirfd(top.d);
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) w.unseen = true;
      continue;
    }
    const bool named = top.named && top.rel.size() + 1 + std::strlen(name) < PATH_MAX;
    std::string rel = !named ? std::string() : top.rel.empty() ? std::string(name) : top.rel + "/" + name;
    if (!each(Entry{at, name, rel, st})) {
      w.stopped = true;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (stack.size() >= kMaxDepth) {
      std::string up = "deep-" + std::to_string(++hoisted);
      if (hoist && ::renameat2(at, name, root, up.c_str(), RENAME_NOREPLACE) == 0)
        w.hoisted = true;
      else
        w.unseen = true;
      continue;
    }
    if (hoist && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(at, name, (st.st_mode & 07777) | S_IRWXU, 0);
    int sub = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened {};
    if (sub >= 0 && (::fstat(sub, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
      ::close(sub);
      w.unseen = true;
      continue;
    }
    if (sub < 0) {
      if (errno != ENOENT) w.unseen = true;
      continue;
    }
    DIR* sd = ::fdopendir(sub);
    if (!sd) {
      ::close(sub);
      w.unseen = true;
      continue;
    }
    std::string own = name;
    stack.push_back({sd, std::move(own), std::move(rel), named});
  }
  return w;
}

// Walks the entries below the folder `dir` (a path, no link) as walkBelow does, without a
// `leave`.
template <class Each>
Walked walk(const std::string& dir, Each&& each) {
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return {.unseen = errno != ENOENT};
  Walked w = walkBelow(root, std::forward<Each>(each), [](int, const char*) {});
  ::close(root);
  return w;
}

// Removes everything below the open folder `root`, at any depth, and answers whether it is
// empty then.
bool emptyFolder(int root) {
  for (int pass = 0; pass < 100000; ++pass) {
    Walked w = walkBelow(
        root,
        [](const Entry& e) {
          if (!S_ISDIR(e.st.st_mode)) ::unlinkat(e.dir, e.name, 0);
          return true;
        },
        [](int dir, const char* name) { ::unlinkat(dir, name, AT_REMOVEDIR); }, true);
    if (!w.hoisted) break;
  }
  bool empty = true;
  walkBelow(
      root,
      [&](const Entry&) {
        empty = false;
        return false;
      },
      [](int, const char*) {});
  return empty;
}

struct Disk {
  uint64_t free = UINT64_MAX;  // bytes an unprivileged writer may still take
  uint64_t slots = 0;          // files it may still make; 0 where the file system keeps no count
  bool counted = false;        // whether slots means anything
};
Disk diskOf(const struct statvfs& vfs) {
  return {uint64_t(vfs.f_bavail) * vfs.f_frsize, uint64_t(vfs.f_favail), vfs.f_files > 0};
}
Disk diskOf(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return {};
  return diskOf(vfs);
}
// The same of the disk of an open folder (no path to resolve at each look).
Disk diskOf(int dir) {
  struct statvfs vfs {};
  if (::fstatvfs(dir, &vfs) != 0) return {};
  return diskOf(vfs);
}

// A name the command gives, as a path relative to the run's folder; empty when it names no
// file there.
std::string relativeName(std::string p, const std::string& dir) {
  if (p.starts_with(dir + "/")) p = p.substr(dir.size() + 1);
  while (p.starts_with("./")) p = p.substr(2);
  if (p.empty() || p.front() == '/') return {};
  for (size_t at = 0; at <= p.size();) {
    size_t end = std::min(p.find('/', at), p.size());
    std::string_view part(p.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") return {};
    at = end + 1;
  }
  return p;
}

// Whether `name` is what `pattern` stands for: a conversion ("%" with an optional width and
// a letter) stands for a number, "%%" for "%".
bool matches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '%' && p + 1 < pattern.size() && pattern[p + 1] == '%') {
      if (n >= name.size() || name[n] != '%') return false;
      p += 2, ++n;
      continue;
    }
    if (pattern[p] == '%') {
      size_t q = p + 1;
      while (q < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[q]))) ++q;
      if (q < pattern.size() && std::isalpha(static_cast<unsigned char>(pattern[q]))) {
        size_t digits = 0;
        while (n + digits < name.size() && std::isdigit(static_cast<unsigned char>(name[n + digits]))) ++digits;
        // The number is as long as the rest lets it be.
        for (size_t take = digits; take >= 1; --take)
          if (matches(pattern.substr(q + 1), name.substr(n + take))) return true;
        return false;
      }
    }
    if (n >= name.size() || name[n] != pattern[p]) return false;
    ++p, ++n;
  }
  return n == name.size();
}

bool endsWithNoCase(std::string_view s, std::string_view end) {
  if (s.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - end.size() + i])) != end[i]) return false;
  return true;
}

// The files an HLS playlist lists (segments, its init segment, variant playlists), as paths
// relative to the run's folder.
std::vector<std::string> listed(const std::string& dir, const std::string& playlist) {
  std::vector<std::string> out;
  std::ifstream in(dir + "/" + playlist);
  std::string base = playlist.find('/') == std::string::npos ? "" : playlist.substr(0, playlist.rfind('/') + 1);
  std::string line;
  size_t read = 0;
  while (std::getline(in, line) && (read += line.size()) < (size_t(1) << 20)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    if (line.front() != '#') {
      if (auto r = relativeName(base + line, dir); !r.empty()) out.push_back(r);
      continue;
    }
    if (size_t at = line.find("URI=\""); at != std::string::npos) {
      size_t end = line.find('"', at + 5);
      if (end != std::string::npos)
        if (auto r = relativeName(base + line.substr(at + 5, end - at - 5), dir); !r.empty()) out.push_back(r);
    }
  }
  return out;
}

}  // namespace

std::string SizeText(uint64_t bytes) {
  if (bytes >= (uint64_t(1) << 30) && bytes % (uint64_t(1) << 30) == 0) return sprintf("%d GiB", bytes >> 30);
  return sprintf("%d MiB", bytes >> 20);
}

std::string DiskCapText(const Caps& caps) {
  return sprintf("本次运行写入的文件超过 %s 的磁盘上限，已终止", SizeText(caps.Disk));
}
std::string FilesCapText(const Caps& caps) {
  return sprintf("本次运行写入的文件和文件夹超过 %d 个的上限，已终止", caps.Files);
}

std::string UnseenText() { return "本次运行写入的文件有无法统计的（层级过深、无法打开或已删除仍被占用），已终止"; }

Usage Measure(const std::string& dir, uint64_t max_entries) {
  Usage u;
  // A file with several names takes its space once.
  std::set<std::pair<dev_t, ino_t>> linked;
  Walked w = walk(dir, [&](const Entry& e) {
    ++u.entries;
    if (!S_ISDIR(e.st.st_mode) && e.st.st_nlink > 1 && !linked.insert({e.st.st_dev, e.st.st_ino}).second)
      return max_entries == 0 || u.entries <= max_entries;
    uint64_t onDisk = uint64_t(e.st.st_blocks) * 512;
    u.allocated += onDisk;
    u.bytes += S_ISREG(e.st.st_mode) ? std::max(onDisk, uint64_t(e.st.st_size)) : onDisk;
    return max_entries == 0 || u.entries <= max_entries;
  });
  u.complete = !w.unseen;
  return u;
}

std::string OverCaps(const std::string& dir, const Caps& caps) {
  if (testing::oldDiskWatch()) return {};  // the watch as it was looked only while the run ran
  Usage u = Measure(dir, caps.Files);
  if (u.entries > caps.Files) return FilesCapText(caps);
  if (!u.complete) return UnseenText();
  if (u.bytes > caps.Disk) return DiskCapText(caps);
  return {};
}

bool RemoveAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A run may have closed its own folder to its owner.
    ::chmod(path.c_str(), 0700);
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return (errno == ENOTDIR || errno == ELOOP) ? ::unlink(path.c_str()) == 0 : errno == ENOENT;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  emptyFolder(fd);
  ::close(fd);
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

DiskWatch::DiskWatch(const std::string& dir, const Caps& caps, CancelableContext& run,
                     std::shared_ptr<const process::TreeWatch> processes)
    : dir_(dir), caps_(caps), processes_(std::move(processes)) {
  thread_ = std::thread([this, &run] { loop(run); });
}

DiskWatch::~DiskWatch() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::string DiskWatch::reason() {
  std::lock_guard lk(mu_);
  return reason_;
}

Usage DiskWatch::count(bool mapped) const {
  Usage u = Measure(dir_, caps_.Files);
  struct stat st {};
  if (!processes_ || ::stat(dir_.c_str(), &st) != 0) return u;
  // Files the run unlinked and holds open still take their space.
  auto held = processes_->unlinked_files(st.st_dev, mapped);
  u.bytes += held.bytes;
  u.allocated += held.allocated;
  u.complete = u.complete && held.complete;
  return u;
}

void DiskWatch::loop(CancelableContext& run) {
  using namespace std::chrono;
  // The watch as it was: a count of all files by the space they take, every 50 ms.
  const bool old = testing::oldDiskWatch();
  const milliseconds every = old ? milliseconds(50) : milliseconds(5);
  const int folder = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{folder};
  const Disk start = diskOf(folder);
  uint64_t baseFree = start.free, baseSlots = start.slots;
  auto nextCount = steady_clock::now();
  std::unique_lock lk(mu_);
  while (!done_) {
    lk.unlock();
    std::string why;
    Disk now = old ? Disk{} : diskOf(folder);
    const bool lost = !old && ((baseFree > now.free && baseFree - now.free > caps_.Disk) ||
                               (start.counted && baseSlots > now.slots && baseSlots - now.slots > caps_.Files));
    if (!old && now.free < caps_.FreeFloor) {
      why = sprintf("磁盘剩余空间低于 %s 的下限，已终止（以免影响其他工作）", SizeText(caps_.FreeFloor));
    } else if (old || lost || steady_clock::now() >= nextCount) {
      timespec began{}, ended{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &began);
      // Before the loss is put down to other programs, files held only by a mapping are
      // looked for too.
      Usage u = old ? Measure(dir_, 0) : count(lost);
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ended);
      const auto took = seconds(ended.tv_sec - began.tv_sec) + nanoseconds(ended.tv_nsec - began.tv_nsec);
      if (u.entries > caps_.Files && !old)
        why = FilesCapText(caps_);
      else if (!u.complete && !old)
        why = UnseenText();
      else if ((old ? u.allocated : u.bytes) > caps_.Disk)
        why = DiskCapText(caps_);
      else if (old && diskOf(dir_).free < caps_.FreeFloor)
        why = sprintf("磁盘剩余空间低于 %s 的下限，已终止（以免影响其他工作）", SizeText(caps_.FreeFloor));
      // Other programs took the space: the run is measured from here on.
      if (lost && why.empty()) baseFree = now.free + u.allocated, baseSlots = now.slots + u.entries;
      // The count's cost grows with the run's files: it takes at most a two-hundredth of the time.
      nextCount = steady_clock::now() + std::max<steady_clock::duration>(milliseconds(200), (old ? 4 : 200) * took);
    }
    lk.lock();
    if (!why.empty()) {
      reason_ = why;
      run.cancel();
      return;
    }
    cv_.wait_for(lk, every, [this] { return done_; });
  }
}

namespace {

// The regular files of a finished run's folder (at `dir`, open as `root`) that are its
// product, by their paths below it.
std::set<std::string> productFiles(int root, const std::string& dir, const std::string& output_name,
                                   const std::vector<std::string>& args) {
  std::set<std::string> names{output_name};
  for (const auto& a : args) {
    if (auto r = relativeName(a, dir); !r.empty()) names.insert(r);
    // Names inside a value: tee outputs ("[f=mjpeg]a.jpg|b.mp4"), option lists, "file:" names.
    size_t at = 0;
    while (at <= a.size()) {
      size_t end = a.find_first_of("|[]=:,;'\" \t", at);
      if (end == std::string::npos) end = a.size();
      if (auto r = relativeName(a.substr(at, end - at), dir); !r.empty()) names.insert(r);
      at = end + 1;
    }
  }
  auto named = [&](const std::string& rel) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return matches(n, rel); });
  };
  std::set<std::string> kept;
  walkBelow(
      root,
      [&](const Entry& e) {
        if (S_ISREG(e.st.st_mode) && !e.rel.empty() && named(e.rel)) kept.insert(e.rel);
        return true;
      },
      [](int, const char*) {});
  std::set<std::string> fromPlaylists;
  for (const auto& f : kept)
    if (endsWithNoCase(f, ".m3u8"))
      for (auto& l : listed(dir, f)) fromPlaylists.insert(std::move(l));
  kept.merge(fromPlaylists);
  return kept;
}

}  // namespace

void KeepProduct(const std::string& dir, const std::string& output_name, const std::vector<std::string>& args) {
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return;
  if (testing::keepAllFiles()) {
    // As it was: only entries that are neither regular files nor folders go.
    walkBelow(
        root,
        [&](const Entry& e) {
          if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) ::unlinkat(e.dir, e.name, 0);
          return true;
        },
        [](int, const char*) {});
    ::close(root);
    return;
  }
  const std::set<std::string> kept = productFiles(root, dir, output_name, args);
  // Everything else goes, at any depth; folders left empty too.
  for (int pass = 0; pass < 100000; ++pass) {
    Walked w = walkBelow(
        root,
        [&](const Entry& e) {
          if (!S_ISDIR(e.st.st_mode) && !(S_ISREG(e.st.st_mode) && kept.contains(e.rel))) ::unlinkat(e.dir, e.name, 0);
          return true;
        },
        [](int at, const char* name) { ::unlinkat(at, name, AT_REMOVEDIR); }, true);
    if (!w.hoisted) break;
  }
  ::close(root);
}

}  // namespace corvanta::mediatool::runfiles
