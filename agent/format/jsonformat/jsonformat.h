// JSON formats: a response format whose schema is a JSON Schema document, with the compiled
// schema made once, on first use. Formats decode JSON text into values after filling
// defaults and validating (Unmarshal), check values the program made (Normalize), encode
// values through the same checks (Marshal), and adapt schemas for a model's structured
// output, which must be a JSON object (WrapNonObjectSchema, UnmarshalStructuredOutput).
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/format/format.h"
#include "base/json.h"
#include "platform/jsonschema/jsonschema.h"

namespace agent::format::jsonformat {

using corvanta::Error;
using corvanta::Result;
using corvanta::json::Value;

// What inference needs of a value type: its printed name and its schema.
struct TypeDesc {
  std::string name;                       // the type's short name
  std::function<Result<Value>()> schema;  // the inferred schema
};

namespace detail {
template <class T>
struct strip {
  using type = T;
};
template <class T>
struct strip<std::shared_ptr<T>> : strip<T> {};
template <class T>
struct strip<std::optional<T>> : strip<T> {};
template <class T>
struct strip<T*> : strip<T> {};
}  // namespace detail
// T without its pointer and optional levels.
template <class T>
using Dereference = typename detail::strip<std::remove_cvref_t<T>>::type;

template <class T>
TypeDesc TypeOf() {
  using D = Dereference<T>;
  return TypeDesc{corvanta::jsonschema::ShortTypeName(typeid(D)), [] { return corvanta::jsonschema::For<D>(); }};
}

// A value to decode into or check, seen without its type: reading and writing it as JSON.
struct Target {
  TypeDesc type;
  std::function<Result<void>(std::string_view json)> decode;  // typed decoding into the value
  std::function<Result<std::string>()> encode;                // the value's JSON text
  std::function<Result<void>(const Value&)> assign;           // replace the value from JSON (maps only)
  bool isMap = false;
  bool isRecord = false;
};

template <class T>
Target TargetFor(T* p) {
  Target t;
  t.type = TypeOf<T>();
  t.decode = [p](std::string_view text) { return corvanta::json::unmarshal(text, *p); };
  t.encode = [p]() { return corvanta::json::marshal(*p); };
  if constexpr (corvanta::jsonschema::detail::is_map<T>::value) {
    t.isMap = true;
    t.assign = [p](const Value& v) {
      T fresh{};
      auto r = corvanta::json::from_value(v, fresh);
      if (r) *p = std::move(fresh);
      return r;
    };
  }
  t.isRecord = corvanta::json::Record<Dereference<T>>;
  return t;
}

class Format;
using FormatPtr = std::shared_ptr<Format>;

// The schema that accepts no value.
Value Nothing();

// The response format of values of `type` (none: "empty" with the schema that accepts no
// value). Kind "json", Strict true.
Result<ResponseFormat> ForType(const std::optional<TypeDesc>& type);
template <class T>
Result<ResponseFormat> ForType() {
  return ForType(TypeOf<T>());
}
// A new format with that name and schema (null: the empty schema).
FormatPtr New(std::string name, Value schema);
// A format holding `rf`'s schema, resolved lazily; Kind "json" and Strict true.
Result<FormatPtr> FromResponseFormat(const ResponseFormat& rf);
// Object schemas unchanged; any other schema wrapped under a required "data" member.
Result<ResponseFormat> WrapNonObjectSchema(const ResponseFormat& rf);

class Format : public ResponseFormat {
 public:
  Format(std::string name, std::string description, Value schema);

  // Defaults, validation, then typed decoding. An empty text reads as "{}".
  Result<void> Unmarshal(std::string_view text, const Target& target);
  template <class T>
  Result<void> Unmarshal(std::string_view text, T* target) {
    return Unmarshal(text, TargetFor(target));
  }
  // Encodes a value through defaults and validation.
  Result<std::string> Marshal(const Target& value);
  // Applies defaults to the value (maps only; a record with optional properties is
  // refused) and validates its JSON form.
  Result<void> NormalizeTarget(const Target* target);
  template <class T>
  Result<void> Normalize(T* target) {
    if (!target) return NormalizeTarget(nullptr);
    Target t = TargetFor(target);
    return NormalizeTarget(&t);
  }
  // Decodes a structured-output answer, unwrapping "data" where the schema was wrapped.
  Result<void> UnmarshalStructuredOutput(std::string_view text, const Target* target);

  // The compiled schema, made once even under concurrent first use.
  Result<corvanta::jsonschema::ResolvedPtr> resolvedSchema();

 private:
  Result<std::string> applySchema(std::string_view text, const corvanta::jsonschema::Resolved& r);
  Result<void> unmarshalFirstValue(std::string_view text, const Target& target);

  std::once_flag resolvedOnce_;
  corvanta::jsonschema::ResolvedPtr resolved_;
  std::optional<Error> resolvedErr_;
};

// The structured-output hooks of a provider configuration: the target is a std::any
// holding a Target.
Result<ResponseFormat> FormatHook(const std::any& target);
Result<void> UnmarshalHook(const ResponseFormat& rf, std::string_view text, std::any& target);

}  // namespace agent::format::jsonformat
