#include "internal/canvasagent/tool/mediatool/runfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <fstream>
#include <set>

#include "base/gofmt.h"
#include "internal/canvasagent/tool/mediatool/testing.h"

namespace corvanta::mediatool::runfiles {

namespace {

// Opens a folder below `root` by its relative path, never through a link (the run may still
// be changing its folder while it is counted).
int openBelow(int root, const std::string& rel) {
  if (rel.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = int(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// Calls `each(relative path, stat)` for the entries below `dir`, folders before what they
// hold, until it answers false.
template <class F>
void walk(const std::string& dir, F&& each) {
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return;
  std::deque<std::string> todo{""};
  bool go = true;
  while (go && !todo.empty()) {
    std::string rel = std::move(todo.front());
    todo.pop_front();
    int fd = openBelow(root, rel);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (go) {
      dirent* e = ::readdir(d);
      if (!e) break;
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = rel.empty() ? name : rel + "/" + name;
      go = each(path, st);
      if (S_ISDIR(st.st_mode)) todo.push_back(std::move(path));
    }
    ::closedir(d);
  }
  ::close(root);
}

struct Disk {
  uint64_t free = UINT64_MAX;  // bytes an unprivileged writer may still take
  uint64_t slots = 0;          // files it may still make; 0 where the file system keeps no count
  bool counted = false;        // whether slots means anything
};
Disk diskOf(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return {};
  return {uint64_t(vfs.f_bavail) * vfs.f_frsize, uint64_t(vfs.f_favail), vfs.f_files > 0};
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

Usage Measure(const std::string& dir, uint64_t max_entries) {
  Usage u;
  walk(dir, [&](const std::string&, const struct stat& st) {
    uint64_t onDisk = uint64_t(st.st_blocks) * 512;
    u.allocated += onDisk;
    u.bytes += S_ISREG(st.st_mode) ? std::max(onDisk, uint64_t(st.st_size)) : onDisk;
    ++u.entries;
    return max_entries == 0 || u.entries <= max_entries;
  });
  return u;
}

std::string OverCaps(const std::string& dir, const Caps& caps) {
  if (testing::oldDiskWatch()) return {};  // the watch as it was looked only while the run ran
  Usage u = Measure(dir, caps.Files);
  if (u.entries > caps.Files) return FilesCapText(caps);
  if (u.bytes > caps.Disk) return DiskCapText(caps);
  return {};
}

DiskWatch::DiskWatch(const std::string& dir, const Caps& caps, CancelableContext& run) : dir_(dir), caps_(caps) {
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

void DiskWatch::loop(CancelableContext& run) {
  using namespace std::chrono;
  // The watch as it was: a count of all files by the space they take, every 50 ms.
  const bool old = testing::oldDiskWatch();
  const milliseconds every = old ? milliseconds(50) : milliseconds(5);
  const Disk start = diskOf(dir_);
  uint64_t baseFree = start.free, baseSlots = start.slots;
  auto nextCount = steady_clock::now();
  std::unique_lock lk(mu_);
  while (!done_) {
    lk.unlock();
    std::string why;
    Disk now = old ? Disk{} : diskOf(dir_);
    const bool lost = !old && ((baseFree > now.free && baseFree - now.free > caps_.Disk) ||
                               (start.counted && baseSlots > now.slots && baseSlots - now.slots > caps_.Files));
    if (!old && now.free < caps_.FreeFloor) {
      why = sprintf("磁盘剩余空间低于 %s 的下限，已终止（以免影响其他工作）", SizeText(caps_.FreeFloor));
    } else if (old || lost || steady_clock::now() >= nextCount) {
      auto began = steady_clock::now();
      Usage u = Measure(dir_, old ? 0 : caps_.Files);
      auto took = steady_clock::now() - began;
      if (u.entries > caps_.Files && !old)
        why = FilesCapText(caps_);
      else if ((old ? u.allocated : u.bytes) > caps_.Disk)
        why = DiskCapText(caps_);
      else if (old && diskOf(dir_).free < caps_.FreeFloor)
        why = sprintf("磁盘剩余空间低于 %s 的下限，已终止（以免影响其他工作）", SizeText(caps_.FreeFloor));
      // Other programs took the space: the run is measured from here on.
      if (lost && why.empty()) baseFree = now.free + u.allocated, baseSlots = now.slots + u.entries;
      nextCount = steady_clock::now() + std::max<steady_clock::duration>(milliseconds(200), 4 * took);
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

void KeepProduct(const std::string& dir, const std::string& output_name, const std::vector<std::string>& args) {
  if (testing::keepAllFiles()) {
    // As it was: only entries that are neither regular files nor folders go.
    std::vector<std::string> gone;
    walk(dir, [&](const std::string& rel, const struct stat& st) {
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) gone.push_back(rel);
      return true;
    });
    for (const auto& g : gone) ::unlink((dir + "/" + g).c_str());
    return;
  }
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
  std::vector<std::string> files, folders, others;
  walk(dir, [&](const std::string& rel, const struct stat& st) {
    (S_ISREG(st.st_mode) ? files : S_ISDIR(st.st_mode) ? folders : others).push_back(rel);
    return true;
  });
  auto named = [&](const std::string& rel) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return matches(n, rel); });
  };
  std::set<std::string> kept;
  for (const auto& f : files)
    if (named(f)) kept.insert(f);
  std::set<std::string> fromPlaylists;
  for (const auto& f : kept)
    if (endsWithNoCase(f, ".m3u8"))
      for (auto& l : listed(dir, f)) fromPlaylists.insert(std::move(l));
  for (const auto& o : others) ::unlink((dir + "/" + o).c_str());
  for (const auto& f : files)
    if (!kept.contains(f) && !fromPlaylists.contains(f)) ::unlink((dir + "/" + f).c_str());
  // Deepest first, so that a folder emptied of its files goes too.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a > b; });
  for (const auto& d : folders) ::rmdir((dir + "/" + d).c_str());
}

}  // namespace corvanta::mediatool::runfiles
