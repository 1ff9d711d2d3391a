#include "platform/process/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/kernel_files.h"

namespace corvanta::process {

namespace {

// A bound on the processes one watch follows, far above any run's, against a loop of
// recycled numbers.
constexpr size_t kMaxProcesses = 100000;
// Descriptors one watch keeps open; files beyond them are opened for each look.
constexpr int kKeptFiles = 256;
// The watch spends at most one part in this many of the time between its looks.
constexpr int64_t kCostShare = 80;

// The numbers of a white-space separated list.
std::vector<uint64_t> numbers(std::string_view s) {
  std::vector<uint64_t> out;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
    uint64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || next == p) break;
    out.push_back(v);
    p = next;
  }
  return out;
}

// Field `n` (counted from 1, as the kernel's documentation does) of /proc/<pid>/stat; the
// program's name (field 2) may hold spaces and parentheses, so fields are counted from the
// last ")".
uint64_t statField(std::string_view stat, int n) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || n < 3) return 0;
  std::string_view rest = stat.substr(close + 1);
  int field = 2;
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    if (++field == n) {
      uint64_t v = 0;
      std::from_chars(rest.data() + at, rest.data() + end, v);
      return v;
    }
    at = end;
  }
  return 0;
}

// The kilobytes after `key` in a "Key:   123 kB" file (smaps_rollup).
uint64_t kilobytes(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return 0;
  at += key.size();
  while (at < text.size() && text[at] == ' ') ++at;
  uint64_t v = 0;
  std::from_chars(text.data() + at, text.data() + text.size(), v);
  return v;
}

int64_t threadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A /proc file read again and again: kept open while the watch's budget of descriptors lasts
// (a read of an open one regenerates it), else opened for each read. A kept file of a process
// that ended stays that process's, whatever takes its number.
class ProcFile {
 public:
  ProcFile(std::string path, int* budget) : path_(std::move(path)), budget_(budget) {
    if (*budget_ > 0) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ >= 0) --*budget_;
    }
  }
  ~ProcFile() {
    if (fd_ >= 0) ::close(fd_), ++*budget_;
  }
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;
  bool opened() const { return fd_ >= 0; }

  // The whole text; false when it can no longer be read (its process ended).
  bool read(std::string& out) {
    out.clear();
    int fd = fd_ >= 0 ? fd_ : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    bool ok = true;
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      out.append(buf, size_t(n));
      at += n;
    }
    if (fd != fd_) ::close(fd);
    return ok && !out.empty();
  }

 private:
  std::string path_;
  int* budget_;
  int fd_ = -1;
};

// The processes below a root, followed from one look to the next: each process's status
// (threads, resident pages) is read from its kept file, its threads listed from its kept task
// folder and each thread's children from its kept file, so that a look costs reads, not opens.
class Tree {
 public:
  explicit Tree(pid_t root) : root_(root) {}

  struct Proc {
    std::unique_ptr<ProcFile> stat, smaps;
    DIR* tasks = nullptr;
    std::map<pid_t, std::unique_ptr<ProcFile>> children;  // by thread
    uint64_t threads = 0, rss = 0;
    int* budget = nullptr;
    ~Proc() {
      if (tasks) ::closedir(tasks), ++*budget;
    }
  };

  // Reads every process again and finds the new ones; answers the usage (shared_once unset).
  TreeUsage look() {
    static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    if (procs_.empty() && !started_) {
      started_ = true;
      add(root_);
    }
    TreeUsage u;
    std::vector<pid_t> todo;
    for (const auto& [pid, p] : procs_) todo.push_back(pid);
    std::string text;
    for (size_t at = 0; at < todo.size(); ++at) {
      auto it = procs_.find(todo[at]);
      if (it == procs_.end()) continue;
      Proc& p = *it->second;
      if (!p.stat->read(text)) {
        procs_.erase(it);
        continue;
      }
      p.threads = std::max<uint64_t>(1, statField(text, 20));
      p.rss = statField(text, 24);
      ++u.processes;
      u.tasks += p.threads;
      u.memory += p.rss * page;
      listThreads(todo[at], p);
      for (auto& [tid, file] : p.children) {
        if (!file->read(text)) continue;
        for (uint64_t child : numbers(text))
          if (!procs_.contains(pid_t(child)) && procs_.size() < kMaxProcesses && add(pid_t(child)))
            todo.push_back(pid_t(child));
      }
    }
    return u;
  }

