// How much a folder holds, and emptying folders safely. Every clearing checks its target
// first: an empty target, the root folder, or a target that contains a protected path (the
// configuration file, the database, the material folder, the home folder, ...) is refused
// before anything is deleted. No state; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvanta::storage {

// Regular files only: folders, links, devices, pipes and sockets are skipped, and so are
// entries that cannot be read.
struct Usage {
  std::string Dir;
  int64_t Bytes = 0;
  int64_t Files = 0;
};

// What one clearing freed. Failed counts the entries whose deletion failed; they are left
// in place and out of the freed figures.
struct Cleared {
  std::string Dir;
  int64_t Bytes = 0;
  int64_t Files = 0;
  int64_t Failed = 0;
};

// Walks the whole tree below `dir` without following links; zeros for an empty name.
// Blocks for the walk.
Usage DirUsage(const std::string& dir);
// True when `path` exists and is a folder (false for an empty path).
bool DirExists(const std::string& path);

// The cleaned target, or the refusal: "清理目录为空", "拒绝清理磁盘根目录: %s",
// "目录 %s 包含受保护路径 %s，已拒绝清理".
Result<std::string> CheckClearTarget(const std::string& target, const std::vector<std::string>& protected_paths);

// Deletes everything inside the target folder (the folder itself stays). A missing folder
// is cleared with zeros. Links are removed, never followed.
Result<Cleared> ClearDir(const std::string& target, const std::vector<std::string>& protected_paths);

// Deletes the exported videos inside the target: the "*.mp4" and "*.timeline.json" files of
// its dated year/month/day folders, then the dated folders left empty. Nothing else of the
// folder is touched, since the user may have chosen a folder that holds other files.
Result<Cleared> ClearOutputFiles(const std::string& target, const std::vector<std::string>& protected_paths);

namespace detail {
// True when `path` is `folder` itself or lies below it (both made absolute, compared by
// whole elements); false when either cannot be made absolute.
bool pathContains(const std::string& folder, const std::string& path);
}  // namespace detail

}  // namespace corvanta::storage
