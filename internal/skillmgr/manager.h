// The skill manager: the skills installed in the skills folder, one sub-folder per skill,
// loaded in parallel, listed, read, reloaded and installed from skill packages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/skillmgr/skill.h"

namespace corvanta::skillmgr {

using SkillPtr = std::shared_ptr<const Skill>;

struct LoadOptions {
  std::string BaseDir;
  int64_t Concurrency = 0;  // zero or less: 100
};

// Reads every skill folder of BaseDir (hidden names and files are passed over); a folder
// that fails is logged and skipped.
Result<std::map<std::string, SkillPtr>> LoadAll(const Context& ctx, LoadOptions opts);

// Every method may be called from any thread. List, Get and GetContent return at once
// (records are read from memory); Reload blocks while it reads the folder, Install while it
// downloads and unpacks, and each waits for the other as noted. Lock order: reload_mu_, then
// an id's lock, then mu_; ids_mu_ is taken alone.
class Manager {
 public:
  // Loads `dir`. The manager is returned even when the load failed (then with no skills),
  // so that a later reload or installation can still work.
  struct Made {
    std::shared_ptr<Manager> manager;
    std::optional<Error> error;
  };
  static Made New(const std::string& dir);

  std::vector<SkillPtr> List() const;
  SkillPtr Get(const std::string& id) const;
  Result<std::string> GetContent(const std::string& id) const;
  // Replaces the whole list with the folder's skills; on failure the old list stays.
  Result<void> Reload(const std::string& dir);
  // Installs a package (see Install of installer.h) and lists the new record. Installations
  // of one id wait for each other, and every installation waits for a running reload.
  Result<SkillPtr> Install(const Context& ctx, const std::string& dir, const std::string& id, const std::string& url);

 private:
  std::shared_ptr<std::mutex> idLock(const std::string& id);

  mutable std::shared_mutex mu_;  // guards skills_
  std::map<std::string, SkillPtr> skills_;
  // Held shared by installations and exclusively by a reload, so a reload never reads a
  // folder half swapped.
  std::shared_mutex reload_mu_;
  std::mutex ids_mu_;  // guards id_locks_
  std::map<std::string, std::weak_ptr<std::mutex>> id_locks_;
};

// The process-wide manager: the first call loads `dir` and gets the load error; later calls
// get the same manager and no error, whatever folder they name (a call made during the first
// load waits for it).
Manager::Made Shared(const std::string& dir);

}  // namespace corvanta::skillmgr
