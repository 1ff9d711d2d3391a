// The CPU a media run's watches cost the program, per second of the run. The tree watch (memory
// and tasks of a run without a control group) watches a child of 1 and of 160 threads; the
// disk watch watches a run folder of 1 and of 9,000 files. Each against the same watch as it
// was before it read its files from kept descriptors and spaced its looks by their cost (a
// tree look every 10 ms opening each thread's children file and each process's statm; a count
// every 200 ms or four times its own time), the two sides taking turns in one run. Prints each
// figure in ms of CPU per second, then the ratio of the watches as they were to the watches
// now, summed over the four, last. The run folder lies in /dev/shm, where other programs'
// writes do not make the disk watch count. Waking every 5 and 10 ms alone (the watches' own
// cadence) is measured too, as the floor a loaded machine sets.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench/load_average.h"
#include "internal/canvasagent/tool/mediatool/mediatool.h"
#include "internal/canvasagent/tool/mediatool/runfiles.h"
#include "platform/process/kernel_files.h"
#include "platform/process/process.h"
#include "platform/process/watch.h"

namespace fs = std::filesystem;
namespace process = corvanta::process;
namespace runfiles = corvanta::mediatool::runfiles;
using namespace std::chrono_literals;

namespace {

constexpr auto kWindow = 2s;
// A count of many files comes every few seconds: the disk watch is watched longer.
constexpr auto kDiskWindow = 9s;

// The program's CPU time so far.
std::chrono::nanoseconds cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Milliseconds of the program's CPU per second while `watch` runs for the window.
template <class Watch>
double perSecond(Watch&& watch) {
  auto startCpu = cpu();
  auto start = std::chrono::steady_clock::now();
  watch();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return std::chrono::duration<double, std::milli>(cpu() - startCpu).count() / secs;
}

// A stop signal for the hand-written loops.
struct Stop {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool wait(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return done; });
  }
  void stop() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
};

// The tree watch as it was: every 10 ms, each thread's children file and each process's statm
// opened and read.
void oldTreeLook(pid_t root) {
  std::vector<pid_t> todo{root};
  for (size_t at = 0; at < todo.size(); ++at) {
    const std::string base = "/proc/" + std::to_string(todo[at]);
    DIR* d = ::opendir((base + "/task").c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string kids = process::detail::read_small_file(base + "/task/" + e->d_name + "/children");
      for (size_t p = 0; p < kids.size();) {
        size_t end = kids.find(' ', p);
        if (end == std::string::npos) end = kids.size();
        if (end > p) todo.push_back(pid_t(std::atoi(kids.c_str() + p)));
        p = end + 1;
      }
    }
    ::closedir(d);
    (void)process::detail::read_small_file(base + "/statm");
  }
}

double treeWatch(pid_t root, bool old) {
  return perSecond([&] {
    if (old) {
      Stop s;
      std::thread t([&] {
        while (!s.wait(10ms)) oldTreeLook(root);
      });
      std::this_thread::sleep_for(kWindow);
      s.stop();
      t.join();
      return;
    }
    process::TreeWatch w({uint64_t(1) << 50, 1000000});
    w.attach(root, [] { return false; });
    std::this_thread::sleep_for(kWindow);
  });
}

// The disk watch as it was: the disk every 5 ms, the run's files every 200 ms or four times
// the count's own time.
double diskWatch(const std::string& dir, bool old) {
  corvanta::mediatool::Caps caps;
  return perSecond([&] {
    if (old) {
      Stop s;
      std::thread t([&] {
        auto next = std::chrono::steady_clock::now();
        while (!s.wait(5ms)) {
          struct statvfs vfs {};
          ::statvfs(dir.c_str(), &vfs);
          if (std::chrono::steady_clock::now() < next) continue;
          auto began = std::chrono::steady_clock::now();
          runfiles::Measure(dir, caps.Files);
          auto took = std::chrono::steady_clock::now() - began;
          next = std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(200ms, 4 * took);
        }
      });
      std::this_thread::sleep_for(kDiskWindow);
      s.stop();
      t.join();
      return;
    }
    auto run = corvanta::with_cancel(corvanta::Context::background());
    {
      runfiles::DiskWatch w(dir, caps, run);
      std::this_thread::sleep_for(kDiskWindow);
    }
    run.cancel();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // The watched child: `threads` threads that wait.
  if (argc == 3 && std::string(argv[1]) == "--threads") {
    int n = std::atoi(argv[2]);
    std::vector<std::thread> ts;
    for (int i = 1; i < n; ++i) ts.emplace_back([] { ::pause(); });
    ::pause();
    return 0;
  }
  std::printf("load average at start: %s\n", load_average().c_str());
  double before = 0, after = 0;
  for (int threads : {1, 160}) {
    process::Options o;
    o.program = fs::read_symlink("/proc/self/exe").string();
    o.args = {"--threads", std::to_string(threads)};
    auto child = process::Child::start(o);
    if (!child) {
      std::fprintf(stderr, "start: %s\n", child.error().what().c_str());
      return 1;
    }
    // Until all its threads run.
    while (process::tree_usage((*child)->pid()).tasks < uint64_t(threads)) std::this_thread::sleep_for(10ms);
    double o1 = treeWatch((*child)->pid(), true), n1 = treeWatch((*child)->pid(), false);
    double o2 = treeWatch((*child)->pid(), true), n2 = treeWatch((*child)->pid(), false);
    std::printf("tree watch, %3d threads: as it was %6.2f ms/s, now %6.2f ms/s\n", threads, (o1 + o2) / 2,
                (n1 + n2) / 2);
    before += (o1 + o2) / 2, after += (n1 + n2) / 2;
    (*child)->kill();
    (*child)->wait();
  }
  // On a memory file system, so that other programs' writes to the disk (which the disk watch
  // answers with a count) stay out of the figures.
  char tmpl[] = "/dev/shm/watch_bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  for (int files : {1, 9000}) {
    for (int i = 0; i < files; ++i) std::ofstream(dir + "/f" + std::to_string(i)) << "x";
    double o1 = diskWatch(dir, true), n1 = diskWatch(dir, false);
    double o2 = diskWatch(dir, true), n2 = diskWatch(dir, false);
    std::printf("disk count, %4d files: as it was %6.2f ms/s, now %6.2f ms/s\n", files, (o1 + o2) / 2, (n1 + n2) / 2);
    before += (o1 + o2) / 2, after += (n1 + n2) / 2;
  }
  runfiles::RemoveAll(dir);
  // What waking every 5 and every 10 ms alone costs on this machine now.
  for (auto every : {5ms, 10ms}) {
    double bare = perSecond([&] {
      Stop s;
      std::thread t([&] {
        while (!s.wait(every)) {
        }
      });
      std::this_thread::sleep_for(kWindow);
      s.stop();
      t.join();
    });
    std::printf("waking every %2lld ms alone: %6.2f ms/s\n", static_cast<long long>(every.count()), bare);
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  std::printf("ratio: %.2f\n", before / after);
  return 0;
}
