// The user's template store: id rules, canvas folders ("1080x1920"), atomic writes of
// templates and sidecars, resource folders and preview pictures. Plain functions without
// locks; atomic renames keep readers from seeing half-written files. Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "internal/post/template/descriptor.h"

namespace corvanta::post::tpl {

const Error& ErrInvalidTemplateID();  // "模板 ID 不合法"

// The user root ("<data root>/templates/html") of the current configuration, or empty.
std::string UserRootDir();
Result<void> ValidateID(std::string_view id);
std::string CanvasDir(const std::string& root, int width, int height);
// Parses a canvas folder name (2 to 5 digits, "x", 2 to 5 digits).
std::optional<std::pair<int, int>> ParseCanvasDirName(std::string_view name);
Result<void> WriteEntry(const std::string& dir, const std::string& id, std::string_view html, const Meta* meta);
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes);

struct UserEntry {
  std::string path;
  int width = 0;
  int height = 0;
};
std::optional<UserEntry> FindUserEntry(const std::string& root, const std::string& id);
Result<std::string> ReadEntry(const std::string& path);
Result<std::optional<Meta>> LoadSidecar(const std::string& dir, const std::string& id);
Result<void> WriteSidecar(const std::string& dir, const std::string& id, const Meta* meta);
Result<void> CopyAssetDir(const std::string& src_dir, const std::string& dst_dir, const std::string& src_id,
                          const std::string& dst_id);
std::string CopyPreview(const std::string& src, const std::string& dst_dir, const std::string& dst_id);
std::string AssetDir(const std::string& dir, const std::string& id);
std::string AssetRelDir(const std::string& id);

// Lower-cased extension of the last path element with its dot, empty without one.
std::string lowerExt(std::string_view path);
// The whole file, or the error.
Result<std::string> readWhole(const std::string& path);

}  // namespace corvanta::post::tpl
