/*
 * Ties JSON answers to schemas: it derives a response format from a target's type, then checks and
 * decodes the model's text against it. FormatHook produces the format and wraps a non-object
 * schema in an object with a "data" property; UnmarshalHook later rebuilds a Format and undoes
 * that wrapping. Format resolves its schema once, on first use, and its decoding and encoding go
 * through applySchema, which fills in defaults and validates. Targets supply the type description
 * and the encode, decode and assign functions.
 */
#include "agent/format/jsonformat/jsonformat.h"

#include "base/gofmt.h"
#include "base/utf8.h"

namespace agent::format::jsonformat {

namespace js = corvanta::jsonschema;
using corvanta::errorf;
using corvanta::fail;

namespace {

constexpr char kSchemaType[] = "jsonschema.Schema";

// Names the JSON type for error messages: a numeric schema is reported as having type float64.
const char* JSONTypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "nil";
    case Value::Type::Bool:
      return "bool";
    case Value::Type::Number:
      return "float64";
    case Value::Type::String:
      return "string";
    case Value::Type::Array:
      return "[]interface {}";
    case Value::Type::Object:
      return "map[string]interface {}";
  }
  return "nil";
}

// A schema object: a JSON object or a boolean schema.
Result<void> CheckSchemaObject(const Value& s, std::string_view what) {
  if (s.is_null()) return fail(Error(std::string(what) + " schema cannot be nil"));
  if (!s.is_object() && !s.is_bool())
    return fail(Error(corvanta::sprintf("%s schema has type %s, want %s", what, JSONTypeName(s), kSchemaType)));
  return {};
}

// The schema's single type ("" when it has none or a list).
std::string SingleType(const Value& s) {
  const Value* t = s.find("type");
  return t && t->is_string() ? t->as_string() : std::string();
}

}  // namespace

Value Nothing() { return js::Nothing(); }

// A Format is a strict JSON format whatever it was built from, and a null schema is replaced by
// js::Empty(), so Schema is not null after construction.
Format::Format(std::string name, std::string description, Value schema) {
  Kind = "json";
  Name = std::move(name);
  Description = std::move(description);
  Strict = true;
  Schema = schema.is_null() ? js::Empty() : std::move(schema);
}

FormatPtr New(std::string name, Value schema) {
  return std::make_shared<Format>(std::move(name), "", std::move(schema));
}

// A target without a type description gets the name "empty" and the Nothing() schema. Only the
// ResponseFormat part of the new Format is returned, without its resolved schema.
Result<ResponseFormat> ForType(const std::optional<TypeDesc>& type) {
  if (!type) return ResponseFormat(*New("empty", Nothing()));
  auto schema = type->schema();
  if (!schema) return fail(schema.error());
  return ResponseFormat(*New(type->name, std::move(*schema)));
}

// Only name, description and schema carry over; the constructor sets Kind to "json" and Strict to
// true, whatever rf says.
Result<FormatPtr> FromResponseFormat(const ResponseFormat& rf) {
  if (auto c = CheckSchemaObject(rf.Schema, "response format"); !c) return fail(c.error());
  return std::make_shared<Format>(rf.Name, rf.Description, rf.Schema);
}

