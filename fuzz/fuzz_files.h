// Scratch folders of the fuzz targets that write files: one per process under $TMPDIR, and a
// check that a run wrote nothing outside the folder it was given.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvanta::fuzzing {

namespace fs = std::filesystem;

// $TMPDIR/fuzz-<pid>, made empty.
inline fs::path scratch() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path p = fs::path(tmp && *tmp ? tmp : "/tmp") / ("fuzz-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

inline void write(const fs::path& p, std::string_view bytes) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Aborts when anything below `root` (links not followed) lies outside `allowed` and is not
// one of the folders leading to it, or is the file `extra`.
inline void only_below(const fs::path& root, const fs::path& allowed, const fs::path& extra = {}) {
  const std::string a = allowed.lexically_normal().string();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().lexically_normal().string();
    if (p == extra.string()) continue;
    bool inside = p == a || p.starts_with(a + "/");
    bool leads_there = a.starts_with(p + "/");
    if (!inside && !leads_there) std::abort();
  }
}

}  // namespace corvanta::fuzzing