  // The memory in use with shared pages counted once: the processes' proportional shares.
  uint64_t sharedOnce() {
    uint64_t kb = 0;
    std::string text;
    for (auto& [pid, p] : procs_) {
      if (!p->smaps) p->smaps = std::make_unique<ProcFile>(procPath(pid, "smaps_rollup"), &budget_);
      // A process whose share cannot be read counts by its resident pages as they are now:
      // none once it has ended (a child not yet waited for has no memory left to share).
      if (p->smaps->read(text))
        kb += kilobytes(text, "\nPss:");
      else if (p->stat->read(text))
        kb += statField(text, 24) * (uint64_t(::sysconf(_SC_PAGESIZE)) / 1024);
    }
    return kb * 1024;
  }

  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& [pid, p] : procs_) out.push_back(pid);
    return out;
  }

 private:
  static std::string procPath(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

  bool add(pid_t pid) {
    auto p = std::make_unique<Proc>();
    p->budget = &budget_;
    p->stat = std::make_unique<ProcFile>(procPath(pid, "stat"), &budget_);
    std::string probe;
    if (!p->stat->read(probe)) return false;
    if (budget_ > 0 && (p->tasks = ::opendir(procPath(pid, "task").c_str()))) --budget_;
    procs_[pid] = std::move(p);
    return true;
  }

  // Keeps a children file for each thread there is now.
  void listThreads(pid_t pid, Proc& p) {
    DIR* tasks = p.tasks;
    if (tasks)
      ::rewinddir(tasks);
    else if (!(tasks = ::opendir(procPath(pid, "task").c_str())))
      return;
    std::set<pid_t> now;
    while (dirent* e = ::readdir(tasks)) {
      pid_t tid = 0;
      auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::char_traits<char>::length(e->d_name), tid);
      if (ec != std::errc() || tid <= 0) continue;
      now.insert(tid);
      if (!p.children.contains(tid))
        p.children[tid] = std::make_unique<ProcFile>(
            "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children", &budget_);
    }
    if (tasks != p.tasks) ::closedir(tasks);
    std::erase_if(p.children, [&](const auto& kv) { return !now.contains(kv.first); });
  }

  pid_t root_;
  bool started_ = false;
  int budget_ = kKeptFiles;
  std::map<pid_t, std::unique_ptr<Proc>> procs_;
};

// The processes below `root` now, looked for afresh.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> todo{root};
  std::set<pid_t> seen{root};
  for (size_t at = 0; at < todo.size() && at < kMaxProcesses; ++at) {
    const std::string base = "/proc/" + std::to_string(todo[at]) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      for (uint64_t child : numbers(detail::read_small_file(base + "/" + e->d_name + "/children")))
        if (seen.insert(pid_t(child)).second) todo.push_back(pid_t(child));
    }
    ::closedir(d);
  }
  return todo;
}

}  // namespace

TreeUsage tree_usage(pid_t root) {
  Tree t(root);
  TreeUsage u = t.look();
  u.shared_once = t.sharedOnce();
  return u;
}

struct TreeWatch::Impl {
  Limits limits;
  std::atomic<pid_t> root{0};
  std::atomic<bool> memory_hit{false}, tasks_hit{false};
  std::atomic<uint64_t> peak{0};
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;
  std::thread thread;

