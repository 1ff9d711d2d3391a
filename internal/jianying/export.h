// Exporting a clip project as a Jianying draft folder and installing it into the editor's
// draft library: the folder name rule, library discovery and the install with its backup
// and rollback.
//
// A draft is written into a staging folder inside the library's ".corvanta-staging" folder
// (the editor lists no dot folder, and the final rename stays on one file system), then
// renamed into place; the ".corvanta-staging" folder goes again once no export uses it.
// An earlier draft of the same name is moved into ".corvanta-trash" first and moved back when
// the install fails, or at the next start when the program was killed in between; that
// folder is made when needed and goes again once it holds no earlier draft.
#pragma once

#include <cstdint>
#include <string>

#include "internal/clip/project.h"
#include "internal/jianying/model.h"

namespace corvanta::jianying {

struct Result {
  std::string Name;     // the draft folder name
  std::string Path;     // the installed draft folder
  std::string DraftID;  // the id in the meta document
  int64_t Duration = 0;
};

// "未检测到剪映草稿目录，请在设置中指定草稿库位置".
const Error& ErrRootNotFound();

// Builds, renders, stages and installs the project's draft into `library`; an empty
// `cover` means no cover (a cover that cannot be copied only leaves the draft without one).
// Blocks on the file system; safe from any thread, several exports may run at once.
Expected<Result> Export(const clip::Project* project, const std::string& library, const std::string& cover);

// The folder name of a task's draft: its title reduced to ASCII letters, digits and common
// CJK ideographs (other runs become one "-"), at most 48 characters, "剪辑" when nothing is
// left, then "-" and the task id.
std::string DraftName(const std::string& title, int64_t taskID);

// The editor's draft library under the local application data folder, else "JianyingPro
// Drafts" in the home folder; ErrRootNotFound when `localAppData` is empty or neither exists.
Expected<std::string> DetectRoot(const std::string& localAppData);

// Renames `staging` to `library`/`name`, replacing and finally deleting an earlier draft;
// on failure the earlier draft is moved back. Returns the installed folder.
Expected<std::string> Install(const std::string& staging, const std::string& library, const std::string& name);

// Settles what installs killed part-way left in `library`: a draft moved into the backup
// folder comes back when its name is missing from the library (the newest backup of that
// name), every other backup and every staging folder is deleted. Only while no install into
// `library` runs.
void RecoverInterrupted(const std::string& library);
// RecoverInterrupted the first time this process names `library` (later calls return at
// once, after the first has finished). Export calls it before it stages; start-up calls it
// for the configured library.
void RecoverOnce(const std::string& library);

namespace detail {
// A new staging folder in `library`'s ".corvanta-staging": "corvanta-draft-" and a random number.
Expected<std::string> makeStaging(const std::string& library);
}  // namespace detail

}  // namespace corvanta::jianying
