// The strict form of a structured-output schema that OpenAI-compatible servers accept in
// strict mode: every object lists all its properties as required and forbids others, a
// set of keywords is refused, and defaults move into the description. Conversions are
// cached for the process (at most 256, keyed by the SHA-256 of the schema's compact JSON
// with sorted keys); a cached conversion is served without checking again.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace agent::openaiprovider {

// The strict form of `schema` as a new JSON object of the caller's own. Failures read
// "strict JSON schema at <path>: <message>". Safe from any thread.
corvanta::Result<corvanta::json::Value> strictSchemaToMap(const corvanta::json::Value& schema);

namespace detail {
// Entries of the process-wide cache (for tests).
size_t strictSchemaCacheSize();
// The path as error messages write it ("<root>" when empty).
std::string strictSchemaPathText(const std::vector<std::string>& path);
}  // namespace detail

}  // namespace agent::openaiprovider