  void loop(pid_t at, const std::function<bool()>& kill) {
    Tree tree(at);
    std::unique_lock lk(mu);
    while (!done) {
      lk.unlock();
      const int64_t began = threadCpuNanos();
      TreeUsage u = tree.look();
      // Resident pages overstate what processes that share pages use; their shares, read
      // only then, do not.
      uint64_t inUse = u.memory;
      if (limits.memory && inUse > limits.memory) inUse = tree.sharedOnce();
      uint64_t seen = peak.load();
      while (inUse > seen && !peak.compare_exchange_weak(seen, inUse)) {
      }
      bool overMemory = limits.memory && inUse > limits.memory;
      bool overTasks = limits.tasks && u.tasks > limits.tasks;
      bool gone = u.processes == 0;
      if (overMemory || overTasks) {
        if (kill()) {
          memory_hit = overMemory;
          tasks_hit = overTasks && !overMemory;
        }
        return;
      }
      const auto cost = std::chrono::nanoseconds(threadCpuNanos() - began);
      const auto wait = std::max<std::chrono::nanoseconds>(limits.every, cost * kCostShare);
      lk.lock();
      if (gone) return;
      cv.wait_for(lk, wait, [this] { return done; });
    }
  }
};

TreeWatch::TreeWatch(Limits limits) : impl_(std::make_shared<Impl>()) { impl_->limits = limits; }

TreeWatch::~TreeWatch() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->done = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TreeWatch::attach(pid_t root, std::function<bool()> kill) {
  Impl* im = impl_.get();
  im->root = root;
  if (!im->limits.memory && !im->limits.tasks) return;
  im->thread = std::thread([im, root, kill = std::move(kill)] { im->loop(root, kill); });
}

bool TreeWatch::memory_hit() const { return impl_->memory_hit; }
bool TreeWatch::tasks_hit() const { return impl_->tasks_hit; }
uint64_t TreeWatch::peak_memory() const { return impl_->peak; }

TreeWatch::Unlinked TreeWatch::unlinked_files(dev_t dev, bool mapped) const {
  Unlinked out;
  const pid_t root = impl_->root;
  if (root <= 0) return out;
  std::set<std::pair<dev_t, ino_t>> counted;
  auto count = [&](const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 0 || st.st_dev != dev) return;
    if (!counted.insert({st.st_dev, st.st_ino}).second) return;
    uint64_t onDisk = uint64_t(st.st_blocks) * 512;
    out.allocated += onDisk;
    out.bytes += std::max(onDisk, uint64_t(st.st_size));
    ++out.files;
  };
  const std::vector<pid_t> pids = descendants(root);
  for (pid_t pid : pids) {
    const std::string base = "/proc/" + std::to_string(pid);
    int fds = ::open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) {
      if (errno != ENOENT && errno != ESRCH) out.complete = false;
      continue;
    }
    DIR* d = ::fdopendir(fds);
    if (!d) {
      ::close(fds);
      out.complete = false;
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      // The open file itself, not the link naming it.
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0)
        count(st);
      else if (errno != ENOENT && errno != ESRCH)
        out.complete = false;
    }
    ::closedir(d);
  }
  if (!mapped) return out;
  // A file mapped and then closed and unlinked is held by its mapping alone; the mapping's
  // own entry is the only way to its size, which the kernel may not open for the program.
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, " %02x:%02x ", ::major(dev), ::minor(dev));
  for (pid_t pid : pids) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string maps = detail::read_small_file(base + "/maps");
    size_t at = 0;
    while (at < maps.size()) {
      size_t end = maps.find('\n', at);
      if (end == std::string::npos) end = maps.size();
      std::string_view line(maps.data() + at, end - at);
      at = end + 1;
      if (!line.ends_with(" (deleted)") || line.find(wanted) == std::string_view::npos) continue;
      std::string range(line.substr(0, line.find(' ')));
      struct stat st {};
      if (::stat((base + "/map_files/" + range).c_str(), &st) != 0) {
        if (errno != ENOENT) out.complete = false;
        continue;
      }
      count(st);
    }
  }
  return out;
}

}  // namespace corvanta::process
