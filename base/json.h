// JSON with Go's encoding/json rules, which every stored file and wire body follows:
// record fields in declaration order, map keys sorted, omitempty, integers without ".0",
// "<", ">" and "&" escaped, invalid UTF-8 replaced, NaN and infinities refused. Reading is
// as lenient as Go's: keys match fields without regard to case, unknown keys are ignored,
// null leaves a field alone (maps, lists and optionals become empty), maps are merged.
//
// A record describes its fields once, next to its definition, with an ADL-found function:
//
//   struct Storage { std::string Database; std::map<std::string, std::string> Kinds; };
//   inline auto json_fields(const Storage*) {
//     return json::fields(json::field(&Storage::Database, "database"),
//                         json::field(&Storage::Kinds, "kinds").omitempty());
//   }
//
// A type with its own form provides `json_encode(json::Writer&, const T&)` and
// `json_decode(const json::Value&, T&, json::Decoder&)` in its namespace.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace corvanta::json {

struct Member;
namespace detail {
struct ValueStorage;
}

// A parsed JSON document or any JSON value (Go's `any`). Objects keep their members in
// insertion order; encoding a Value writes object keys sorted, as Go does for maps.
class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // The constructors are defined after Member: a compiler may build the storage (and so
  // the destructor of a list of members) as soon as it meets a constructor's body.
  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i);
  Value(double d);
  Value(float f);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  static Value object(std::initializer_list<std::pair<std::string, Value>> members = {});
  static Value array(std::initializer_list<Value> items = {});
  // A number from its exact JSON literal (not checked).
  static Value number_literal(std::string text);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; the typed ones answer a neutral value for another type.
  bool as_bool() const;
  double as_double() const;                // 0 when not a number
  std::optional<int64_t> as_int() const;   // only for integer literals in range
  const std::string& as_string() const;    // empty when not a string
  const std::string& number_text() const;  // the literal of a number
  const Array& as_array() const;           // empty when not an array
  Array& as_array();                       // makes this an array when it is not one
  const Object& as_object() const;         // empty when not an object
  Object& as_object();                     // makes this an object when it is not one

  // Object members: the last member with that exact key, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets (replaces or appends) a member; makes this an object when it is not one.
  Value& set(std::string key, Value v);
  // The member with that key, added as null when missing.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);
  // Member value as text, or empty.
  std::string get_string(std::string_view key) const;

  void push_back(Value v);
  size_t size() const;  // members, items or 0

  bool operator==(const Value& o) const;

  // Go's json.Marshal of this value (compact, HTML escaped, object keys sorted).
  std::string dump() const;

 private:
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
  friend class Writer;
  friend struct detail::ValueStorage;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) inline Value::Value(I i) : v_(Number{std::to_string(i)}) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline void Value::push_back(Value v) { as_array().push_back(std::move(v)); }

// Raw JSON text kept as it is (Go's json.RawMessage): written compacted, read verbatim.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

struct EncodeOptions {
  bool escape_html = true;      // Go's default for Marshal
  std::string prefix;           // MarshalIndent's prefix
  std::string indent;           // MarshalIndent's indent; empty = compact
  bool sort_value_keys = true;  // Value objects written with sorted keys (Go's maps)
};

// A streaming writer with Go's layout and escaping rules.
class Writer {
 public:
  explicit Writer(EncodeOptions opts = {}) : opts_(std::move(opts)) {}

