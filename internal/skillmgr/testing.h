// Builds zip files for the tests: any entry names (also hostile ones), folders and links.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

namespace corvanta::skillmgr::testing {

struct Entry {
  std::string name;
  std::string data;
  unsigned mode = S_IFREG | 0644;  // S_IFDIR for a folder, S_IFLNK for a link (data = target)
};

inline bool writeZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (S_ISDIR(e.mode)) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) {
      zip_discard(za);
      return false;
    }
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  return zip_close(za) == 0;
}

}  // namespace corvanta::skillmgr::testing
