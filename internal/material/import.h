// Turning picked video files into material records: the folder walk, the extension list,
// the preparation of each file (managed copy, probe, default title) and the managed
// storage under the configured materials folder, which deletes only inside that folder.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::material {

// One file to prepare.
struct ImportItem {
  std::string Path;
  std::string Name;
};

// A file that could not be imported, or that the library already holds.
struct ImportFailure {
  std::string file;
  std::string reason;
};
inline auto json_fields(const ImportFailure*) {
  return json::fields(json::field(&ImportFailure::file, "file"), json::field(&ImportFailure::reason, "reason"));
}

// One prepared file: `Path` is what the material plays from (the managed copy, or the source).
struct Prepared {
  std::string Source;
  std::string Path;
  std::string Title;
  bool Managed = false;
  int64_t FileSize = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Duration = 0;  // whole seconds
  // The hidden second name of a fresh managed copy (".import-<hex>.part" beside it), kept
  // until the material is registered or the copy removed (SettleImport); empty for none.
  // A next start that still finds it asks the library whether the copy was registered.
  std::string Pending;
};

// At most this many files are copied and probed at the same time.
inline constexpr int kPrepareWorkers = 4;
// A folder pick collects at most this many videos.
inline constexpr size_t kMaxPickedVideos = 500;

// The video extensions, lower case with the dot, in dialog order.
const std::vector<std::string>& VideoExtensions();
// "*.mp4;*.mov;..." for the file dialog's filter.
std::string VideoPattern();
// Whether the lower-cased extension of `path` is a video extension.
bool isVideoFile(std::string_view path);

// Walks each folder in turn, each tree in lexical order, skipping sub-folders whose name
// begins with "." and unreadable entries, until `limit` videos are collected. A chosen
// folder that cannot be walked at all is an error.
Result<std::vector<std::string>> collectVideos(const std::vector<std::string>& roots, size_t limit = kMaxPickedVideos);

// Prepares the items with at most kPrepareWorkers at once: results and failures keep the
// input order. A fault while preparing one file fails that file with "处理异常" (and a
// crash record tagged "material.import"); the others go on. Blocks until all are done.
std::pair<std::vector<Prepared>, std::vector<ImportFailure>> Prepare(const std::vector<ImportItem>& items);

// The trimmed paths of `items` that `known` (one call with every non-empty trimmed path)
// reports as already in the library; a failing `known` logs and counts nothing as known.
std::set<std::string> DuplicateRules(
    const std::vector<ImportItem>& items,
    const std::function<Result<std::vector<std::string>>(const std::vector<std::string>&)>& known);

// Copies `path` into today's managed folder under an unused name (a file already inside
// the materials folder is used in place) and returns the stored path. The copy is written
// under a hidden name and appears under its own name only complete.
Result<std::string> StoreManaged(const std::string& path);

// A managed copy and its pending note (see Prepared::Pending).
struct StoredCopy {
  std::string Path;
  std::string Pending;
};
// StoreManaged that keeps the copy's pending note: the caller settles it with SettleImport
// once the material is registered (or the copy dropped).
Result<StoredCopy> storeManagedPending(const std::string& path);
// Ends the pending state of prepared files: with `registered` the notes go; without, the
// copies made for them go too.
void SettleImport(const std::vector<Prepared>& prepared, bool registered);
// Settles what imports killed part-way left in the materials folder: half-written copies go;
// complete copies still pending go unless `known` (one call with all of them) reports them
// registered. When `known` fails, the pending copies are kept for a later start. Only while
// no import runs (start-up). The number of files removed.
int RecoverInterruptedImports(
    const std::function<Result<std::vector<std::string>>(const std::vector<std::string>&)>& known);
// Deletes one managed file; a missing file is no error, a folder is never deleted. Only
// call it with a path that insideManagedRoot accepts.
Result<void> RemoveManaged(const std::string& path);
// Whether `path`, made absolute and cleaned, lies in the configured materials folder (the
// folder itself counts). Paths with NUL or control characters are never inside.
bool insideManagedRoot(const std::string& path);

struct ProbeFacts {
  int64_t Size = 0;
  int64_t Duration = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};
// The size (a stat failure is an error) and, when ffprobe reads the file, its duration in
// whole seconds (halves up) and frame size; an unreadable file keeps zeros.
Result<ProbeFacts> ProbeFile(const std::string& path);

// The name (or the path's base name) without its extension, trimmed; the name with its
// extension when nothing else is left.
std::string defaultTitle(const std::string& name, const std::string& path);

// A path from the page or the backend must hold no NUL, control or line-breaking character
// (filepath::has_control_char): "路径包含非法字符".
Result<void> checkPathText(std::string_view path);

// The media tools would read a file whose name (after links) begins with "-" as an option:
// "无效的文件名 %q: 不能以短横线开头".
Result<void> checkToolName(const std::string& path);

namespace detail {
// Prepare with another preparation of one file (tests count concurrency and faults).
using PrepareOne = std::function<Result<Prepared>(const ImportItem&, bool managed)>;
std::pair<std::vector<Prepared>, std::vector<ImportFailure>> prepareWith(const std::vector<ImportItem>& items,
                                                                         bool managed, const PrepareOne& one);
Result<Prepared> prepareOne(const ImportItem& item, bool managed);
}  // namespace detail

}  // namespace corvanta::material