  void null();
  void boolean(bool b);
  void integer(int64_t i);
  void uinteger(uint64_t u);
  void number(double d, int bits = 64);  // refuses NaN and infinities
  void number_literal(std::string_view text);
  void string(std::string_view s);
  void raw(std::string_view json_text);  // compacted, HTML-escaped as configured
  void value(const Value& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // The first encoding error (unsupported value), if any.
  const std::optional<Error>& error() const { return err_; }
  void set_error(Error e) {
    if (!err_) err_ = std::move(e);
  }
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline(int depth);
  EncodeOptions opts_;
  std::string out_;
  struct Level {
    bool object;
    int count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<Error> err_;
};

// Go's JSON string escaping.
void append_string(std::string& out, std::string_view s, bool escape_html = true);

// The deepest nesting of arrays and objects a document of outside text may have; deeper
// ones fail with "exceeded max depth". Every recursive walk of a value (parsing, copying,
// encoding, decoding, destruction) takes well under half of kDecodeStackBytes at this depth,
// and the threads that decode outside text (server connections, bridge calls) are created
// with kDecodeStackBytes of stack: the limit and the stacks are set together, so no accepted
// document can overflow a stack.
inline constexpr int kMaxDepth = 1000;
inline constexpr size_t kDecodeStackBytes = size_t(2) << 20;

// Parses one JSON document (RFC 8259, as strict as Go's decoder; trailing white space only;
// at most kMaxDepth nested arrays and objects). Of a key repeated in one object the last
// value is kept, at the place of its last occurrence.
Result<Value> parse(std::string_view text);
// The same into `doc`, reusing the storage its previous content holds: texts, lists and
// members are overwritten in place, so a stream of documents of one shape allocates next to
// nothing per document. On an error `doc` holds a partial value.
Result<void> parse_into(std::string_view text, Value& doc);
// Checks that the text is one valid JSON document.
bool valid(std::string_view text);
// Compacts valid JSON text (json.Compact), optionally HTML-escaping.
Result<std::string> compact(std::string_view text, bool escape_html = false);
// Re-indents valid JSON text (json.Indent).
Result<std::string> indent(std::string_view text, std::string_view prefix, std::string_view indent);

// ---------------------------------------------------------------------------------------
// Record descriptions.

enum Flags : unsigned {
  kOmitEmpty = 1,
  kOmitZero = 2,
  kNullWhenEmpty = 4,  // an empty list or map is written as null (Go's nil slice)
  kString = 8,         // Go's ",string": a number or bool written as a JSON string
  kOptional = 16,      // not required in the generated schema
};

template <class C, class M>
struct Field {
  M C::*ptr;
  std::string_view name;
  unsigned flags = 0;
  std::string_view description;

  constexpr Field omitempty() const { return with(kOmitEmpty); }
  constexpr Field omitzero() const { return with(kOmitZero); }
  constexpr Field null_when_empty() const { return with(kNullWhenEmpty); }
  constexpr Field as_string() const { return with(kString); }
  constexpr Field optional() const { return with(kOptional); }
  constexpr Field desc(std::string_view d) const {
    Field f = *this;
    f.description = d;
    return f;
  }

 private:
  constexpr Field with(unsigned fl) const {
    Field f = *this;
    f.flags |= fl;
    return f;
  }
};

template <class C, class M>
constexpr Field<C, M> field(M C::*ptr, std::string_view name) {
  return Field<C, M>{ptr, name, 0, {}};
}

template <class... F>
constexpr auto fields(F... f) {
  return std::tuple<F...>(f...);
}

template <class T>
concept Record = requires(const T* p) {
  json_fields(p);
};

template <class T>
concept CustomEncode = requires(Writer& w, const T& v) {
  json_encode(w, v);
};

class Decoder;
template <class T>
concept CustomDecode = requires(const Value& v, T& t, Decoder& d) {
  json_decode(v, t, d);
};

// Collects the first value of the wrong kind while decoding goes on (as Go's Unmarshal
// does); its text names the field and both kinds: "字段 user.expires_at 应为整数，实际是对象".
class Decoder {
 public:
  // `found` and `want` name the kinds as users read them (kind_words of the value; "整数").
  void type_error(std::string_view found, std::string_view want);
  const std::optional<Error>& error() const { return err_; }
  // JSON names of the fields around the value being decoded, outermost first.
  std::vector<std::string_view> path;
  // The value decoded is the caller's to take apart (from_value of an rvalue): texts and
  // values are moved out of it, not copied. Each part of a value is decoded at most once,
  // except inside a type's own json_decode, which always sees an intact value.
  bool consume = false;

 private:
  std::optional<Error> err_;
};

// Sentinel of every syntax error of parse().
const Error& ErrSyntax();

// The error of a value of the wrong kind: "字段 <field> 应为<want>，实际是<found>", without
// the field part when `field` is empty.
Error kind_error(std::string_view field, std::string_view want, std::string_view found);
// A value's kind as kind errors name it: "对象", "数组", "字符串", "布尔值", "空值", or "数字"
// followed by the number as written.
std::string kind_words(const Value& v);

// ---------------------------------------------------------------------------------------
// Encoding.

template <class T>
void encode(Writer& w, const T& v);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
// Points in time of the system clock, at any resolution (Go's time.Time).
template <class T>
struct is_time_point : std::false_type {};
template <class D>
struct is_time_point<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class K>
std::string key_text(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else {
    static_assert(std::is_integral_v<K>, "map keys are text or integers");
    return std::to_string(k);
  }
}

// Go's "empty" for omitempty.
template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (is_vector<T>::value || is_map<T>::value)
    return v.empty();
  else if constexpr (is_optional<T>::value || is_shared_ptr<T>::value)
    return !v;
  else if constexpr (std::is_same_v<T, Value>)
    return v.is_null();
  else if constexpr (std::is_same_v<T, Raw>)
    return v.text.empty();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;  // records are never empty
}

// A point in time as written: RFC 3339 in UTC with up to nine fractional digits.
std::string time_text(std::chrono::system_clock::time_point t);

// Go's zero value for omitzero.
template <class T>
bool is_zero(const T& v) {
  if constexpr (requires { v.is_zero(); }) {
    return v.is_zero();
  } else if constexpr (is_time_point<T>::value) {
    return v == T{};
  } else if constexpr (Record<T>) {
    bool zero = true;
    std::apply([&](const auto&... f) { ((zero = zero && is_zero(v.*(f.ptr))), ...); }, json_fields(&v));
    return zero;
  } else {
    return is_empty(v);
  }
}

template <class T>
void encode_as_string(Writer& w, const T& v) {
  Writer inner;
  encode(inner, v);
  if (inner.error()) w.set_error(*inner.error());
  w.string(inner.out());
}

template <class T>
void encode_record(Writer& w, const T& v) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.ptr);
              using M = std::decay_t<decltype(m)>;
              if ((f.flags & kOmitEmpty) && is_empty(m)) return;
              if ((f.flags & kOmitZero) && is_zero(m)) return;
              w.key(f.name);
              if constexpr (is_vector<M>::value || is_map<M>::value) {
                if ((f.flags & kNullWhenEmpty) && m.empty()) {
                  w.null();
                  return;
                }
              }
              if constexpr (std::is_arithmetic_v<M>) {
                if (f.flags & kString) {
                  encode_as_string(w, m);
                  return;
                }
              }
              encode(w, m);
            }(),
            ...);
      },
      json_fields(&v));
  w.end_object();
}

}  // namespace detail

