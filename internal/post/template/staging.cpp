/*
 * Makes imports and exports recoverable through small note files. An import gets a stage from
 * makeImportStage; commitImportStage then writes the ".target" note and moves the files out. That
 * note is the turning point: RecoverInterrupted deletes a stage without it and finishes the moves
 * of one that has it. Each move takes its source out of the stage, so a second pass handles just
 * what is left. Exports leave a note naming their target, from which recovery finds the
 * temporaries to delete.
 */
#include "internal/post/template/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/filepath.h"
#include "base/log.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/post/template/store.h"

namespace corvanta::post::tpl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagePrefix = ".import-";
constexpr std::string_view kTargetNote = ".target";  // "<canvas folder>\n<id>": the stage is complete
constexpr std::string_view kExportNotes = ".exporting";

// lstat doesn't follow links, so a dangling symbolic link also counts as a taken name.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The names are collected before they are returned, so callers can rename or delete entries while
// looping over them.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The preview pictures of `id` in `dir` ("<id>.preview.<ext>").
std::vector<std::string> previews(const std::string& dir, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& n : names(dir))
    if (n.starts_with(id + ".preview.")) out.push_back(n);
  return out;
}

// Moves the staged files of `id` into `dir`. With `settle` (start-up), a file already in
// place stays and its staged copy is dropped; otherwise a taken name is an error and what
// this call moved is taken back.
Result<void> moveStaged(const std::string& stage, const std::string& dir, const std::string& id, bool settle) {
  // Final paths in the order they were taken; undo deletes them in reverse. Their staged copies
  // are gone by then, so a failed commit can't be repeated from the same stage.
  std::vector<std::string> moved;
  std::string madeParent;  // the canvas folder's "assets" when this call made it
  auto undo = [&](Error e) -> Result<void> {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) removeTree(*it);
    if (!madeParent.empty()) ::rmdir(madeParent.c_str());
    return fail(std::move(e));
  };
  const std::string assets = AssetDir(stage, id), finalAssets = AssetDir(dir, id);
  // `dir` is created only in this branch, along with its "assets" folder; for a template without
  // resources it must exist already.
  if (exists(assets)) {
    // Checked beforehand because rename would silently replace an empty folder. When settling, the
    // staged folder simply stays behind and goes with the stage.
    if (exists(finalAssets)) {
      if (!settle) return fail(Error("模板资源目录已存在: " + finalAssets));
    } else {
      // Whether the parent exists has to be asked before mkdir_all makes it. undo removes it with
      // rmdir, which fails on a folder that isn't empty, so resources other templates put there
      // survive.
      const std::string parent = filepath::dir(finalAssets);
      if (!exists(parent)) madeParent = parent;
      if (auto r = filepath::mkdir_all(parent, 0755); !r) return r;
      if (::rename(assets.c_str(), finalAssets.c_str()) != 0)
        return undo(syserr::link_error("rename", assets, finalAssets, errno));
      moved.push_back(finalAssets);
    }
  }
  std::vector<std::string> files = previews(stage, id);
  if (exists(filepath::join({stage, id + ".meta.json"}))) files.push_back(id + ".meta.json");
  for (const auto& n : files) {
    std::string from = filepath::join({stage, n}), to = filepath::join({dir, n});
    if (::rename(from.c_str(), to.c_str()) != 0) return undo(syserr::link_error("rename", from, to, errno));
    moved.push_back(to);
  }
  // The entry goes last and never over another template's: a link fails on a taken name.
  std::string from = filepath::join({stage, id + ".html"}), to = filepath::join({dir, id + ".html"});
  // When a killed run had already moved the entry, nothing is left to do and the call succeeds.
  if (exists(from)) {
    if (::link(from.c_str(), to.c_str()) != 0) {
      // Saved at once, as the stat calls below may change errno.
      int err = errno;
      struct stat a {
      }, b{};
      // A run killed between link and unlink leaves both names on one inode. link then fails with
      // EEXIST although the entry is in place, and only the staged name remains to be removed.
      bool same =
          ::stat(from.c_str(), &a) == 0 && ::stat(to.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
      if (!same && !(settle && err == EEXIST)) return undo(syserr::link_error("link", from, to, err));
    }
    ::unlink(from.c_str());
  }
  return {};
}

