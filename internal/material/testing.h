// A working folder of the test's own with a configuration file, loaded afresh.
#pragma once

#include <fstream>
#include <optional>
#include <string>

#include "base/testing/testing.h"
#include "internal/config/config.h"

namespace corvanta::material::testing {

class ConfigDir {
 public:
  // `storage` is the JSON members of the storage section, e.g. R"("storage_mode":"managed")".
  explicit ConfigDir(const std::string& storage = "") : dir_("material") {
    std::ofstream(dir_.path() / "config.json") << R"({"storage":{"materials_dir":")" << (dir_.path() / "materials").string()
                                                << R"(","media_temp_dir":")" << (dir_.path() / "temp").string() << "\""
                                                << (storage.empty() ? "" : "," + storage) << "}}";
    cwd_.emplace(dir_.path());
    config::detail::reset();
  }
  ~ConfigDir() {
    cwd_.reset();
    config::detail::reset();
  }
  const testkit::TempDir& dir() const { return dir_; }
  std::string materials() const { return (dir_.path() / "materials").string(); }

 private:
  testkit::TempDir dir_;
  std::optional<testkit::ScopedCwd> cwd_;
};

}  // namespace corvanta::material::testing
