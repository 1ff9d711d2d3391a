// The registry of frame templates: built-in roots shipped with the program and the user
// root, scanned into descriptors that are kept for 2 seconds. A user copy takes the place
// of the built-in template with the same id.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/post/template/descriptor.h"

namespace corvanta::post::tpl {

const Error& ErrTemplateNotFound();  // "模板不存在"

using DescriptorPtr = std::shared_ptr<const Descriptor>;

// Every method may be called from any thread and returns at once, except List and Get,
// which block on disk reads while a stale registry rescans (outside the lock).
class Registry {
 public:
  std::vector<DescriptorPtr> List();
  Result<DescriptorPtr> Get(std::string_view id);
  void Refresh();
  const std::string& UserDir() const { return user_dir_; }

 private:
  Registry(std::vector<std::string> builtin, std::string user);
  friend std::unique_ptr<Registry> NewRegistryWithRoots(std::vector<std::string> builtin, std::string user);
  void ensure();

  const std::vector<std::string> builtin_dirs_;
  const std::string user_dir_;
  std::mutex mu_;  // guards items_, order_ and last_scan_
  std::map<std::string, DescriptorPtr> items_;
  std::vector<std::string> order_;
  std::chrono::steady_clock::time_point last_scan_{};
};

// Roots from CORVANTA_TEMPLATES_DIR, the program folder and the working folder; the user
// root from the configuration.
std::unique_ptr<Registry> NewRegistry();
std::unique_ptr<Registry> NewRegistryWithRoots(std::vector<std::string> builtin, std::string user);

// The built-in roots, in scan order.
std::vector<std::string> BuiltinRoots();

}  // namespace corvanta::post::tpl
