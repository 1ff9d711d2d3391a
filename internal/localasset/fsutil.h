// File-system helpers whose error texts read like the Go runtime's ("open /a/b: no such
// file or directory"), so the texts wrapped into this package's messages read alike.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::localasset::fsutil {

// The errno text with a lower-case first letter.
std::string errno_text(int err);
// "<op> <path>: <errno text>", with the errno kept as the payload.
Error path_error(std::string_view op, std::string_view path, int err);
// The errno of a path_error, or 0.
int error_errno(const Error& e);

// Creates a folder and its missing parents; an existing folder is fine.
Result<void> mkdir_all(const std::string& path, mode_t mode);

struct FileInfo {
  bool is_dir = false;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
  mode_t mode = 0;
};
// stat(2), following symbolic links.
Result<FileInfo> stat(const std::string& path);

// The cleaned absolute form of `path` (a relative path joins the working folder).
Result<std::string> absolute(std::string_view path);
// Lexical cleaning: "." and ".." resolved, repeated and trailing "/" removed.
std::string clean(std::string_view path);
std::string dir_of(std::string_view path);
std::string base_of(std::string_view path);
std::string join(std::string_view a, std::string_view b);
// The extension from the last "." after the last "/" or "\" (empty when none).
std::string ext_any_sep(std::string_view path);
// Resolves symbolic links and returns the canonical path.
Result<std::string> eval_symlinks(const std::string& path);

// A streamed SHA-256 digest, read out as 64 lower-case hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex();

 private:
  void* ctx_;
};

// Writes all of `data` to `fd`.
Result<void> write_all(int fd, std::string_view data, std::string_view path);

}  // namespace corvanta::localasset::fsutil
