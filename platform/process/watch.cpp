#include "platform/process/watch.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process/kernel_files.h"

namespace corvanta::process {

namespace {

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

}  // namespace

TreeUsage tree_usage(pid_t root) {
  static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  TreeUsage u;
  std::vector<pid_t> todo{root};
  // A bound on the walk, far above any run's processes, against a loop of recycled numbers.
  for (size_t at = 0; at < todo.size() && at < 100000; ++at) {
    const std::string base = "/proc/" + std::to_string(todo[at]);
    DIR* d = ::opendir((base + "/task").c_str());
    if (!d) continue;
    ++u.processes;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++u.tasks;
      for (uint64_t child : numbers(detail::read_small_file(base + "/task/" + e->d_name + "/children")))
        todo.push_back(pid_t(child));
    }
    ::closedir(d);
    auto statm = numbers(detail::read_small_file(base + "/statm"));
    if (statm.size() > 1) u.memory += statm[1] * page;
  }
  return u;
}

struct TreeWatch::Impl {
  Limits limits;
  std::atomic<bool> memory_hit{false}, tasks_hit{false};
  std::atomic<uint64_t> peak{0};
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;
  std::thread thread;

  void loop(pid_t root, const std::function<bool()>& kill) {
    std::unique_lock lk(mu);
    while (!done) {
      lk.unlock();
      TreeUsage u = tree_usage(root);
      uint64_t seen = peak.load();
      while (u.memory > seen && !peak.compare_exchange_weak(seen, u.memory)) {
      }
      bool overMemory = limits.memory && u.memory > limits.memory;
      bool overTasks = limits.tasks && u.tasks > limits.tasks;
      bool gone = u.processes == 0;
      if (overMemory || overTasks) {
        if (kill()) {
          memory_hit = overMemory;
          tasks_hit = overTasks && !overMemory;
        }
        return;
      }
      lk.lock();
      if (gone) return;
      cv.wait_for(lk, limits.every, [this] { return done; });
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
  im->thread = std::thread([im, root, kill = std::move(kill)] { im->loop(root, kill); });
}

bool TreeWatch::memory_hit() const { return impl_->memory_hit; }
bool TreeWatch::tasks_hit() const { return impl_->tasks_hit; }
uint64_t TreeWatch::peak_memory() const { return impl_->peak; }

}  // namespace corvanta::process
