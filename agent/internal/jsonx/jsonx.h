// Reading JSON while keeping the text of each element: the framework keeps contents of
// unknown kinds byte for byte, so lists and objects are split into the texts of their
// members instead of being parsed into trees. A list of an abstract type is read through a
// table from the discriminator under "Type" to the kind, with a fallback for unknown kinds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanta::json {
class Value;
}

namespace agent::internal::jsonx {

using corvanta::Error;
using corvanta::Result;

// Whether `text` is one well-formed JSON value (white space around it allowed), checked
// without building a tree; nesting deeper than Go's limit of 10000 is refused.
bool Valid(std::string_view text);

// The texts of an array's elements; none for the literal null. The text must be one
// well-formed JSON value (callers check the whole document once with Valid).
Result<std::vector<std::string_view>> ArrayElements(std::string_view text);

struct Member {
  std::string key;         // decoded
  std::string_view value;  // the member's value text
};
// The members of an object in document order; none for the literal null.
Result<std::vector<Member>> ObjectMembers(std::string_view text);

// The field index of `key` among `names`: an exact match first, then one without regard to
// letter case; -1 when none matches.
int MatchField(std::string_view key, const std::string_view* names, size_t count);

// A value's kind as the framework's decoding errors name it: "a string", "an object",
// "an array", "a boolean", "null", or "the number" and its literal.
std::string KindWords(std::string_view text);
std::string KindWords(const corvanta::json::Value& v);
// The decoding error for a value of the wrong kind, `want` worded like KindWords:
// "json: expected an array, found a string".
Error TypeError(std::string_view text, std::string_view want);
Error TypeError(const corvanta::json::Value& v, std::string_view want);

// Reads a list whose elements name their kind under "Type". An element whose "Type" is in
// `table` is made by that entry and read with `read`; any other element (no "Type", an
// unknown one, null) is handed to `fallback`, or fails with "unsupported content type: %v"
// when there is none. The first failing element fails the whole list.
template <class T>
struct UnionTable {
  std::map<std::string, std::function<std::shared_ptr<T>()>, std::less<>> kinds;
  std::function<Result<void>(T&, std::string_view)> read;
  std::function<Result<std::shared_ptr<T>>(std::string_view)> fallback;  // may be empty
};

// The discriminator of one element: present and its text, or absent.
Result<std::optional<std::string>> Discriminator(std::string_view element);

template <class T>
Result<std::vector<std::shared_ptr<T>>> UnmarshalDiscriminatedUnionSliceWithFallback(std::string_view text,
                                                                                     const UnionTable<T>& table) {
  auto elements = ArrayElements(text);
  if (!elements) return corvanta::fail(elements.error());
  std::vector<std::shared_ptr<T>> out;
  out.reserve(elements->size());
  for (std::string_view el : *elements) {
    auto type = Discriminator(el);
    if (!type) return corvanta::fail(type.error());
    if (*type) {
      auto it = table.kinds.find(**type);
      if (it != table.kinds.end()) {
        auto item = it->second();
        if (auto r = table.read(*item, el); !r) return corvanta::fail(r.error());
        out.push_back(std::move(item));
        continue;
      }
    }
    if (!table.fallback) return corvanta::fail("unsupported content type: " + type->value_or(""));
    auto item = table.fallback(el);
    if (!item) return corvanta::fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace agent::internal::jsonx
