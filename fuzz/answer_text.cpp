// The backend's answers decoded straight from their text against the same answers read as a
// tree: wherever the text decoding does not give up, it yields what the tree yields, byte for
// byte once encoded (a material listing as the client reads it, and a record of every kind
// the text decoding reads); and reading by the text where it can gives the tree's outcome,
// error texts included.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "internal/apiclient/material.h"
#include "internal/apiclient/util.h"

using namespace corvanta;
using namespace corvanta::apiclient;

namespace {

struct Item {
  std::string name;
  int64_t n = 0;
};
inline auto json_fields(const Item*) {
  return json::fields(json::field(&Item::name, "name"), json::field(&Item::n, "n"));
}

// Fields of every kind, values other than zero where null must leave them, two fields whose
// names differ only in case, one read from a string.
struct Probe {
  std::string s = "keep";
  int64_t i = 7;
  uint8_t u8 = 1;
  uint64_t u = 0;
  int32_t i32 = 0;
  double d = 0.5;
  float f = 0;
  bool b = true;
  std::optional<int64_t> oi = 3;
  std::vector<std::string> vs{"t"};
  std::vector<Item> items;
  std::optional<Item> inner;
  std::vector<std::vector<int64_t>> grid;
  int64_t quoted = 0;
  std::string upper;
  std::string lower;
};
inline auto json_fields(const Probe*) {
  using T = Probe;
  return json::fields(json::field(&T::s, "s"), json::field(&T::i, "i"), json::field(&T::u8, "u8"),
                      json::field(&T::u, "u"), json::field(&T::i32, "i32"), json::field(&T::d, "d"),
                      json::field(&T::f, "f"), json::field(&T::b, "b"), json::field(&T::oi, "oi"),
                      json::field(&T::vs, "vs"), json::field(&T::items, "items"), json::field(&T::inner, "inner"),
                      json::field(&T::grid, "grid"), json::field(&T::quoted, "quoted").as_string(),
                      json::field(&T::upper, "Key"), json::field(&T::lower, "key"));
}

std::string encoded(const auto& v) {
  auto r = json::marshal(v);
  if (!r) std::abort();
  return *r;
}

template <class T>
void same_as_tree(const std::string& body, std::initializer_list<std::string_view> keys) {
  const detail::Answer answer{200, body};
  auto fast = detail::decode_answer_text<T>(body, keys);
  auto data = detail::readAnswer(200, body);
  Result<T> tree = data ? detail::decode_lists<T>(*data, keys) : Result<T>(fail(data.error()));
  if (fast && (!tree || encoded(*fast) != encoded(*tree))) std::abort();
  auto either = detail::decode_answer_lists<T>(answer, keys);
  if (either.has_value() != tree.has_value()) std::abort();
  if (either ? encoded(*either) != encoded(*tree) : either.error().message() != tree.error().message()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  // The input as an answer's whole body.
  same_as_tree<MaterialList>(text, {"list"});
  same_as_tree<Probe>(text, {"items", "vs"});
  same_as_tree<std::vector<Item>>(text, {""});
  // The input as a document of its own.
  Probe fast;
  if (json::decode_text(text, fast)) {
    Probe tree;
    if (!json::unmarshal(text, tree) || encoded(fast) != encoded(tree)) std::abort();
  }
  return 0;
}
