// Helpers shared by the endpoint families.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "internal/apiclient/client.h"

namespace corvanta::apiclient::detail {

// Drops null entries from the array at `key` of an object ("" = the value itself).
inline void drop_nulls(json::Value& v, std::string_view key) {
  json::Value* arr = key.empty() ? &v : v.find(key);
  if (!arr || !arr->is_array()) return;
  std::erase_if(arr->as_array(), [](const json::Value& x) { return x.is_null(); });
}

// Decodes the envelope's data like decode<T>, first dropping null entries from the named
// lists: callers never see a null inside a list. The lists are trimmed in place.
template <class T>
Result<T> decode_lists(Data& data, std::initializer_list<std::string_view> keys) {
  if (data.empty()) return T{};
  for (auto k : keys) drop_nulls(data.value, k);
  return decode<T>(data);
}

// One Chinese sentence for a server that cannot be reached (refused, timed out, name not
// resolved, connection cut), with `err` kept as its cause and written to the log under
// `what`; none for any other failure.
std::optional<Error> networkFailure(std::string_view what, const Error& err);

}  // namespace corvanta::apiclient::detail
