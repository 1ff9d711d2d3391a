// File-system helpers whose error texts read like the Go runtime's ("open /a/b: no such
// file or directory", from base/syserr.h), so the texts wrapped into this package's
// messages read alike. Lexical path functions, MkdirAll and writes are in base/filepath.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::localasset::fsutil {

struct FileInfo {
  bool is_dir = false;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
  mode_t mode = 0;
};
// stat(2), following symbolic links. These two refuse a path holding a control character
// (filepath::check_path_text) before the system sees it.
Result<FileInfo> stat(const std::string& path);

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

}  // namespace corvanta::localasset::fsutil
