// A small JSON Schema layer: schemas inferred from a type's JSON description (the record
// descriptions of base/json.h, no reflection), compiled once into a validator, validation
// of generic JSON values, and the filling of "default" values. It covers the keywords the
// framework's schemas use: type, properties, required, additionalProperties, items,
// minItems/maxItems, minimum/maximum, minLength/maxLength, pattern (RE2), enum, const, not,
// allOf/anyOf/oneOf, default, description and local "$ref"s into "$defs"/"definitions".
// Schemas are plain json::Values: an object, or true (accepts anything) / false (nothing).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::jsonschema {

using json::Value;

// The schema that accepts every value, and the one that accepts none, in their written
// forms true and false.
Value Empty();
Value Nothing();

// The printed name of T without its namespaces ("AddNodeIn" for canvastool::AddNodeIn).
std::string ShortTypeName(const std::type_info& t);

// ---------------------------------------------------------------------------------------
// Inference.

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {
  using elem = T;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using elem = T;
};
template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {
  using elem = T;
};
template <class T>
struct is_array : std::false_type {};
template <class T, size_t N>
struct is_array<std::array<T, N>> : std::true_type {
  using elem = T;
  static constexpr size_t size = N;
};
template <class T>
struct is_time_point : std::false_type {};
template <class C, class D>
struct is_time_point<std::chrono::time_point<C, D>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {
  using key = K;
  using elem = V;
};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using key = K;
  using elem = V;
};

// The field's description must be a plain sentence, not a keyword setting such as
// "default=3": inferred schemas carry no keywords from descriptions.
Result<void> CheckDescription(std::string_view type_name, std::string_view field, std::string_view desc);
// {"type":X} becomes {"type":["null",X]}.
void MakeNullable(Value& schema);
Value IntegerSchema(std::optional<int64_t> min, std::optional<uint64_t> max);

// A type whose JSON form is a text though its value is not (an arbitrary-precision number,
// a timestamp of its own kind) says so with a `json_text_form(const T*)` function found by
// argument lookup; its schema is a string.
template <class T>
concept TextForm = requires(const T* p) {
  json_text_form(p);
};

// Records being inferred, to refuse a type that contains itself.
struct Stack {
  std::vector<const std::type_info*> types;
};

template <class T>
Result<Value> Infer(Stack& st);

template <class T>
Result<Value> InferRecord(Stack& st) {
  for (auto* t : st.types)
    if (*t == typeid(T)) return fail(Error("jsonschema: cycle detected for type " + ShortTypeName(typeid(T))));
  st.types.push_back(&typeid(T));
  Value schema = Value::object({{"type", "object"}});
  Value props{Value::Object{}};
  Value required{Value::Array{}};
  std::optional<Error> err;
  size_t count = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (err) return;
              using M = std::decay_t<decltype(std::declval<const T&>().*(f.ptr))>;
              if (f.name == "-") return;
              auto sub = Infer<M>(st);
              if (!sub) {
                err = sub.error();
                return;
              }
              if (!f.description.empty()) {
                if (auto c = CheckDescription(ShortTypeName(typeid(T)), f.name, f.description); !c) {
                  err = c.error();
                  return;
                }
                if (sub->is_object())
                  sub->set("description", std::string(f.description));
                else
                  *sub = Value::object({{"description", std::string(f.description)}});
              }
              props.set(std::string(f.name), std::move(*sub));
              ++count;
              if (!(f.flags & (json::kOmitEmpty | json::kOmitZero | json::kOptional)))
                required.push_back(std::string(f.name));
            }(),
            ...);
      },
      json_fields(static_cast<const T*>(nullptr)));
  st.types.pop_back();
  if (err) return fail(*err);
  if (count > 0) schema.set("properties", std::move(props));
  if (required.size() > 0) schema.set("required", std::move(required));
  schema.set("additionalProperties", false);
  return schema;
}

