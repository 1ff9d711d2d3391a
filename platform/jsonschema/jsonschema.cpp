/*
 * Turns a JSON Schema, itself held as a Value, into a graph of nodes and then checks values
 * against it or fills in defaults. Resolve compiles the schema recursively, links references once
 * every definition is known, and finally tests the defaults with the same checker that later
 * serves Validate. Nodes sit in one pool inside Resolved and point at each other with raw
 * pointers, so recursive schemas form cycles without ownership trouble. Checking stops at the
 * first failure and reports a path such as "#/items/2". Small helpers for building schemas from
 * types come first.
 */
#include "platform/jsonschema/jsonschema.h"

#include <cxxabi.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "base/gofmt.h"

namespace corvanta::jsonschema {

// The two boolean schemas: true accepts every value, false rejects every value. As a property's
// additionalProperties they mean "anything goes" and "no other keys".
Value Empty() { return Value(true); }
Value Nothing() { return Value(false); }

// The demangled buffer comes from malloc, hence the free after the name is copied; when demangling
// fails d is null, which free accepts, and the raw name is used.
std::string ShortTypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : t.name();
  std::free(d);
  // Namespaces of the outermost name only; template arguments keep theirs.
  size_t cut = name.find('<');
  // The search for "::" starts at the first '<' and runs backwards. For "a::B<c::D>" that gives
  // "B<c::D>"; searching from the end would find the one inside the brackets and leave "D>".
  size_t last = name.rfind("::", cut == std::string::npos ? std::string::npos : cut);
  return last == std::string::npos ? name : name.substr(last + 2);
}

