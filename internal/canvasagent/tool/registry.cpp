/*
 * Keeps the entry map and the first-registration order in step under one lock, so readers can list
 * tools in a stable order while other threads register or remove them. Readers take the lock
 * shared and copy out what they need; Register and removeIf take it exclusively, since each
 * changes both containers. Filter builds on Entries and Register, and both Unregister methods go
 * through removeIf.
 */
#include "internal/canvasagent/tool/registry.h"

#include <algorithm>
#include <mutex>

namespace corvanta::canvastools {

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Register(Entry e) {
  std::string name = e.Name();
  if (name.empty()) return;
  std::unique_lock lk(mu_);
  // Only a new name is appended: registering b_tool a second time swaps its entry below but leaves
  // one slot in the order.
  if (!entries_.contains(name)) order_.push_back(name);
  entries_[name] = std::move(e);
}

void Registry::RegisterAll(const std::vector<Entry>& entries) {
  // The lock is taken per entry, so a concurrent reader may see part of the batch.
  for (const auto& e : entries) Register(e);
}

std::vector<agent::tool::ToolPtr> Registry::Tools() const {
  std::shared_lock lk(mu_);
  std::vector<agent::tool::ToolPtr> out;
  for (const auto& n : order_) out.push_back(entries_.at(n).Tool);
  return out;
}

std::vector<agent::tool::FuncToolPtr> Registry::FuncTools() const {
  std::shared_lock lk(mu_);
  std::vector<agent::tool::FuncToolPtr> out;
  for (const auto& n : order_) out.push_back(entries_.at(n).Tool);
  return out;
}

std::vector<Entry> Registry::Entries() const {
  std::shared_lock lk(mu_);
  std::vector<Entry> out;
  for (const auto& n : order_) out.push_back(entries_.at(n));
  return out;
}

// On a miss out is left untouched; a null out turns the call into an existence test.
bool Registry::Lookup(const std::string& name, Entry* out) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  if (out) *out = it->second;
  return true;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out = order_;
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Registry::Ordered() const {
  std::shared_lock lk(mu_);
  return order_;
}

std::map<std::string, std::string> Registry::Blacklist() const {
  std::shared_lock lk(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [n, e] : entries_)
    if (e.NeedsApproval) out[n] = e.DisplayName;
  return out;
}

std::map<std::string, std::string> Registry::DisplayNames() const {
  std::shared_lock lk(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [n, e] : entries_) out[n] = e.DisplayName;
  return out;
}

std::shared_ptr<Registry> Registry::Filter(const std::shared_ptr<Registry>& r, const std::vector<std::string>& names) {
  if (names.empty()) return r;
  auto out = NewRegistry();
  for (const auto& e : r->Entries())
    if (std::find(names.begin(), names.end(), e.Name()) != names.end()) out->Register(e);
  return out;
}

// The predicate runs under the exclusive lock, so it must not call back into the registry. The
// order is rebuilt from the names kept, which preserves their relative positions.
template <class Pred>
int Registry::removeIf(Pred pred) {
  std::unique_lock lk(mu_);
  int removed = 0;
  std::vector<std::string> kept;
  for (const auto& n : order_) {
    if (pred(n, entries_.at(n))) {
      entries_.erase(n);
      ++removed;
    } else {
      kept.push_back(n);
    }
  }
  order_ = std::move(kept);
  return removed;
}

int Registry::UnregisterPrefix(const std::string& prefix) {
  // Every name starts with an empty prefix, so without this check the whole registry would be
  // emptied.
  if (prefix.empty()) return 0;
  return removeIf([&](const std::string& n, const Entry&) { return n.starts_with(prefix); });
}

int Registry::UnregisterGroup(const std::string& group) {
  if (group.empty()) return 0;
  return removeIf([&](const std::string&, const Entry& e) { return e.Group == group; });
}

}  // namespace corvanta::canvastools
