// The user's named presets of the clip-submission form, grouped by kind; each kind is one
// JSON file "<kind>.json" in the history folder, its presets newest first. The store never
// looks into a preset's form. A file that cannot be parsed blocks its kind until it is
// mended or removed: it is never overwritten.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::cliphistory {

// One preset. `form` is a JSON object, stored unchanged.
struct Entry {
  std::string id;
  std::string name;
  std::string kind;
  std::string created_at;
  std::string updated_at;
  json::Value form;
};
inline auto json_fields(const Entry*) {
  return json::fields(json::field(&Entry::id, "id"), json::field(&Entry::name, "name"),
                      json::field(&Entry::kind, "kind"), json::field(&Entry::created_at, "created_at"),
                      json::field(&Entry::updated_at, "updated_at"), json::field(&Entry::form, "form"));
}

class Service {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An empty `dir` means the configuration's history folder, read at each call.
  Service(Clock now, std::string dir) : now_(std::move(now)), dir_(std::move(dir)) {}

  // The kind's presets, newest first; empty when its file does not exist. Blocks on file
  // reads; any thread.
  Result<std::vector<Entry>> List(const std::string& kind);
  // Stores the form under the name (trimmed, at most 40 characters); an entry whose name
  // matches without regard to case is replaced and takes the new spelling. Saves and deletes
  // of every kind and every store run one at a time.
  Result<Entry> Save(const std::string& kind, const std::string& name, const json::Value& form);
  // Whether an entry with exactly this id was removed; the file is rewritten only then.
  Result<bool> Delete(const std::string& kind, const std::string& id);

 private:
  std::string dir() const;

  Clock now_;
  std::string dir_;
};

// The store with the system clock and the configuration's history folder.
std::shared_ptr<Service> NewService();

}  // namespace corvanta::cliphistory
