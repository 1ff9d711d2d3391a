// The bound services in registration order, with their methods found by id.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/shell/binding.h"

namespace corvanta::shell {

class Registry {
 public:
  // Adds a service after those already registered. Two methods with the same id (or a
  // service without package or type) are a wiring fault, reported as an error.
  Result<void> add(BoundService svc);

  const std::vector<BoundService>& services() const { return services_; }
  std::vector<BoundService>& services() { return services_; }
  const BoundMethod* find(uint32_t id) const;

  // bindings.json: [{"service","method","name","id"}, ...] in registration order, for the
  // services offered to the UI.
  std::string bindings_json() const;

 private:
  std::vector<BoundService> services_;
  std::unordered_map<uint32_t, std::pair<size_t, size_t>> by_id_;
};

}  // namespace corvanta::shell
