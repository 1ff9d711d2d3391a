/*
 * Bounds one run by making a directory in the cgroup file system below the program's own group and
 * writing the limits into its files. make() tries the unified hierarchy first and turns to version
 * 1 for a bound still missing, recording each directory it creates for the destructor to remove.
 * The hit queries read the kernel's counters from those directories, so they work only while the
 * object lives. Names carry the maker's process number, by which remove_left_behind() finds groups
 * of ended programs.
 */
#include "platform/process/cgroup.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/random.h"
#include "platform/process/kernel_files.h"

namespace corvanta::process {

namespace {

// The flush hands the value to the kernel before the stream is judged, so a refused write comes
// back as false.
bool writeFile(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  return bool(out);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The program's own group in each hierarchy, from /proc/self/cgroup ("id:controllers:path").
struct Own {
  std::string v2;         // path in the unified hierarchy, or empty
  std::string v1_memory;  // path in the v1 memory hierarchy, or empty
  std::string v1_pids;
};
Own ownGroups() {
  Own o;
  std::istringstream in(detail::read_small_file("/proc/self/cgroup"));
  std::string line;
  while (std::getline(in, line)) {
    // For "4:cpu,memory:/a" the colons are at 1 and 12, giving "cpu,memory" and "/a"; only the
    // first two split, so a path may hold colons.
    size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string ctrls = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (line.substr(0, a) == "0" && ctrls.empty()) o.v2 = path;
    std::istringstream cs(ctrls);
    for (std::string c; std::getline(cs, c, ',');) {
      if (c == "memory") o.v1_memory = path;
      if (c == "pids") o.v1_pids = path;
    }
  }
  return o;
}

constexpr std::string_view kGroupPrefix = "corvanta-run-";

// The process number directly follows the prefix and ends at a dash, the form remove_left_behind()
// parses; the counter keeps one process's names apart.
std::string groupName() {
  static std::atomic<int> n{0};
  return std::string(kGroupPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" + random_hex(4);
}

// Whether a process numbered `pid` runs (perhaps another user's).
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::string joinPath(const std::string& mount, const std::string& path) {
  return path == "/" || path.empty() ? mount : mount + path;
}

}  // namespace

std::unique_ptr<RunGroup> RunGroup::make(const Limits& limits) {
  std::unique_ptr<RunGroup> g(new RunGroup());
  Own own = ownGroups();
  const std::string name = groupName();
  // The unified hierarchy, where the program's group hands these controllers on.
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (own.v2.empty() || !exists(std::string(mount) + "/cgroup.controllers")) continue;
    std::string parent = joinPath(mount, own.v2);
    // The space in front lets the first name match too: "memory pids" becomes " memory pids ",
    // where " memory" is found at 0.
    std::string enabled = " " + detail::read_small_file(parent + "/cgroup.subtree_control") + " ";
    bool mem = limits.memory && enabled.find(" memory") != std::string::npos;
    bool pids = limits.tasks && enabled.find(" pids") != std::string::npos;
    if (!mem && !pids) continue;
    std::string dir = parent + "/" + name;
    if (::mkdir(dir.c_str(), 0755) != 0) continue;
    // Recorded before any limit is written, so the directory is removed even when those writes
    // fail.
    g->dirs_.push_back(dir);
    if (mem && writeFile(dir + "/memory.max", std::to_string(limits.memory))) {
      writeFile(dir + "/memory.swap.max", "0");
      g->memory_dir_ = dir, g->v2_memory_ = true;
    }
    if (pids && writeFile(dir + "/pids.max", std::to_string(limits.tasks))) g->tasks_dir_ = dir, g->v2_tasks_ = true;
    g->procs_.push_back(dir + "/cgroup.procs");
    break;
  }
  // Version 1 hierarchies, one for each controller.
  auto v1 = [&](const std::string& ctrl, const std::string& own_path, const std::string& file, uint64_t value) {
    if (own_path.empty() || value == 0) return std::string();
    std::string dir = joinPath("/sys/fs/cgroup/" + ctrl, own_path) + "/" + name;
    if (::mkdir(dir.c_str(), 0755) != 0) return std::string();
    g->dirs_.push_back(dir);
    if (!writeFile(dir + "/" + file, std::to_string(value))) return std::string();
    g->procs_.push_back(dir + "/cgroup.procs");
    return dir;
  };
  // A bound the unified group already holds is skipped; one still missing gets its own directory,
  // so a process may have two groups to enter.
  if (g->memory_dir_.empty()) g->memory_dir_ = v1("memory", own.v1_memory, "memory.limit_in_bytes", limits.memory);
  if (g->tasks_dir_.empty()) g->tasks_dir_ = v1("pids", own.v1_pids, "pids.max", limits.tasks);
  // Returning null destroys g, which removes any directory made on the way.
  if (g->procs_.empty()) return nullptr;
  return g;
}

int RunGroup::remove_left_behind() {
  Own own = ownGroups();
  std::vector<std::string> parents;
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
    if (!own.v2.empty() && exists(std::string(mount) + "/cgroup.controllers"))
      parents.push_back(joinPath(mount, own.v2));
  if (!own.v1_memory.empty()) parents.push_back(joinPath("/sys/fs/cgroup/memory", own.v1_memory));
  if (!own.v1_pids.empty()) parents.push_back(joinPath("/sys/fs/cgroup/pids", own.v1_pids));
  int removed = 0;
  for (const auto& parent : parents) {
    DIR* d = ::opendir(parent.c_str());
    if (!d) continue;
    // Names are collected first, so that nothing is removed while the directory is being read.
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(kGroupPrefix)) continue;
      // The number of the program that made it: a running one's groups are its own.
      std::string_view rest = name.substr(kGroupPrefix.size());
      pid_t pid = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
      // For "corvanta-run-812-3-ab" the number is 812 and a dash must follow. d_name ends in a
      // zero byte, so *end is readable even when the digits run to the end.
      if (ec != std::errc() || end == rest.data() || *end != '-' || pid <= 0 || pid == ::getpid() || alive(pid))
        continue;
      gone.emplace_back(name);
    }
    ::closedir(d);
    // A group with a process left in it is not removed (the kernel refuses).
    for (const auto& g : gone)
      if (::rmdir((parent + "/" + g).c_str()) == 0) ++removed;
  }
  return removed;
}

// Retries only on EBUSY, at most 200 times 5 ms, about one second for each directory; after
// another error it moves on.
RunGroup::~RunGroup() {
  // A group is removed once its last task is gone, which can trail the reaped child briefly.
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it)
    for (int i = 0; i < 200 && ::rmdir(it->c_str()) != 0 && errno == EBUSY; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool RunGroup::memory_hit() const {
  if (memory_dir_.empty()) return false;
  // Keys are compared whole, so oom_kill_disable in memory.oom_control is not taken for oom_kill.
  if (v2_memory_) return detail::event_counter(memory_dir_ + "/memory.events", "oom_kill") > 0;
  return detail::event_counter(memory_dir_ + "/memory.oom_control", "oom_kill") > 0;
}

bool RunGroup::tasks_hit() const {
  if (tasks_dir_.empty()) return false;
  return detail::event_counter(tasks_dir_ + "/pids.events", "max") > 0;
}

}  // namespace corvanta::process
