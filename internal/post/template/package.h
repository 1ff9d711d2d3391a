// Template packages: one zip archive carrying a template's HTML, sidecar, preview picture
// and resource folder with a small manifest. Import checks every member path, accepts a
// fixed list of file kinds and stops at 100 MiB. Blocking file work; any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "internal/post/template/descriptor.h"

namespace corvanta::post::tpl {

struct Manifest {
  std::string ID;
  std::string Name;
  int Width = 0;
  int Height = 0;
  int Version = 1;
};
inline auto json_fields(const Manifest*) {
  return json::fields(json::field(&Manifest::ID, "id"), json::field(&Manifest::Name, "name"),
                      json::field(&Manifest::Width, "width"), json::field(&Manifest::Height, "height"),
                      json::field(&Manifest::Version, "version"));
}

struct ImportedTemplate {
  std::string ID;
  std::string Name;
  int Width = 0;
  int Height = 0;
};

inline constexpr uint64_t kPackageLimit = uint64_t(100) << 20;

// Writes the package to `target` (complete, or not at all). With `user_root`, the export is
// noted there so that the next start removes what a killed export left (RecoverInterrupted).
Result<void> ExportTemplate(const Descriptor* d, const std::string& target, const std::string& user_root = "");
// Unpacks a package into `user_root` under a free id. Nothing is installed unless every
// member passed; the template appears whole (see staging.h).
Result<ImportedTemplate> ImportTemplate(const std::string& package, const std::string& user_root);
// `id`, or the first of its first 56 characters followed by "-2" .. "-999" (then by the
// process id) that no template of the user store `root` has yet, in any canvas folder: the
// registry, lookups and deletes know a user template by its id alone. A file of that name in
// `dir`, the target folder, counts as taken as well. Built-in ids are not looked at, so a
// built-in template's id gives the user copy that stands for it.
std::string UniqueID(const std::string& root, const std::string& dir, const std::string& id);
// False for member names that leave their folder, are absolute, name a drive or hold "..".
bool safeArchivePath(std::string_view name);

}  // namespace corvanta::post::tpl
