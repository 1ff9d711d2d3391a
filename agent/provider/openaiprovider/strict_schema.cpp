/*
 * Rewrites a JSON schema into its strict form and remembers finished conversions for the whole
 * process. The schema is encoded to text and hashed; a hit decodes the stored text, while a miss
 * decodes the encoding into a private tree, checks the root, walks the tree and stores the result.
 * The walk is a mutual recursion between transformStrictSchema and transformStrictSchemaObject,
 * carrying a path that error messages print. Each node is checked before its children are visited
 * and rewritten after them. The cache holds text instead of trees, so callers never share a
 * mutable value.
 */
#include "agent/provider/openaiprovider/strict_schema.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "base/gofmt.h"
#include "base/strings.h"

namespace agent::openaiprovider {

using corvanta::Error;
using corvanta::Result;
using corvanta::json::Value;
using Path = std::vector<std::string>;

namespace {

constexpr size_t kCacheLimit = 256;
using Digest = std::array<unsigned char, 32>;

// Maps the digest of an encoded schema to its encoded conversion. Lookups take the lock shared;
// store takes it exclusively because it may both erase and insert.
class StrictSchemaTransformCache {
 public:
  std::optional<std::string> load(const Digest& d) const {
    std::shared_lock lk(mu_);
    auto it = entries_.find(d);
    if (it == entries_.end()) return std::nullopt;
    // Copied out while the lock is still held, because another thread may evict the entry once it
    // is released.
    return it->second;
  }
  // The encoding held for the digest afterwards: the first stored conversion wins.
  std::string store(const Digest& d, std::string encoded) {
    std::unique_lock lk(mu_);
    if (auto it = entries_.find(d); it != entries_.end()) return it->second;
    // Makes room before inserting, so the size never passes kCacheLimit. The map is ordered by
    // digest, so the entry dropped is the one with the smallest digest, whatever its age or use.
    if (entries_.size() >= kCacheLimit) entries_.erase(entries_.begin());
    entries_.emplace(d, encoded);
    return encoded;
  }
  size_t size() const {
    std::shared_lock lk(mu_);
    return entries_.size();
  }