// libzip's temporary beside a zip it writes: "<name>." and six letters or digits.
bool isZipTemp(std::string_view entry, std::string_view name) {
  // The 7 is the dot plus six characters: for "pack.zip" (8) an entry must have 15, as in
  // "pack.zip.a1B2c3"; "pack.zip.old" has 12 and is left alone.
  if (entry.size() != name.size() + 7 || !entry.starts_with(name) || entry[name.size()] != '.') return false;
  for (char c : entry.substr(name.size() + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

bool RecoverInterrupted(const std::string& user_root) {
  if (user_root.empty() || filepath::has_control_char(user_root)) return false;
  bool installed = false;
  for (const auto& n : names(user_root)) {
    if (!n.starts_with(kStagePrefix)) continue;
    std::string stage = filepath::join({user_root, n});
    auto note = readWhole(filepath::join({stage, std::string(kTargetNote)}));
    // Without a note the position stays npos, and the stage goes straight to removeTree.
    size_t nl = note ? note->find('\n') : std::string::npos;
    if (nl != std::string::npos) {
      std::string canvas = note->substr(0, nl), id = note->substr(nl + 1);
      // Both parts become path elements, so they are checked first. ValidateID trims before it
      // looks, so the comparison is needed to refuse an id with outer spaces. "1080x1920\nposter"
      // gives the folder "1080x1920" and the id "poster".
      if (ParseCanvasDirName(canvas) && ValidateID(id) && utf8::trim_space(id) == id) {
        std::string dir = filepath::join({user_root, canvas});
        if (auto r = moveStaged(stage, dir, id, true); r) {
          installed = true;
          log::info("[后期] 已完成中断的模板导入: %s", id);
        } else {
          log::warn("[后期] 完成中断的模板导入失败: %s", r.error().what());
        }
      }
    }
    // Reached after a failed move too, so each stage is tried once.
    removeTree(stage);
  }
  // The notes folder is removed at the end by rmdir, which succeeds only once it is empty.
  std::string notes = filepath::join({user_root, std::string(kExportNotes)});
  for (const auto& n : names(notes)) {
    std::string note = filepath::join({notes, n});
    if (auto target = readWhole(note); target && !target->empty() && !filepath::has_control_char(*target)) {
      std::string folder = filepath::dir(*target), base = filepath::base(*target);
      for (const auto& e : names(folder))
        if (isZipTemp(e, base)) ::unlink(filepath::join({folder, e}).c_str());
    }
    ::unlink(note.c_str());
  }
  ::rmdir(notes.c_str());
  return installed;
}

namespace detail {

Result<std::string> makeImportStage(const std::string& user_root) {
  if (auto r = filepath::mkdir_all(user_root, 0755); !r) return fail(r.error());
  std::string stage = filepath::join({user_root, std::string(kStagePrefix) + random_hex(6)});
  // Plain mkdir fails on an existing folder, so two imports can't end up sharing a stage.
  if (::mkdir(stage.c_str(), 0755) != 0) return fail(syserr::path_error("mkdir", stage, errno));
  return stage;
}

Result<void> commitImportStage(const std::string& stage, const std::string& dir, const std::string& id) {
  // Only the last element of `dir` is noted, and recovery joins it to the user root; `dir` must
  // therefore be a canvas folder directly under that root.
  std::string note = filepath::base(dir) + "\n" + id;
  // The note must be complete before the first move. If it can't be written, nothing has been
  // moved yet.
  if (auto r = filepath::write_file_atomic(filepath::join({stage, std::string(kTargetNote)}), note, 0644); !r) return r;
  return moveStaged(stage, dir, id, false);
}

// A note that can't be written doesn't stop the export: the result is empty, and endExport accepts
// that. Each export has a note of its own under a random name.
std::string beginExport(const std::string& user_root, const std::string& target) {
  if (user_root.empty()) return "";
  std::string notes = filepath::join({user_root, std::string(kExportNotes)});
  if (!filepath::mkdir_all(notes, 0755)) return "";
  std::string note = filepath::join({notes, random_hex(6)});
  if (!filepath::write_file_atomic(note, target, 0644)) return "";
  return note;
}

void endExport(const std::string& note) {
  if (!note.empty()) ::unlink(note.c_str());
}

}  // namespace detail

}  // namespace corvanta::post::tpl