// Turns {"type":["null","array"],"items":X,"$defs":D} into an object schema with D at the top and
// a required "data" property of {"type":"array","items":X}. A schema whose type is the single
// string "object" comes back unchanged. UnmarshalStructuredOutput relies on the "data" name and on
// its being required.
Result<ResponseFormat> WrapNonObjectSchema(const ResponseFormat& rf) {
  if (rf.Kind != "json") return fail(errorf("response format kind %q, want json", rf.Kind));
  if (auto c = CheckSchemaObject(rf.Schema, "response format"); !c) return fail(c.error());
  if (SingleType(rf.Schema) == "object") return rf;
  Value clone = rf.Schema;
  if (Value* t = clone.find("type"); t && t->is_array()) {
    const auto& list = t->as_array();
    bool single = list.size() == 1 && list[0].as_string() == "array";
    bool nullable = list.size() == 2 && ((list[0].as_string() == "array" && list[1].as_string() == "null") ||
                                         (list[0].as_string() == "null" && list[1].as_string() == "array"));
    // A one-entry or nullable array type becomes plain "array", so null is no longer accepted for
    // it; other type lists stay as they are.
    if (single || nullable) *t = Value("array");
  }
  Value wrapper = Value::object({{"type", "object"}});
  // These keywords belong at the document root: a reference such as "#/$defs/T" is looked up from
  // there and would not resolve if they stayed under "data". Each value is copied before the
  // erase, because v points into clone.
  for (const char* k : {"$schema", "$id", "$defs", "definitions"}) {
    if (Value* v = clone.find(k)) {
      wrapper.set(k, *v);
      clone.erase(k);
    }
  }
  wrapper.set("properties", Value::object({{"data", std::move(clone)}}));
  wrapper.set("required", Value::array({"data"}));
  wrapper.set("additionalProperties", Nothing());
  ResponseFormat out = rf;
  out.Schema = std::move(wrapper);
  return out;
}

// Resolves the schema on the first call and keeps the result or the error for later calls, even
// from several threads. Changing Schema afterwards has no effect on it.
Result<js::ResolvedPtr> Format::resolvedSchema() {
  std::call_once(resolvedOnce_, [this] {
    // An exception leaves the once flag unset, so the next call runs this check again instead of
    // returning an empty result.
    if (!Schema.is_object() && !Schema.is_bool())
      throw std::logic_error("jsonformat: format schema is not a schema object");
    auto r = js::Resolve(Schema);
    if (r)
      resolved_ = *r;
    else
      resolvedErr_ = r.error();
  });
  if (resolvedErr_) return fail(*resolvedErr_);
  return resolved_;
}

namespace {

// Sends the value through text and back, so that what is checked is plain JSON with
// double-precision numbers, the same form that applySchema checks.
Result<void> validate(const Value& v, const js::Resolved& r) {
  auto text = corvanta::json::marshal(v);
  if (!text) return fail(errorf("marshaling for validation: %w", text.error()));
  auto parsed = corvanta::json::parse(*text);
  if (!parsed) return fail(errorf("unmarshaling for validation: %w", parsed.error()));
  js::NumbersToDoubles(*parsed);
  if (auto ok = r.Validate(*parsed); !ok) return fail(errorf("validation error: %w", ok.error()));
  return {};
}

}  // namespace

// Returns the text re-encoded with defaults filled in. Unmarshal decodes that result, not the
// original text, and Marshal returns it.
Result<std::string> Format::applySchema(std::string_view text, const js::Resolved& r) {
  Value v;
  if (!text.empty()) {
    auto parsed = corvanta::json::parse(text);
    if (!parsed) return fail(errorf("unmarshaling arguments: %w", parsed.error()));
    v = std::move(*parsed);
    js::NumbersToDoubles(v);
  }
  // Defaults go in before validation, so the filled-in values are checked too.
  if (auto d = r.ApplyDefaults(v); !d) return fail(errorf("applying schema defaults: %w", d.error()));
  // The value is already generic JSON with double-precision numbers, so it is checked as
  // it stands rather than through another text round trip.
  if (auto ok = r.Validate(v); !ok) return fail(errorf("validation error: %w", ok.error()));
  auto out = corvanta::json::marshal(v);
  if (!out) return fail(errorf("marshalling with defaults: %w", out.error()));
  return *out;
}

Result<void> Format::Unmarshal(std::string_view text, const Target& target) {
  auto r = resolvedSchema();
  if (!r) return fail(r.error());
  // Empty text counts as an empty object, so defaults can still fill it.
  if (text.empty()) text = "{}";
  auto applied = applySchema(text, **r);
  if (!applied) return fail(applied.error());
  if (auto d = target.decode(*applied); !d) return fail(errorf("unmarshaling: %w", d.error()));
  return {};
}

