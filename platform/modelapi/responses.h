// The OpenAI-compatible Responses protocol over the shared client: the create
// request record.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace corvanta::modelapi {

// A Responses create request: the protocol's members as a JSON object (absent,
// null and set stay apart), plus extra top-level members sent beside them (they
// replace a protocol member of the same name).
struct ResponseNewParams {
  json::Value fields = json::Value::object();
  std::map<std::string, json::Value> extra;

  std::string model() const { return fields.get_string("model"); }
  // The request body.
  json::Value body() const {
    json::Value out = fields.is_object() ? fields : json::Value::object();
    for (const auto &[k, v] : extra)
      out.set(k, v);
    return out;
  }
};

} // namespace corvanta::modelapi