 private:
  mutable std::shared_mutex mu_;  // guards entries_
  std::map<Digest, std::string> entries_;
};

// The local static is built on first use, and C++ guarantees that concurrent first calls build it
// once.
StrictSchemaTransformCache& cache() {
  static StrictSchemaTransformCache c;
  return c;
}

Digest sha256(std::string_view bytes) {
  Digest out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Table order decides which keyword an error names when a node has several: with both "not" and
// "allOf" present, "allOf" is reported. anyOf and oneOf are absent because the walk descends into
// them.
constexpr std::array<std::string_view, 27> kUnsupportedKeywords = {"$anchor",
                                                                   "$dynamicAnchor",
                                                                   "$dynamicRef",
                                                                   "$recursiveAnchor",
                                                                   "$recursiveRef",
                                                                   "allOf",
                                                                   "contains",
                                                                   "contentEncoding",
                                                                   "contentMediaType",
                                                                   "contentSchema",
                                                                   "dependentRequired",
                                                                   "dependentSchemas",
                                                                   "dependencies",
                                                                   "else",
                                                                   "if",
                                                                   "maxContains",
                                                                   "maxProperties",
                                                                   "minContains",
                                                                   "minProperties",
                                                                   "not",
                                                                   "patternProperties",
                                                                   "prefixItems",
                                                                   "propertyNames",
                                                                   "then",
                                                                   "unevaluatedItems",
                                                                   "unevaluatedProperties",
                                                                   "uniqueItems"};

// Extends a copy, so siblings visited from the same parent path don't see each other's segments.
Path strictSchemaPath(const Path& path, std::initializer_list<std::string> segments) {
  Path out = path;
  out.insert(out.end(), segments.begin(), segments.end());
  return out;
}

Error strictSchemaError(const Path& path, const std::string& message) {
  return Error(corvanta::sprintf("strict JSON schema at %s: %s", detail::strictSchemaPathText(path), message));
}

// Numbers as a generic decoder holds them: double values, written in their shortest form.
void normalizeNumbers(Value& v) {
  if (v.is_number()) {
    // Going through double means integers beyond 2^53 can be rounded, and 10.0 comes out as 10.
    v = Value(v.as_double());
  } else if (v.is_array()) {
    for (Value& x : v.as_array()) normalizeNumbers(x);
  } else if (v.is_object()) {
    for (auto& m : v.as_object()) normalizeNumbers(m.value);
  }
}

// Decodes both the incoming schema and the stored conversion, so a cache hit and a miss return
// values built in the same way.
Result<Value> decodeStrictSchemaMap(std::string_view encoded) {
  auto v = corvanta::json::parse(encoded);
  if (!v) return corvanta::fail(v.error());
  normalizeNumbers(*v);
  return v;
}

// Accepts the type as one string or as a list, so ["object","null"] counts as "object". A node
// without a type matches nothing.
bool strictSchemaHasType(const Value& node, std::string_view name) {
  const Value* t = node.find("type");
  if (!t) return false;
  if (t->is_string()) return t->as_string() == name;
  for (const Value& x : t->as_array())
    if (x.is_string() && x.as_string() == name) return true;
  return false;
}

// Also edits the root: the one-element list ["object"] is replaced by the plain string. A longer
// list such as ["object","null"] is refused here, though nodes below the root may use it.
Result<void> validateStrictSchemaRoot(Value& root) {
  Value* t = root.find("type");
  bool ok = false;
  if (t && t->is_string() && t->as_string() == "object") {
    ok = true;
  } else if (t && t->is_array() && t->as_array().size() == 1 && t->as_array()[0].is_string() &&
             t->as_array()[0].as_string() == "object") {
    *t = Value("object");
    ok = true;
  }
  if (!ok) return corvanta::fail(strictSchemaError({}, "root schema must have type object"));
  // Applies to the root alone; deeper nodes may use anyOf and have its branches rewritten.
  if (root.find("anyOf")) return corvanta::fail(strictSchemaError({}, "root schema must not use anyOf"));
  return {};
}

Result<void> validateStrictSchemaNode(const Value& node, const Path& path) {
  for (std::string_view k : kUnsupportedKeywords)
    if (node.find(k))
      return corvanta::fail(strictSchemaError(path, corvanta::sprintf("unsupported keyword %q", std::string(k))));
  return {};
}

// Declared ahead because the two transform functions call each other.
Result<void> transformStrictSchemaObject(Value& node, const Path& path);

Result<void> transformStrictSchema(Value& v, const Path& path) {
  if (v.is_bool()) return corvanta::fail(strictSchemaError(path, "boolean schemas are not supported"));
  if (!v.is_object()) return corvanta::fail(strictSchemaError(path, "schema must be an object or boolean"));
  return transformStrictSchemaObject(v, path);
}

Result<void> cleanStrictSchemaNode(Value& node, const Path& path) {
  // find returns a pointer for a member that is present but null, so "default": null is still
  // moved and reads "Default value: null".
  const Value* def = node.find("default");
  if (!def) return {};
  corvanta::json::Writer w;
  w.value(*def);
  if (w.error())
    return corvanta::fail(strictSchemaError(path, corvanta::sprintf("encoding default: %v", w.error()->message())));
  // The text is finished before node changes, since def points into node and setting a member may
  // move it. The default is written as JSON, so a string default keeps its quotes and escapes.
  std::string text = "Default value: " + w.take();
  const Value* desc = node.find("description");
  // A null description counts as missing and is overwritten. An existing text "D" with default 3
  // becomes "D (Default value: 3)".
  if (desc && !desc->is_null()) {
    if (!desc->is_string()) return corvanta::fail(strictSchemaError(path, "description must be a string"));
    node.set("description", desc->as_string() + " (" + text + ")");
  } else {
    node.set("description", text);
  }
  node.erase("default");
  return {};
}

Result<void> transformStrictSchemaObject(Value& node, const Path& path) {
  if (auto r = validateStrictSchemaNode(node, path); !r) return r;
  // This pointer stays usable through the recursion below, because children are edited in place
  // and node itself gains or loses no member until the walk is over.
  Value* props = node.find("properties");
  if (props && !props->is_object()) return corvanta::fail(strictSchemaError(path, "properties must be an object"));
  if (const Value* req = node.find("required")) {
    if (!req->is_array()) return corvanta::fail(strictSchemaError(path, "required must be an array of property names"));
    // Checks the type of every entry before the next loop reads any as a string. As a result [“z”,
    // 1] fails for the number even if "z" is undeclared.
    for (const Value& n : req->as_array())
      if (!n.is_string()) return corvanta::fail(strictSchemaError(path, "required must contain only property names"));
    for (const Value& n : req->as_array())
      if (!props || !props->find(n.as_string()))
        return corvanta::fail(strictSchemaError(
            path, corvanta::sprintf("required property %q is not declared in properties", n.as_string())));
  }
  // Absent or literally false passes; true and any schema object are refused.
  if (const Value* ap = node.find("additionalProperties"); ap && !(ap->is_bool() && !ap->as_bool()))
    return corvanta::fail(strictSchemaError(path, "additionalProperties must be false"));
  // An empty properties object counts as none, so {"type":"object","properties":{}} needs an
  // explicit additionalProperties of false.
  if (strictSchemaHasType(node, "object") && !(props && props->size() > 0) && !node.find("additionalProperties"))
    return corvanta::fail(
        strictSchemaError(path, "object schema must declare properties or set additionalProperties to false"));
  if (props) {
    for (auto& m : props->as_object())
      if (auto r = transformStrictSchema(m.value, strictSchemaPath(path, {"properties", m.key})); !r) return r;
  }
  if (Value* items = node.find("items"))
    if (auto r = transformStrictSchema(*items, strictSchemaPath(path, {"items"})); !r) return r;
  // List positions become bracketed segments, so a failure in the second branch under property u
  // reads properties/u/anyOf/[1].
  for (const char* kw : {"anyOf", "oneOf"}) {
    Value* list = node.find(kw);
    if (!list) continue;
    if (!list->is_array())
      return corvanta::fail(strictSchemaError(strictSchemaPath(path, {kw}), "must be an array of schemas"));
    auto& arr = list->as_array();
    for (size_t i = 0; i < arr.size(); ++i)
      if (auto r = transformStrictSchema(arr[i], strictSchemaPath(path, {kw, "[" + std::to_string(i) + "]"})); !r)
        return r;
  }
  // Definitions are rewritten where they stand, under their own names. The walk does not follow
  // $ref.
  for (const char* kw : {"$defs", "definitions"}) {
    Value* defs = node.find(kw);
    if (!defs) continue;
    if (!defs->is_object())
      return corvanta::fail(strictSchemaError(strictSchemaPath(path, {kw}), "must be an object of schemas"));
    for (auto& m : defs->as_object())
      if (auto r = transformStrictSchema(m.value, strictSchemaPath(path, {kw, m.key})); !r) return r;
  }
  // Members are looked up again after each change: setting one may move the others.
  if (node.find("properties")) {
    // Having properties is enough to close a node, even if it has no type of object.
    if (!node.find("additionalProperties")) node.set("additionalProperties", false);
    props = node.find("properties");
    // Built apart from node, because the old list is still being read. Names already required keep
    // their order with repeats dropped, then the remaining properties follow sorted: required
    // ["b"] with properties c, a, b gives ["b","a","c"]. Empty properties give an empty list.
    Value required = Value::array();
    std::set<std::string> seen;
    if (const Value* req = node.find("required"))
      for (const Value& n : req->as_array())
        if (seen.insert(n.as_string()).second) required.push_back(n.as_string());
    std::vector<std::string> rest;
    for (const auto& m : props->as_object())
      if (!seen.count(m.key)) rest.push_back(m.key);
    std::sort(rest.begin(), rest.end());
    rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
    for (auto& n : rest) required.push_back(n);
    node.set("required", required);
  }
  // Runs for every node that passed, with or without properties. The walk above never enters the
  // default, so it is written out as decoded.
  return cleanStrictSchemaNode(node, path);
}

Result<Value> transform(const Value& schema) {
  corvanta::json::Writer w;
  w.value(schema);
  if (w.error()) return corvanta::fail(*w.error());
  // The cache key comes from this text, so any difference in it, even in a title, makes a separate
  // entry.
  const std::string encoded = w.take();
  const Digest digest = sha256(encoded);
  if (auto hit = cache().load(digest)) return decodeStrictSchemaMap(*hit);
  // Works on a decoded copy, which leaves the caller's schema untouched by the edits below.
  auto root = decodeStrictSchemaMap(encoded);
  if (!root) return root;
  if (!root->is_object()) return corvanta::fail(strictSchemaError({}, "root schema must have type object"));
  if (auto r = validateStrictSchemaRoot(*root); !r) return corvanta::fail(r.error());
  // A failure returns before store, so refused schemas are not cached and are checked again on
  // each call.
  if (auto r = transformStrictSchemaObject(*root, {}); !r) return corvanta::fail(r.error());
  // Decodes what store returns instead of the local tree, so threads that convert the same schema
  // at once all end with the text stored first.
  return decodeStrictSchemaMap(cache().store(digest, root->dump()));
}

}  // namespace

Result<Value> strictSchemaToMap(const Value& schema) { return transform(schema); }

namespace detail {
size_t strictSchemaCacheSize() { return cache().size(); }
std::string strictSchemaPathText(const std::vector<std::string>& path) {
  if (path.empty()) return "<root>";
  // Segments are not escaped, so a property name containing "/" looks like two steps; the text is
  // meant for reading, not for splitting back.
  return corvanta::strings::join(path, "/");
}
}  // namespace detail

}  // namespace agent::openaiprovider
