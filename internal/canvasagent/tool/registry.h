// The table of the canvas assistant's tools: entries by name, in the order the names were
// first registered, which is the order the model is offered them.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/tool/tool.h"

namespace corvanta::canvastools {

struct Entry {
  agent::tool::FuncToolPtr Tool;
  std::string DisplayName;  // short Chinese label shown to the user
  bool NeedsApproval = false;
  std::string Group;  // "canvas", "gen", "asset", "todo" or "media"

  // The tool's own name; empty without a tool.
  std::string Name() const { return Tool ? Tool->Name() : std::string(); }
};

// Every method may be called from any thread and returns at once; every returned list and
// map is a fresh copy.
class Registry {
 public:
  Registry() = default;

  // An entry without a name is ignored; a name registered again keeps its position.
  void Register(Entry e);
  void RegisterAll(const std::vector<Entry>& entries);

  std::vector<agent::tool::ToolPtr> Tools() const;
  std::vector<agent::tool::FuncToolPtr> FuncTools() const;
  std::vector<Entry> Entries() const;  // in registration order
  bool Lookup(const std::string& name, Entry* out) const;
  std::vector<std::string> Names() const;  // sorted
  std::vector<std::string> Ordered() const;
  std::map<std::string, std::string> Blacklist() const;  // approval tools → display names
  std::map<std::string, std::string> DisplayNames() const;
  // The entries named, in registration order; the registry itself for an empty list.
  static std::shared_ptr<Registry> Filter(const std::shared_ptr<Registry>& r, const std::vector<std::string>& names);
  int UnregisterPrefix(const std::string& prefix);
  int UnregisterGroup(const std::string& group);

 private:
  template <class Pred>
  int removeIf(Pred pred);

  mutable std::shared_mutex mu_;  // guards entries_ and order_
  std::map<std::string, Entry> entries_;
  std::vector<std::string> order_;  // exactly the keys of entries_, in first-registration order
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace corvanta::canvastools