template <class T>
void encode(Writer& w, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (CustomEncode<D>) {
    json_encode(w, v);
  } else if constexpr (std::is_same_v<D, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<D>) {
    w.uinteger(v);
  } else if constexpr (std::is_enum_v<D>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<D, float>) {
    w.number(v, 32);
  } else if constexpr (std::is_floating_point_v<D>) {
    w.number(v, 64);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, Value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<D, Raw>) {
    if (v.text.empty())
      w.null();
    else
      w.raw(v.text);
  } else if constexpr (detail::is_optional<D>::value || detail::is_shared_ptr<D>::value) {
    if (!v)
      w.null();
    else
      encode(w, *v);
  } else if constexpr (detail::is_vector<D>::value || detail::is_std_array<D>::value) {
    w.begin_array();
    for (const auto& item : v) encode(w, item);
    w.end_array();
  } else if constexpr (detail::is_time_point<D>::value) {
    w.string(detail::time_text(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v)));
  } else if constexpr (detail::is_map<D>::value) {
    // Keys sorted by their text, as Go sorts map keys.
    std::vector<std::pair<std::string, const typename D::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, val] : v) items.emplace_back(detail::key_text(k), &val);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.begin_object();
    for (const auto& [k, val] : items) {
      w.key(k);
      encode(w, *val);
    }
    w.end_object();
  } else if constexpr (Record<D>) {
    detail::encode_record(w, v);
  } else {
    static_assert(sizeof(D) == 0, "type has no JSON form; give it json_fields() or json_encode()");
  }
}

// json.Marshal.
template <class T>
Result<std::string> marshal(const T& v, bool escape_html = true) {
  Writer w(EncodeOptions{escape_html, "", "", true});
  encode(w, v);
  if (w.error()) return fail(*w.error());
  return w.take();
}

// json.MarshalIndent (no line break after the last closing brace).
template <class T>
Result<std::string> marshal_indent(const T& v, std::string prefix = "", std::string indent = "  ",
                                   bool escape_html = true) {
  Writer w(EncodeOptions{escape_html, std::move(prefix), std::move(indent), true});
  encode(w, v);
  if (w.error()) return fail(*w.error());
  return w.take();
}

