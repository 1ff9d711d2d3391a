// Helpers shared by the endpoint families.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"

namespace corvanta::apiclient::detail {

// Drops null entries from the array at `key` of an object ("" = the value itself).
inline void drop_nulls(json::Value& v, std::string_view key) {
  json::Value* arr = key.empty() ? &v : v.find(key);
  if (!arr || !arr->is_array()) return;
  std::erase_if(arr->as_array(), [](const json::Value& x) { return x.is_null(); });
}

// Decodes the envelope's data like decode<T>, first dropping null entries from the named
// lists: callers never see a null inside a list.
template <class T>
Result<T> decode_lists(const std::string& data, std::initializer_list<std::string_view> keys) {
  T out{};
  if (data.empty()) return out;
  auto v = json::parse(data);
  if (!v) return fail(errorf("解析数据失败: %w", v.error()));
  for (auto k : keys) drop_nulls(*v, k);
  if (auto r = json::from_value(*v, out); !r) return fail(errorf("解析数据失败: %w", r.error()));
  return out;
}

}  // namespace corvanta::apiclient::detail