namespace detail {

// Rejects a description whose first word runs straight into '='. "min=3" fails, while "the form
// a=b" passes because the scan stops at the space, and "=x" passes because nothing precedes the
// sign.
Result<void> CheckDescription(std::string_view type_name, std::string_view field, std::string_view desc) {
  size_t i = 0;
  while (i < desc.size() && desc[i] != ' ' && desc[i] != '\t' && desc[i] != '=') ++i;
  if (i > 0 && i < desc.size() && desc[i] == '=')
    return fail(
        Error(sprintf("jsonschema: %s.%s: description %q looks like a keyword setting", type_name, field, desc)));
  return {};
}

// Rewrites "type": "string" as "type": ["null", "string"]. A schema with no type, or whose type is
// already a list, is left as it is.
void MakeNullable(Value& schema) {
  Value* t = schema.find("type");
  if (!t || !t->is_string()) return;
  std::string x = t->as_string();
  *t = Value::array({"null", x});
}

// The bounds differ in signedness so that both the lowest int64_t and the highest uint64_t can be
// given; an absent bound leaves its keyword out.
Value IntegerSchema(std::optional<int64_t> min, std::optional<uint64_t> max) {
  Value s = Value::object({{"type", "integer"}});
  if (min) s.set("minimum", *min);
  if (max) s.set("maximum", *max);
  return s;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Compiled form.

struct Resolved::Node {
  bool always = false;  // a boolean schema
  bool accept = true;   // its value
  // Empty when the schema names no type, in which case the type is not checked.
  std::vector<std::string> types;
  std::vector<std::pair<std::string, Node*>> properties;
  std::vector<std::string> required;
  // The Node pointers here and below point into the pool of the owning Resolved and are valid only
  // as long as it lives.
  Node* additional = nullptr;  // none: anything allowed
  Node* items = nullptr;
  std::optional<uint64_t> minItems, maxItems, minLength, maxLength;
  std::optional<double> minimum, maximum;
  // Compiled once while resolving, so validation never meets a malformed pattern; patternText is
  // kept for the messages.
  std::unique_ptr<RE2> pattern;
  std::string patternText;
  std::optional<std::vector<Value>> enumValues;
  std::optional<Value> constValue;
  Node* notNode = nullptr;
  std::vector<Node*> allOf, anyOf, oneOf;
  Node* ref = nullptr;
  std::optional<Value> defaultValue;
  std::string refText;
};

// Defined here, where Node is complete, because destroying the pool deletes nodes.
Resolved::~Resolved() = default;

// Declared early because Resolve checks defaults before the checker itself is defined.
Result<void> CheckNode(const Resolved::Node* n, const Value& v);

// State of one compilation. References are only noted in pendingRefs, since a target may be
// defined later in the schema or be an enclosing schema that is still being compiled.
struct Compiler {
  Resolved& r;
  const Value& root;
  std::map<std::string, Resolved::Node*> refs;
  std::vector<std::pair<Resolved::Node*, std::string>> pendingRefs;

  Resolved::Node* make() {
    r.pool_.push_back(std::make_unique<Resolved::Node>());
    return r.pool_.back().get();
  }

  // Builds the node for one schema and recurses into its subschemas. The path only serves error
  // messages, and the first error ends the whole compilation. Keywords without a branch below are
  // ignored.
  Result<Resolved::Node*> compile(const Value& s, const std::string& path) {
    Resolved::Node* n = make();
    if (s.is_bool()) {
      n->always = true;
      n->accept = s.as_bool();
      return n;
    }
    if (!s.is_object()) return fail(Error(sprintf("jsonschema: %s: schema must be an object or a boolean", path)));
    for (const auto& m : s.as_object()) {
      const std::string& k = m.key;
      const Value& v = m.value;
      auto sub = [&](const Value& x, const std::string& p) { return compile(x, p); };
      if (k == "type") {
        if (v.is_string())
          n->types.push_back(v.as_string());
        else if (v.is_array())
          for (const auto& t : v.as_array()) n->types.push_back(t.as_string());
        else
          return fail(Error(sprintf("jsonschema: %s: \"type\" must be a string or an array", path)));
      } else if (k == "properties") {
        for (const auto& p : v.as_object()) {
          auto c = sub(p.value, path + "/properties/" + p.key);
          if (!c) return c;
          n->properties.emplace_back(p.key, *c);
        }
      } else if (k == "required") {
        for (const auto& x : v.as_array()) n->required.push_back(x.as_string());
      } else if (k == "additionalProperties") {
        auto c = sub(v, path + "/additionalProperties");
        if (!c) return c;
        n->additional = *c;
      } else if (k == "items") {
        auto c = sub(v, path + "/items");
        if (!c) return c;
        n->items = *c;
      } else if (k == "minItems" || k == "maxItems" || k == "minLength" || k == "maxLength") {
        double d = v.as_double();
        auto& slot = k == "minItems"    ? n->minItems
                     : k == "maxItems"  ? n->maxItems
                     : k == "minLength" ? n->minLength
                                        : n->maxLength;
        // Negative limits become 0 before the cast, as converting a negative double to an unsigned
        // type is undefined; fractions are cut, so 2.9 becomes 2.
        slot = d < 0 ? 0 : static_cast<uint64_t>(d);
      } else if (k == "minimum") {
        n->minimum = v.as_double();
      } else if (k == "maximum") {
        n->maximum = v.as_double();
      } else if (k == "pattern") {
        n->patternText = v.as_string();
        // Quiet keeps RE2 from logging a bad pattern itself; the error is returned to the caller
        // instead.
        n->pattern = std::make_unique<RE2>(n->patternText, RE2::Quiet);
        if (!n->pattern->ok())
          return fail(Error(sprintf("jsonschema: %s: bad pattern %q: %s", path, n->patternText, n->pattern->error())));
      } else if (k == "enum") {
        n->enumValues = v.as_array();
      } else if (k == "const") {
        n->constValue = v;
      } else if (k == "not") {
        auto c = sub(v, path + "/not");
        if (!c) return c;
        n->notNode = *c;
      } else if (k == "allOf" || k == "anyOf" || k == "oneOf") {
        auto& list = k == "allOf" ? n->allOf : k == "anyOf" ? n->anyOf : n->oneOf;
        int i = 0;
        for (const auto& x : v.as_array()) {
          auto c = sub(x, path + "/" + k + "/" + std::to_string(i++));
          if (!c) return c;
          list.push_back(*c);
        }
      } else if (k == "$ref") {
        n->refText = v.as_string();
        pendingRefs.emplace_back(n, n->refText);
      } else if (k == "$defs" || k == "definitions") {
        // Definitions are compiled even when nothing refers to them, so an error in an unused one
        // still fails Resolve. They are filed under the text a reference uses, such as
        // "#/$defs/Item".
        for (const auto& d : v.as_object()) {
          auto c = sub(d.value, path + "/" + k + "/" + d.key);
          if (!c) return c;
          refs["#/" + k + "/" + d.key] = *c;
        }
      } else if (k == "default") {
        n->defaultValue = v;
      }
    }
    return n;
  }
};

// The order matters: compile everything, register the root, link the references, then check the
// defaults. A reference can name only "#" or an entry of $defs or definitions; other pointers,
// such as "#/properties/a", are reported as unresolved.
Result<ResolvedPtr> Resolve(const Value& schema) {
  if (!schema.is_object() && !schema.is_bool()) return fail(Error("jsonschema: schema must be an object or a boolean"));
  std::shared_ptr<Resolved> r(new Resolved());
  Compiler c{*r, schema, {}, {}};
  auto root = c.compile(schema, "#");
  if (!root) return fail(root.error());
  // Lets a schema refer to itself as a whole, as a tree node does for its children.
  c.refs["#"] = *root;
  for (auto& [node, ref] : c.pendingRefs) {
    auto it = c.refs.find(ref);
    if (it == c.refs.end()) return fail(Error(sprintf("jsonschema: unresolved reference %q", ref)));
    node->ref = it->second;
  }
  r->root_ = *root;
  // Defaults must satisfy their own schemas.
  for (const auto& n : r->pool_) {
    // Walks the whole pool, so defaults at any depth are covered. This must follow the linking,
    // because a default beside a $ref is also checked against the target.
    if (!n->defaultValue) continue;
    if (auto ok = CheckNode(n.get(), *n->defaultValue); !ok)
      return fail(Error(sprintf("jsonschema: default %s does not satisfy its schema: %s", n->defaultValue->dump(),
                                ok.error().message())));
  }
  return ResolvedPtr(std::move(r));
}

namespace {

// Never answers "integer": 3.5 against an integer schema is reported as "got number, want
// integer".
std::string TypeOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return "boolean";
    case Value::Type::Number:
      return "number";
    case Value::Type::String:
      return "string";
    case Value::Type::Array:
      return "array";
    case Value::Type::Object:
      return "object";
  }
  return "null";
}

// Goes by value, not by spelling: 3.0 is an integer, 3.5 is not. The finite test is needed because
// infinity equals its own floor.
bool IsInteger(const Value& v) {
  if (!v.is_number()) return false;
  double d = v.as_double();
  return std::isfinite(d) && std::floor(d) == d;
}

bool TypeMatches(const std::string& t, const Value& v) {
  if (t == "integer") return IsInteger(v);
  return t == TypeOf(v);
}

// Equality for enum and const. Numbers compare as doubles, so 1 equals 1.0; arrays compare in
// order; objects compare by key, whatever the order of members.
bool JSONEqual(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return a.as_double() == b.as_double();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!JSONEqual(a.as_array()[i], b.as_array()[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& m : a.as_object()) {
      const Value* o = b.find(m.key);
      if (!o || !JSONEqual(m.value, *o)) return false;
    }
    return true;
  }
  return a == b;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "né" is three bytes but
// counts as 2, which is what minLength and maxLength are compared with.
size_t RuneCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Result<void> Check(const Resolved::Node* n, const Value& v, const std::string& path);

// Checks required names first, then each member against its own property schema, or against
// additionalProperties when it has none.
Result<void> CheckObject(const Resolved::Node* n, const Value& v, const std::string& path) {
  for (const auto& r : n->required)
    if (!v.find(r)) return fail(Error(sprintf("%s: missing required property %q", path, r)));
  for (const auto& m : v.as_object()) {
    const Resolved::Node* sub = nullptr;
    for (const auto& [name, p] : n->properties)
      if (name == m.key) sub = p;
    if (!sub) {
      if (!n->additional) continue;
      // A plain false gets its own message naming the key; running Check on it would only say that
      // no value is allowed.
      if (n->additional->always && !n->additional->accept)
        return fail(Error(sprintf("%s: unexpected additional property %q", path, m.key)));
      sub = n->additional;
    }
    if (auto r = Check(sub, m.value, path + "/" + m.key); !r) return r;
  }
  return {};
}

// Runs the keywords in a fixed order and returns the first failure. Keywords for one kind of value
// are skipped for others, so minLength alone accepts the number 5.
Result<void> Check(const Resolved::Node* n, const Value& v, const std::string& path) {
  if (n->always) {
    if (n->accept) return {};
    return fail(Error(sprintf("%s: no value is allowed here", path)));
  }
  // A passing reference does not end the check: keywords standing beside $ref apply as well.
  if (n->ref)
    if (auto r = Check(n->ref, v, path); !r) return r;
  if (!n->types.empty()) {
    bool ok = false;
    for (const auto& t : n->types) ok = ok || TypeMatches(t, v);
    if (!ok) {
      std::string want;
      for (const auto& t : n->types) want += (want.empty() ? "" : " or ") + t;
      return fail(Error(sprintf("%s: got %s, want %s", path, TypeOf(v), want)));
    }
  }
  if (n->enumValues) {
    bool ok = false;
    for (const auto& e : *n->enumValues) ok = ok || JSONEqual(e, v);
    if (!ok) return fail(Error(sprintf("%s: value %s is not one of the allowed values", path, v.dump())));
  }
  if (n->constValue && !JSONEqual(*n->constValue, v))
    return fail(Error(sprintf("%s: value must be %s", path, n->constValue->dump())));
  if (v.is_number()) {
    double d = v.as_double();
    // Both bounds are inclusive: with a minimum of 3, the value 3 passes.
    if (n->minimum && d < *n->minimum)
      return fail(Error(sprintf("%s: %s is less than the minimum %v", path, v.dump(), *n->minimum)));
    if (n->maximum && d > *n->maximum)
      return fail(Error(sprintf("%s: %s is greater than the maximum %v", path, v.dump(), *n->maximum)));
  }
  if (v.is_string()) {
    size_t len = RuneCount(v.as_string());
    if (n->minLength && len < *n->minLength)
      return fail(Error(sprintf("%s: string shorter than %d", path, *n->minLength)));
    if (n->maxLength && len > *n->maxLength)
      return fail(Error(sprintf("%s: string longer than %d", path, *n->maxLength)));
    // The match is unanchored, so pattern "b" accepts "abc"; a schema that means the whole string
    // needs ^ and $.
    if (n->pattern && !RE2::PartialMatch(v.as_string(), *n->pattern))
      return fail(Error(sprintf("%s: %q does not match pattern %q", path, v.as_string(), n->patternText)));
  }
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (n->minItems && items.size() < *n->minItems)
      return fail(Error(sprintf("%s: fewer than %d items", path, *n->minItems)));
    if (n->maxItems && items.size() > *n->maxItems)
      return fail(Error(sprintf("%s: more than %d items", path, *n->maxItems)));
    if (n->items)
      for (size_t i = 0; i < items.size(); ++i)
        if (auto r = Check(n->items, items[i], path + "/" + std::to_string(i)); !r) return r;
  }
  if (v.is_object())
    if (auto r = CheckObject(n, v, path); !r) return r;
  // Check yields true when the value is valid, which here is the failure.
  if (n->notNode && Check(n->notNode, v, path))
    return fail(Error(sprintf("%s: value matches a forbidden schema", path)));
  for (auto* a : n->allOf)
    if (auto r = Check(a, v, path); !r) return r;
  if (!n->anyOf.empty()) {
    bool ok = false;
    // Stops trying at the first match; the messages of failed alternatives are dropped.
    for (auto* a : n->anyOf) ok = ok || Check(a, v, path).has_value();
    if (!ok) return fail(Error(sprintf("%s: value matches none of the allowed schemas", path)));
  }
  if (!n->oneOf.empty()) {
    int count = 0;
    // Every alternative is tried, since a second match is an error too. With integer and number as
    // alternatives, 3.5 matches one and passes, while 3 matches both and fails.
    for (auto* a : n->oneOf) count += Check(a, v, path).has_value() ? 1 : 0;
    if (count != 1) return fail(Error(sprintf("%s: value must match exactly one schema, matches %d", path, count)));
  }
  return {};
}

// Whether `n` or an optional property below it carries a default.
bool HasDefaults(const Resolved::Node* n, int depth = 0) {
  // The depth limit ends the walk on schemas that refer to themselves.
  if (!n || depth > 32) return false;
  if (n->ref) return HasDefaults(n->ref, depth + 1);
  for (const auto& [name, p] : n->properties) {
    if (p->defaultValue) return true;
    if (HasDefaults(p, depth + 1)) return true;
  }
  return false;
}

// Adds defaults in place for absent optional properties, and descends into those present. Required
// properties are passed over, so a missing one stays missing for Validate to report.
void Fill(const Resolved::Node* n, Value& v, int depth = 0) {
  if (!n || depth > 32 || !v.is_object()) return;
  if (n->ref) Fill(n->ref, v, depth + 1);
  for (const auto& [name, p] : n->properties) {
    bool required = false;
    for (const auto& r : n->required) required = required || r == name;
    if (required) continue;
    // A value that is present is never replaced, even an explicit null; only objects are filled
    // further.
    if (Value* present = v.find(name)) {
      Fill(p, *present, depth + 1);
    } else if (p->defaultValue) {
      // The property's own default is inserted as it stands and wins over defaults nested below
      // it.
      v.set(name, *p->defaultValue);
    } else if (HasDefaults(p)) {
      // Creates the parent so that nested defaults have a place: a default of 5 on "n" inside "o"
      // turns {} into {"o": {"n": 5}}. Without the HasDefaults test, each absent optional property
      // would appear as an empty object.
      Value obj{Value::Object{}};
      Fill(p, obj, depth + 1);
      v.set(name, std::move(obj));
    }
  }
}

}  // namespace

Result<void> CheckNode(const Resolved::Node* n, const Value& v) { return Check(n, v, "#"); }

// Without a root, any value passes.
Result<void> Resolved::Validate(const Value& v) const {
  if (!root_) return {};
  return Check(root_, v, "#");
}

// Changes v in place and always succeeds; it does not validate, so a caller wanting both must also
// call Validate.
Result<void> Resolved::ApplyDefaults(Value& v) const {
  Fill(root_, v);
  return {};
}

// Looks only at the root's own properties, not at nested ones or those behind a $ref.
bool Resolved::HasOptionalProperties() const {
  if (!root_) return false;
  for (const auto& [name, p] : root_->properties) {
    bool required = false;
    for (const auto& r : root_->required) required = required || r == name;
    if (!required) return true;
  }
  return false;
}

// Replaces every number in the tree, at any depth, by its double value; object keys and other
// values stay untouched.
void NumbersToDoubles(Value& v) {
  if (v.is_number()) {
    v = Value(v.as_double());
  } else if (v.is_array()) {
    for (auto& x : v.as_array()) NumbersToDoubles(x);
  } else if (v.is_object()) {
    for (auto& m : v.as_object()) NumbersToDoubles(m.value);
  }
}

}  // namespace corvanta::jsonschema
