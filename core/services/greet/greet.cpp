/*
 * Formats a fixed welcome text around the passed name and registers that one method for the UI.
 */
#include "core/services/greet/greet.h"

#include "base/gofmt.h"

namespace corvanta::services::greet {

// The name is an argument, not part of the format, so a "%" in it stays literal.
std::string GreetService::Greet(const std::string& name) const { return sprintf("你好 %s, 欢迎使用Corvanta!", name); }

shell::BoundService bind(std::shared_ptr<GreetService> svc) {
  return shell::ServiceBinder<GreetService>(std::move(svc), shell::service_package("greet"), "GreetService")
      .method("Greet", &GreetService::Greet)
      .build();
}

}  // namespace corvanta::services::greet