// ---------------------------------------------------------------------------------------
// Decoding.

template <class T>
void decode(const Value& v, T& out, Decoder& d);

namespace detail {

std::string_view json_type_word(const Value& v);  // "string", "number", "object", ...
// Kind words of a number an integer field cannot take: "数字 1.5" (a fraction or an
// exponent), "超出范围的数字 300" (an integer literal beyond the field's range).
std::string number_words(const Value& v);
// A text as kind errors show it: its first 40 characters, "…" when there are more; quoted
// also puts it in double quotes with escapes, text_words also puts "字符串" before that.
std::string cut_words(std::string_view text);
std::string quoted(std::string_view text);
std::string text_words(std::string_view text);
// What a point in time is read from, as kind errors name it.
inline constexpr std::string_view kTimeWords = "符合 RFC 3339 的时间";
bool parse_int(std::string_view text, int64_t& out);
bool parse_uint(std::string_view text, uint64_t& out);
bool parse_double(std::string_view text, double& out);

// An integer literal as K; false when it is none or K cannot hold it.
template <class K>
bool int_from_text(std::string_view s, K& k) {
  static_assert(std::is_integral_v<K>);
  if constexpr (std::is_signed_v<K>) {
    int64_t i;
    if (!parse_int(s, i) || i < int64_t(std::numeric_limits<K>::min()) || i > int64_t(std::numeric_limits<K>::max()))
      return false;
    k = static_cast<K>(i);
  } else {
    uint64_t u;
    if (!parse_uint(s, u) || u > uint64_t(std::numeric_limits<K>::max())) return false;
    k = static_cast<K>(u);
  }
  return true;
}

template <class K>
bool key_from_text(const std::string& s, K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    k = s;
    return true;
  } else {
    return int_from_text(s, k);
  }
}

bool fold_equal(std::string_view a, std::string_view b);
// An RFC 3339 text as a point in time; false when it is none.
bool parse_time(const std::string& text, std::chrono::system_clock::time_point& out);

template <class T>
void decode_record(const Value& v, T& out, Decoder& d) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    d.type_error(kind_words(v), "对象");
    return;
  }
  auto fl = json_fields(&out);
  constexpr size_t N = std::tuple_size_v<decltype(fl)>;
  const std::array<std::string_view, N> names =
      std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, fl);
  // Decodes a member into the field at index I.
  auto decode_field = [&]<size_t I>(std::integral_constant<size_t, I>, const Member& m) {
    const auto& f = std::get<I>(fl);
    d.path.push_back(f.name);
    auto& target = out.*(f.ptr);
    using M = std::decay_t<decltype(target)>;
    if constexpr (std::is_arithmetic_v<M>) {
      if ((f.flags & kString) && m.value.is_string()) {
        auto inner = parse(m.value.as_string());
        if (inner)
          decode(*inner, target, d);
        else
          d.type_error(text_words(m.value.as_string()), "数字");
        d.path.pop_back();
        return;
      }
    }
    decode(m.value, target, d);
    d.path.pop_back();
  };
  for (const auto& m : v.as_object()) {
    // The first field named exactly so, else the first whose name matches without regard
    // to case (Go's rule); a key matching no field is ignored.
    size_t idx = N;
    for (size_t i = 0; i < N && idx == N; ++i)
      if (names[i] == m.key) idx = i;
    for (size_t i = 0; i < N && idx == N; ++i)
      if (fold_equal(m.key, names[i])) idx = i;
    if (idx == N) continue;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((idx == I ? (decode_field(std::integral_constant<size_t, I>{}, m), true) : false) || ...);
    }
    (std::make_index_sequence<N>{});
  }
}

}  // namespace detail

