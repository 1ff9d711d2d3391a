// The greeting service: a bound service that answers a name with a welcome text.
#pragma once

#include <memory>
#include <string>

#include "platform/shell/binding.h"

namespace corvanta::services::greet {

class GreetService {
 public:
  std::string Greet(const std::string& name) const;
};

// The service's bound methods (the object may be null when only the table is wanted).
shell::BoundService bind(std::shared_ptr<GreetService> svc);

}  // namespace corvanta::services::greet