template <class T>
Result<Value> Infer(Stack& st) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Value::object({{"type", "boolean"}});
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    if constexpr (sizeof(D) < 8)
      return IntegerSchema(std::numeric_limits<D>::min(), static_cast<uint64_t>(std::numeric_limits<D>::max()));
    else
      return IntegerSchema(std::nullopt, std::nullopt);
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (sizeof(D) < 8)
      return IntegerSchema(0, std::numeric_limits<D>::max());
    else
      return IntegerSchema(0, std::nullopt);
  } else if constexpr (std::is_enum_v<D>) {
    return IntegerSchema(std::nullopt, std::nullopt);  // written as its number
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value::object({{"type", "number"}});
  } else if constexpr (std::is_same_v<D, std::string> || is_time_point<D>::value || TextForm<D>) {
    return Value::object({{"type", "string"}});
  } else if constexpr (std::is_same_v<D, Value> || std::is_same_v<D, json::Raw>) {
    return Empty();
  } else if constexpr (is_optional<D>::value || is_shared_ptr<D>::value) {
    auto s = Infer<typename std::conditional_t<is_optional<D>::value, is_optional<D>, is_shared_ptr<D>>::elem>(st);
    if (s) MakeNullable(*s);
    return s;
  } else if constexpr (is_array<D>::value) {
    auto items = Infer<typename is_array<D>::elem>(st);
    if (!items) return items;
    const auto n = static_cast<int64_t>(is_array<D>::size);
    return Value::object({{"type", "array"}, {"items", std::move(*items)}, {"minItems", n}, {"maxItems", n}});
  } else if constexpr (is_vector<D>::value) {
    auto items = Infer<typename is_vector<D>::elem>(st);
    if (!items) return items;
    return Value::object({{"type", Value::array({"null", "array"})}, {"items", std::move(*items)}});
  } else if constexpr (is_map<D>::value) {
    using K = typename is_map<D>::key;
    if constexpr (!std::is_same_v<K, std::string> && !std::is_integral_v<K>) {
      return fail(Error("jsonschema: unsupported map key type in " + ShortTypeName(typeid(D))));
    } else {
      auto v = Infer<typename is_map<D>::elem>(st);
      if (!v) return v;
      return Value::object({{"type", "object"}, {"additionalProperties", std::move(*v)}});
    }
  } else if constexpr (json::Record<D>) {
    return InferRecord<D>(st);
  } else {
    return fail(Error("jsonschema: unsupported type " + ShortTypeName(typeid(D))));
  }
}

}  // namespace detail

// The schema of values of type T, as the JSON encoding of T writes them. Pointer and
// optional levels at the top add nothing: the caller strips them.
template <class T>
Result<Value> For() {
  detail::Stack st;
  return detail::Infer<T>(st);
}

// ---------------------------------------------------------------------------------------
// Validation.

// A compiled schema. Immutable once made; safe to share between threads.
class Resolved {
 public:
  ~Resolved();
  // Checks `v`; the error describes the first violation found, with its JSON path.
  Result<void> Validate(const Value& v) const;
  // Fills defaults of the optional properties of object schemas into `v`, in place.
  Result<void> ApplyDefaults(Value& v) const;
  // Whether the top-level schema is an object schema with properties not all required.
  bool HasOptionalProperties() const;

  struct Node;

 private:
  friend Result<std::shared_ptr<const Resolved>> Resolve(const Value& schema);
  Resolved() = default;
  Node* root_ = nullptr;  // one of pool_
  std::vector<std::unique_ptr<Node>> pool_;
  friend struct Compiler;
  friend Result<void> CheckNode(const Node* n, const Value& v);
};
using ResolvedPtr = std::shared_ptr<const Resolved>;

// Compiles `schema` (local references only; every "default" checked against its own
// sub-schema). Not an object or a boolean: an error.
Result<ResolvedPtr> Resolve(const Value& schema);

// Every number of `v` made a double-precision value (integers beyond 2^53 rounded), as a
// generic JSON reader yields them.
void NumbersToDoubles(Value& v);

}  // namespace corvanta::jsonschema
