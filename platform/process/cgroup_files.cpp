/*
 * Reads small files whole and finds a counter among pairs of key and number; a file that cannot be
 * opened reads as empty, giving 0.
 */
#include "platform/process/cgroup_files.h"

#include <fstream>
#include <sstream>

namespace corvanta::process::detail {

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t event_counter(const std::string& path, const std::string& key) {
  std::istringstream in(read_small_file(path));
  std::string k;
  uint64_t v = 0;
  while (in >> k >> v)
    if (k == key) return v;
  return 0;
}

}  // namespace corvanta::process::detail