Result<std::string> Format::Marshal(const Target& value) {
  auto r = resolvedSchema();
  if (!r) return fail(r.error());
  auto text = value.encode();
  if (!text) return fail(errorf("marshaling: %w", text.error()));
  return applySchema(*text, **r);
}

// Checks a target's current value against the schema. A map first gets the defaults written back
// into it; a record is refused if the schema has optional properties; other targets are only
// validated.
Result<void> Format::NormalizeTarget(const Target* target) {
  if (!target) return fail(Error("normalizing: nil target"));
  auto r = resolvedSchema();
  if (!r) return fail(r.error());
  if (target->isMap) {
    auto text = target->encode();
    // A map that fails to encode is not reported here, because the encoding below repeats the
    // attempt and returns the error.
    if (text) {
      auto v = corvanta::json::parse(*text);
      if (v && v->is_object()) {
        (*r)->ApplyDefaults(*v);
        if (auto a = target->assign(*v); !a) return fail(errorf("applying schema defaults: %w", a.error()));
      }
    }
  } else if (target->isRecord && (*r)->HasOptionalProperties()) {
    return fail(
        errorf("applying schema defaults: %w", Error("cannot apply defaults to a record with optional properties")));
  }
  // Encoded again after the defaults were assigned, so validation sees what the target holds now.
  auto text = target->encode();
  if (!text) return fail(errorf("normalizing: %w", errorf("marshaling for validation: %w", text.error())));
  auto parsed = corvanta::json::parse(*text);
  if (!parsed) return fail(errorf("normalizing: %w", errorf("unmarshaling for validation: %w", parsed.error())));
  if (auto ok = validate(*parsed, **r); !ok) return fail(errorf("normalizing: %w", ok.error()));
  return {};
}

Result<void> Format::unmarshalFirstValue(std::string_view text, const Target& target) {
  // The first complete value: leading white space skipped, anything after it ignored.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return fail(errorf("decoding structured output: %w", Error("EOF")));
  // Stays at the end of the text when no closing character is found; the unfinished value then
  // fails the validity check below.
  size_t end = text.size();
  char c = text[i];
  if (c == '{' || c == '[') {
    // Both bracket kinds share one depth count, and brackets inside strings are skipped. For
    // {"a":"}"} followed by other text, the brace in the string is ignored and the last one brings
    // depth to 0, giving end = 9. Mismatched brackets are left to the validity check.
    int depth = 0;
    bool in_str = false, esc = false;
    for (size_t j = i; j < text.size(); ++j) {
      char ch = text[j];
      if (in_str) {
        if (esc)
          esc = false;
        else if (ch == '\\')
          esc = true;
        else if (ch == '"')
          in_str = false;
        continue;
      }
      if (ch == '"')
        in_str = true;
      else if (ch == '{' || ch == '[')
        ++depth;
      else if (ch == '}' || ch == ']') {
        if (--depth == 0) {
          end = j + 1;
          break;
        }
      }
    }
  } else if (c == '"') {
    bool esc = false;
    for (size_t j = i + 1; j < text.size(); ++j) {
      if (esc)
        esc = false;
      else if (text[j] == '\\')
        esc = true;
      else if (text[j] == '"') {
        end = j + 1;
        break;
      }
    }
  } else {
    // Numbers and literals end at white space or punctuation, so "12, 13" yields 12.
    size_t j = i;
    while (j < text.size() && std::string_view(" \t\r\n,]}").find(text[j]) == std::string_view::npos) ++j;
    end = j;
  }
  std::string_view first = text.substr(i, end - i);
  // The second parse is there to get an error message; if it succeeds, "unexpected EOF" is
  // reported instead.
  if (!corvanta::json::valid(first)) {
    auto p = corvanta::json::parse(first);
    return fail(errorf("decoding structured output: %w", p ? Error("unexpected EOF") : p.error()));
  }
  return Unmarshal(first, target);
}

