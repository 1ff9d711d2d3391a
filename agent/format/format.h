// The requested form of a model's answer: plain text, or JSON optionally bound to a schema.
#pragma once

#include <string>

#include "base/json.h"

namespace agent::format {

struct ResponseFormat {
  std::string Kind;  // "json" asks for JSON; anything else asks for plain text
  std::string Name;
  std::string Description;
  bool Strict = false;
  corvanta::json::Value Schema;  // null: any JSON object (with Kind "json")

  bool IsJSON() const { return Kind == "json"; }
};

}  // namespace agent::format