template <class T>
void decode(const Value& v, T& out, Decoder& d) {
  using D = std::decay_t<T>;
  if constexpr (CustomDecode<D>) {
    bool consume = std::exchange(d.consume, false);
    json_decode(v, out, d);
    d.consume = consume;
  } else if constexpr (std::is_same_v<D, Value>) {
    if (d.consume)
      out = std::move(const_cast<Value&>(v));
    else
      out = v;
  } else if constexpr (std::is_same_v<D, Raw>) {
    // Raw keeps the members in document order, as the text arrived.
    Writer w(EncodeOptions{false, "", "", false});
    w.value(v);
    out.text = w.take();
  } else if constexpr (detail::is_optional<D>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    decode(v, *out, d);
  } else if constexpr (detail::is_shared_ptr<D>::value) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out = std::make_shared<typename D::element_type>();
    decode(v, *out, d);
  } else if constexpr (std::is_same_v<D, bool>) {
    if (v.is_null()) return;
    if (!v.is_bool()) return d.type_error(kind_words(v), "布尔值");
    out = v.as_bool();
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    if (v.is_null()) return;
    if (!v.is_number()) return d.type_error(kind_words(v), "整数");
    if constexpr (std::is_enum_v<D>) {
      int64_t i;
      if (!detail::parse_int(v.number_text(), i)) return d.type_error(detail::number_words(v), "整数");
      out = static_cast<D>(i);
    } else if constexpr (std::is_signed_v<D>) {
      int64_t i;
      if (!detail::parse_int(v.number_text(), i) || i < int64_t(std::numeric_limits<D>::min()) ||
          i > int64_t(std::numeric_limits<D>::max()))
        return d.type_error(detail::number_words(v), "整数");
      out = static_cast<D>(i);
    } else {
      uint64_t u;
      if (!detail::parse_uint(v.number_text(), u) || u > uint64_t(std::numeric_limits<D>::max()))
        return d.type_error(detail::number_words(v), "非负整数");
      out = static_cast<D>(u);
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    if (v.is_null()) return;
    if (!v.is_number()) return d.type_error(kind_words(v), "数字");
    double x;
    if (!detail::parse_double(v.number_text(), x)) return d.type_error("超出范围的" + kind_words(v), "数字");
    out = static_cast<D>(x);
  } else if constexpr (std::is_same_v<D, std::string>) {
    if (v.is_null()) return;
    if (!v.is_string()) return d.type_error(kind_words(v), "字符串");
    if (d.consume)
      out = std::move(const_cast<std::string&>(v.as_string()));
    else
      out = v.as_string();
  } else if constexpr (detail::is_vector<D>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) return d.type_error(kind_words(v), "数组");
    const auto& items = v.as_array();
    out.clear();
    out.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) decode(items[i], out[i], d);
  } else if constexpr (detail::is_std_array<D>::value) {
    // As Go fills an array: extra items are ignored, missing ones are zero; null changes nothing.
    if (v.is_null()) return;
    if (!v.is_array()) return d.type_error(kind_words(v), "数组");
    const auto& items = v.as_array();
    for (size_t i = 0; i < out.size(); ++i) {
      if (i < items.size())
        decode(items[i], out[i], d);
      else
        out[i] = typename D::value_type{};
    }
  } else if constexpr (detail::is_time_point<D>::value) {
    if (v.is_null()) return;
    if (!v.is_string()) return d.type_error(kind_words(v), detail::kTimeWords);
    std::chrono::system_clock::time_point t;
    if (!detail::parse_time(v.as_string(), t))
      return d.type_error(detail::text_words(v.as_string()), detail::kTimeWords);
    out = std::chrono::time_point_cast<typename D::duration>(t);
  } else if constexpr (detail::is_map<D>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) return d.type_error(kind_words(v), "对象");
    // Go merges decoded members into an existing map.
    for (const auto& m : v.as_object()) {
      typename D::key_type k;
      if (!detail::key_from_text(m.key, k)) {
        d.type_error("键 " + detail::quoted(m.key), "以整数为键的对象");
        continue;
      }
      decode(m.value, out[k], d);
    }
  } else if constexpr (Record<D>) {
    detail::decode_record(v, out, d);
  } else {
    static_assert(sizeof(D) == 0, "type has no JSON form; give it json_fields() or json_decode()");
  }
}

// json.Unmarshal into an existing value: a syntax error changes nothing; a type error
// is returned after every other member was decoded.
template <class T>
Result<void> unmarshal(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  Decoder d;
  decode(*v, out, d);
  if (d.error()) return fail(*d.error());
  return {};
}

template <class T>
Result<T> unmarshal_as(std::string_view text) {
  T out{};
  auto r = unmarshal(text, out);
  if (!r) return fail(r.error());
  return out;
}

template <class T>
Result<void> from_value(const Value& v, T& out) {
  Decoder d;
  decode(v, out, d);
  if (d.error()) return fail(*d.error());
  return {};
}

