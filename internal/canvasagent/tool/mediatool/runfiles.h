// The files of one ffmpeg or ffprobe run in its own folder: what they take, a watch that
// stops the run at the caps, and which of them become the product.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "internal/canvasagent/tool/mediatool/mediatool.h"
#include "platform/process/watch.h"

namespace corvanta::mediatool::runfiles {

// What the entries below a folder take. A file counts by its size or by the space it takes
// on disk, whichever is more, so a sparse file counts by the size a copy of it would take.
struct Usage {
  uint64_t bytes = 0;      // that count, summed
  uint64_t allocated = 0;  // the space on disk alone
  uint64_t entries = 0;    // files, folders and other entries
  bool complete = true;    // false: something could not be looked at (too deep, closed, vanished into a hold)
};
// A file with several names counts once. Stops counting after `max_entries` + 1 entries (0: counts all), so one look
// costs at most that many.
Usage Measure(const std::string& dir, uint64_t max_entries);

// Watches a run's folder and the disk it lies on, and stops the run at a cap. The disk's
// free space and free file slots are read every few milliseconds (their cost does not grow
// with the run's files); whenever the disk lost more than a cap since the run started, and
// every few hundred milliseconds anyway (less often where a count takes long), the run's own
// files are counted (at most the file cap of them), with the files its processes
// (`processes`, when given) hold open after unlinking them, which tells the run's share from
// other programs' writes. What the count cannot look at stops the run.
class DiskWatch {
 public:
  DiskWatch(const std::string& dir, const Caps& caps, CancelableContext& run,
            std::shared_ptr<const process::TreeWatch> processes = nullptr);
  ~DiskWatch();
  DiskWatch(const DiskWatch&) = delete;
  DiskWatch& operator=(const DiskWatch&) = delete;
  // Why the run was stopped; empty: it was not.
  std::string reason();

 private:
  void loop(CancelableContext& run);
  Usage count(bool mapped) const;
  std::string dir_;
  Caps caps_;
  std::shared_ptr<const process::TreeWatch> processes_;
  std::mutex mu_;  // guards done_, reason_
  std::condition_variable cv_;
  bool done_ = false;
  std::string reason_;
  std::thread thread_;
};

// Why a finished run's files pass a cap (or cannot all be looked at), or empty when they do not.
std::string OverCaps(const std::string& dir, const Caps& caps);

// Removes the folder `path` and everything below it, at any depth and whatever modes a run
// left on its folders; a link there is removed, not followed. Answers whether it is gone.
bool RemoveAll(const std::string& path);

// A size in the caps' words ("4 GiB", "64 MiB").
std::string SizeText(uint64_t bytes);

// The cap's words.
std::string UnseenText();
std::string DiskCapText(const Caps& caps);
std::string FilesCapText(const Caps& caps);

// Removes from a finished run's folder all but its product: the regular files the command
// names (`output_name`, and any name or path in the folder that an argument holds, such as a
// tee output, a segment list or a segment name), the numbered files a name with a
// conversion ("%03d", "%v", a date's "%Y") stands for, and the files an HLS playlist among
// those lists. Links, pipes, other files and folders left empty go.
void KeepProduct(const std::string& dir, const std::string& output_name, const std::vector<std::string>& args);

}  // namespace corvanta::mediatool::runfiles
