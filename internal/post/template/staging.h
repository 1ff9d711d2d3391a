// What keeps template imports and exports from leaving half-written files: imports unpack
// into a staging folder of the user root and move into the canvas folder only when complete;
// exports note their target while libzip writes its temporary beside it. What a killed run
// left is settled at the next start.
#pragma once

#include <string>

#include "base/error.h"

namespace corvanta::post::tpl {

// Settles what killed imports and exports left under `user_root`: a staging folder whose
// import had passed every check is moved into place, any other is deleted, and the
// temporaries of interrupted exports are removed. Whether a template was moved into place.
// Only while no import or export runs (start-up).
bool RecoverInterrupted(const std::string& user_root);

namespace detail {
// A fresh staging folder ".import-<hex>" in `user_root`, on the file system of the canvas
// folders so the final moves are renames.
Result<std::string> makeImportStage(const std::string& user_root);
// Marks the staged template complete and moves it into `dir` under `id`: the resource folder,
// preview and sidecar first, the entry HTML last (a template is listed by its HTML). A name
// taken meanwhile fails the import and takes back what was moved.
Result<void> commitImportStage(const std::string& stage, const std::string& dir, const std::string& id);

// Notes an export to `target` under `user_root` (nothing when the root is empty); the note
// is removed by endExport. Returns the note's path, empty when none was written.
std::string beginExport(const std::string& user_root, const std::string& target);
void endExport(const std::string& note);
}  // namespace detail

}  // namespace corvanta::post::tpl