// from_value that takes the value apart: its texts are moved into `out`, not copied (what
// is left of `v` is unspecified).
template <class T>
Result<void> from_value(Value&& v, T& out) {
  Decoder d;
  d.consume = true;
  decode(v, out, d);
  if (d.error()) return fail(*d.error());
  return {};
}

// A value's JSON form as a Value (records keep their declaration order): the Value that
// writing it (without HTML escaping) and parsing the text back would give, built directly.
// Null when it has no JSON form (NaN or an infinity, raw text that is not JSON).
template <class T>
Value to_value(const T& v);

Value parse_ordered_or_null(std::string_view text);

namespace detail {

// Pieces of to_value; `ok` turns false where writing the value would fail.
std::string valid_text(std::string_view s);        // each invalid UTF-8 byte as U+FFFD, as writing does
Value number_value(double d, int bits, bool& ok);  // refuses NaN and infinities
Value written_value(const Value& v, bool& ok);     // as written in document order and read back
Value raw_value(const Raw& r, bool& ok);           // the raw text parsed
Value written_text_value(Writer& w, bool& ok);     // what a custom encoder wrote, parsed
// Keeps the last member of each repeated key, at its place, as reading the written text would
// (Go's decoder keeps the last of repeated keys).
void drop_repeated_keys(Value::Object& members);

template <class T>
Value build_value(const T& v, bool& ok);

template <class T>
Value build_record(const T& v, bool& ok) {
  auto fl = json_fields(&v);
  Value::Object members;
  members.reserve(std::tuple_size_v<decltype(fl)>);
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.ptr);
              using M = std::decay_t<decltype(m)>;
              if ((f.flags & kOmitEmpty) && is_empty(m)) return;
              if ((f.flags & kOmitZero) && is_zero(m)) return;
              std::string key = valid_text(f.name);
              if constexpr (is_vector<M>::value || is_map<M>::value) {
                if ((f.flags & kNullWhenEmpty) && m.empty()) {
                  members.push_back(Member{std::move(key), Value()});
                  return;
                }
              }
              if constexpr (std::is_arithmetic_v<M>) {
                if (f.flags & kString) {
                  Writer inner;
                  encode(inner, m);
                  if (inner.error()) ok = false;
                  members.push_back(Member{std::move(key), Value(valid_text(inner.out()))});
                  return;
                }
              }
              members.push_back(Member{std::move(key), build_value(m, ok)});
            }(),
            ...);
      },
      fl);
  drop_repeated_keys(members);
  return Value(std::move(members));
}

// The same cases, in the same order, as encode().
template <class T>
Value build_value(const T& v, bool& ok) {
  using D = std::decay_t<T>;
  if constexpr (CustomEncode<D>) {
    Writer w(EncodeOptions{false, "", "", false});
    json_encode(w, v);
    return written_text_value(w, ok);
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(int64_t(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(uint64_t(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<D, float>) {
    return number_value(v, 32, ok);
  } else if constexpr (std::is_floating_point_v<D>) {
    return number_value(double(v), 64, ok);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Value(valid_text(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, Value>) {
    return written_value(v, ok);
  } else if constexpr (std::is_same_v<D, Raw>) {
    return v.text.empty() ? Value() : raw_value(v, ok);
  } else if constexpr (is_optional<D>::value || is_shared_ptr<D>::value) {
    return v ? build_value(*v, ok) : Value();
  } else if constexpr (is_vector<D>::value || is_std_array<D>::value) {
    Value::Array items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(build_value(item, ok));
    return Value(std::move(items));
  } else if constexpr (is_time_point<D>::value) {
    return Value(time_text(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v)));
  } else if constexpr (is_map<D>::value) {
    // Keys sorted by their text, as encode() writes them.
    std::vector<std::pair<std::string, const typename D::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, val] : v) items.emplace_back(key_text(k), &val);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Value::Object members;
    members.reserve(items.size());
    for (const auto& [k, val] : items) members.push_back(Member{valid_text(k), build_value(*val, ok)});
    drop_repeated_keys(members);
    return Value(std::move(members));
  } else if constexpr (Record<D>) {
    return build_record(v, ok);
  } else {
    static_assert(sizeof(D) == 0, "type has no JSON form; give it json_fields() or json_encode()");
  }
}

}  // namespace detail

template <class T>
Value to_value(const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Value>) {
    return v;
  } else {
    bool ok = true;
    Value out = detail::build_value(v, ok);
    if (!ok) return Value();
    return out;
  }
}

}  // namespace corvanta::json