// Decodes the model's text into the target, unwrapping "data" when the format's schema is an
// object but the target's own is not. Both {"data":[1,2]} and a bare [1,2] can then fill a list
// target.
Result<void> Format::UnmarshalStructuredOutput(std::string_view text, const Target* target) {
  if (!target) return fail(Error("structured output target cannot be nil"));
  auto inferred = ForType(target->type);
  if (!inferred) return fail(inferred.error());
  if (!Schema.is_object() && !Schema.is_bool())
    return fail(
        Error(corvanta::sprintf("structured output schema has type %s, want %s", JSONTypeName(Schema), kSchemaType)));
  // No wrapping is involved if the target itself is an object or the format's schema is not one,
  // so the first value is decoded directly.
  if (SingleType(inferred->Schema) == "object" || SingleType(Schema) != "object")
    return unmarshalFirstValue(text, *target);
  const Value* props = Schema.find("properties");
  const Value* data = props ? props->find("data") : nullptr;
  bool required = false;
  if (const Value* req = Schema.find("required"))
    for (const auto& r : req->as_array()) required = required || r.as_string() == "data";
  if (!data || !required) return fail(Error("structured output schema must have a required data property"));
  Value inner = *data;
  // A boolean schema cannot hold the root keywords copied below, so true becomes {} and false
  // becomes {"not":{}}, which accept and reject the same values.
  if (inner.is_bool())
    inner = inner.as_bool() ? Value(Value::Object{}) : Value::object({{"not", Value(Value::Object{})}});
  {
    // Reverses the move made when wrapping: the inner schema becomes a root of its own and needs
    // the definitions its references name. Keywords missing from the outer schema are removed here
    // as well, so the outer root decides.
    for (const char* k : {"$schema", "$id", "$defs", "definitions"}) {
      if (const Value* v = Schema.find(k))
        inner.set(k, *v);
      else
        inner.erase(k);
    }
  }
  Format innerFormat(Name, Description, std::move(inner));
  std::string_view trimmed = corvanta::utf8::trim_space(text);
  if (trimmed.empty()) return fail(Error("structured output is empty"));
  if (trimmed == "null") return fail(Error("structured output is null"));
  if (trimmed.front() == '{') {
    auto obj = corvanta::json::parse(trimmed);
    if (!obj) return fail(obj.error());
    const Value* d = obj->find("data");
    // An object without "data" is taken as the bare value and is left to the inner schema to
    // accept or reject.
    if (!d) return innerFormat.Unmarshal(trimmed, *target);
    if (d->is_null()) return fail(Error("structured output data is null"));
    auto member = corvanta::json::marshal(*d);
    if (!member) return fail(member.error());
    return innerFormat.Unmarshal(*member, *target);
  }
  return innerFormat.Unmarshal(trimmed, *target);
}

// The target has to hold a jsonformat.Target by value; another type gives an error naming the type
// found.
Result<ResponseFormat> FormatHook(const std::any& target) {
  const Target* t = std::any_cast<Target>(&target);
  if (!t)
    return fail(Error(corvanta::sprintf("structured output target has type %s, want jsonformat.Target",
                                        corvanta::jsonschema::ShortTypeName(target.type()))));
  auto rf = ForType(t->type);
  if (!rf) return rf;
  return WrapNonObjectSchema(*rf);
}

Result<void> UnmarshalHook(const ResponseFormat& rf, std::string_view text, std::any& target) {
  auto f = FromResponseFormat(rf);
  if (!f) return fail(f.error());
  // The cast gives null when the any holds another type, and UnmarshalStructuredOutput turns that
  // null into an error.
  return (*f)->UnmarshalStructuredOutput(text, std::any_cast<Target>(&target));
}

}  // namespace agent::format::jsonformat
