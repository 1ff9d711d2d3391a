// Decoding JSON text straight into records, without building a Value tree first: for long
// answers (a listing of thousands of records), where the tree costs more than the records.
// It reads only what it is sure of, exactly as parse() and then decode() would, and gives up
// on anything else: a type error, a member meeting a field another member of the same object
// already set, a field read from a string (",string"), text that parse() refuses. The caller
// then decodes the same text by the tree, so every error and every odd case keeps the tree's
// outcome.
//
// Records, strings, bools, numbers, lists and optionals of them are read; a type with its own
// json_decode, a Value, Raw, map, pointer, array or point in time is not (text_decodable<T>()
// is false, and decode_text refuses it when compiled).
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"

namespace corvanta::json {

// Lists whose null items are left out while reading: under these exact member keys of the
// top-level object, or the top-level value itself for "".
using NullFreeLists = std::span<const std::string_view>;

template <class T>
constexpr bool text_decodable();

// Decodes `text` into `out` as unmarshal() would, when it can do so without doubt; false
// when it gave up, and then `out` holds a partial value (decode a fresh one by the tree).
template <class T>
bool decode_text(std::string_view text, T& out, NullFreeLists null_free = {});

namespace detail {

// A position in JSON text, read piece by piece with parse()'s grammar and checks. Each read
// answers false on text parse() refuses (and on anything else it does not expect).
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // The next character after white space (which is passed over), or '\0' at the end.
  char peek() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // Takes `c` (not '\0') when it comes next.
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Nothing but white space is left.
  bool at_end() {
    peek();
    return i_ == s_.size();
  }
  // The literal (true, false, null) that comes next.
  bool word(std::string_view w) {
    peek();
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // The string that comes next, its decoded text appended to `out`.
  bool string(std::string& out);
  // The number that comes next; `literal` is its text.
  bool number(std::string_view& literal);
  // Passes over the value that comes next; `depth` counts the arrays and objects around it.
  bool skip(int depth);
  // Room for the key of the member being read.
  std::string& key() { return key_; }

 private:
  std::string_view s_;
  size_t i_ = 0;
  std::string key_;
};

template <class F>
struct field_member;
template <class C, class M>
struct field_member<Field<C, M>> {
  using type = M;
};

template <class Tuple>
struct fields_text_decodable;
template <class... F>
struct fields_text_decodable<std::tuple<F...>> {
  static constexpr bool value = (text_decodable<typename field_member<F>::type>() && ...);
};

// A record's fields, and their names looked up as decode_record looks them up: the first
// field named exactly so, else the first whose name matches without regard to case.
template <class Fields, size_t N>
struct RecordFields {
  Fields fields;
  std::array<std::string_view, N> names;
  bool unique = true;  // no two fields share a name: a guessed field may be tried first

  // The field for `key`, N for none; `guess` is tried first.
  size_t find(std::string_view key, size_t guess) const {
    if (unique && guess < N && names[guess] == key) return guess;
    for (size_t i = 0; i < N; ++i)
      if (names[i] == key) return i;
    for (size_t i = 0; i < N; ++i)
      if (fold_equal(key, names[i])) return i;
    return N;
  }
};

template <class T>
const auto& record_fields() {
  static const auto rf = [] {
    auto fl = json_fields(static_cast<const T*>(nullptr));
    constexpr size_t N = std::tuple_size_v<decltype(fl)>;
    RecordFields<decltype(fl), N> r{fl, {}, true};
    r.names = std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, fl);
    for (size_t i = 0; i < N; ++i)
      for (size_t j = i + 1; j < N; ++j)
        if (r.names[i] == r.names[j]) r.unique = false;
    return r;
  }();
  return rf;
}

// The fields the members of the last record of a list met, in their order: the records of
// one list almost always write their members in one order, so the next record's members
// are guessed from it.
struct MemberOrder {
  static constexpr size_t kMembers = 64;
  std::array<size_t, kMembers> field;
  MemberOrder() { field.fill(SIZE_MAX); }
};

template <class T>
bool read_text(TextReader& r, T& out, int depth, NullFreeLists top = {}, bool drop_nulls = false);

inline bool listed(NullFreeLists lists, std::string_view key) {
  return std::find(lists.begin(), lists.end(), key) != lists.end();
}

// The member read into the record's field at index I.
template <size_t I, class T, class Fields>
bool read_field(TextReader& r, T& out, const Fields& fields, int depth, bool drop_nulls) {
  const auto& f = std::get<I>(fields);
  auto& target = out.*(f.ptr);
  if constexpr (std::is_arithmetic_v<std::decay_t<decltype(target)>>) {
    if (f.flags & kString) return false;
  }
  return read_text(r, target, depth, {}, drop_nulls);
}

template <class T>
bool read_record(TextReader& r, T& out, int depth, NullFreeLists top, MemberOrder* order = nullptr) {
  if (depth >= kMaxDepth || !r.take('{')) return false;
  const auto& rf = record_fields<T>();
  constexpr size_t N = std::tuple_size_v<std::decay_t<decltype(rf.fields)>>;
  std::bitset<N> seen;
  if (r.take('}')) return true;
  size_t guess = 0;  // without an order: members tend to come in field order
  for (size_t k = 0;; ++k) {
    std::string& key = r.key();
    key.clear();
    if (r.peek() != '"' || !r.string(key) || !r.take(':')) return false;
    if (order) guess = k < MemberOrder::kMembers ? order->field[k] : SIZE_MAX;
    const size_t idx = rf.find(key, guess);
    if (order && k < MemberOrder::kMembers) order->field[k] = idx;
    if (idx == N) {
      if (!r.skip(depth + 1)) return false;
    } else {
      // A second member for one field: the tree keeps only the last of repeated keys, and
      // merges what differently spelled keys bring; left to the tree.
      if (seen[idx]) return false;
      seen[idx] = true;
      guess = idx + 1;
      const bool drop = !top.empty() && listed(top, key);
      bool ok = false;
      [&]<size_t... I>(std::index_sequence<I...>) {
        (void)((idx == I && (ok = read_field<I>(r, out, rf.fields, depth + 1, drop), true)) || ...);
      }
      (std::make_index_sequence<N>{});
      if (!ok) return false;
    }
    if (r.take(',')) continue;
    return r.take('}');
  }
}

// A text_decodable type that read_text reads as a record.
template <class V>
constexpr bool read_as_record =
    !is_optional<V>::value && !std::is_arithmetic_v<V> && !std::is_same_v<V, std::string> && !is_vector<V>::value;

template <class T>
bool read_list(TextReader& r, T& out, int depth, bool drop_nulls) {
  using V = typename T::value_type;
  if (depth >= kMaxDepth || !r.take('[')) return false;
  out.clear();
  if (r.take(']')) return true;
  [[maybe_unused]] std::conditional_t<read_as_record<V>, MemberOrder, bool> order{};
  for (;;) {
    if (r.peek() == 'n') {
      // A null item is left out, or is a zero item (null leaves a value as it is).
      if (!r.word("null")) return false;
      if (!drop_nulls) out.emplace_back();
    } else if constexpr (read_as_record<V>) {
      out.emplace_back();
      if (!read_record(r, out.back(), depth + 1, {}, &order)) return false;
    } else {
      out.emplace_back();
      if (!read_text(r, out.back(), depth + 1)) return false;
    }
    if (r.take(',')) continue;
    return r.take(']');
  }
}

// The cases of decode(), in its order, for the types text_decodable<T>() admits.
template <class T>
bool read_text(TextReader& r, T& out, int depth, NullFreeLists top, bool drop_nulls) {
  using D = std::decay_t<T>;
  static_assert(text_decodable<D>(), "type is not decoded from text; decode it by the tree");
  const char c = r.peek();
  if constexpr (is_optional<D>::value) {
    if (c == 'n') {
      if (!r.word("null")) return false;
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return read_text(r, *out, depth, top, drop_nulls);
  } else {
    if (c == 'n') {
      // null leaves a value as it is and empties a list.
      if (!r.word("null")) return false;
      if constexpr (is_vector<D>::value) out.clear();
      return true;
    }
    if constexpr (std::is_same_v<D, bool>) {
      if (c == 't' && r.word("true")) {
        out = true;
        return true;
      }
      if (c == 'f' && r.word("false")) {
        out = false;
        return true;
      }
      return false;
    } else if constexpr (std::is_integral_v<D> || std::is_floating_point_v<D>) {
      std::string_view lit;
      if (!(c == '-' || (c >= '0' && c <= '9')) || !r.number(lit)) return false;
      if constexpr (std::is_floating_point_v<D>) {
        double x;
        if (!parse_double(lit, x)) return false;
        out = static_cast<D>(x);
      } else if (!int_from_text(lit, out)) {
        return false;
      }
      return true;
    } else if constexpr (std::is_same_v<D, std::string>) {
      if (c != '"') return false;
      out.clear();
      return r.string(out);
    } else if constexpr (is_vector<D>::value) {
      return read_list(r, out, depth, drop_nulls);
    } else {
      return read_record(r, out, depth, top);
    }
  }
}

}  // namespace detail

template <class T>
constexpr bool text_decodable() {
  using D = std::decay_t<T>;
  if constexpr (CustomDecode<D> || std::is_same_v<D, Value> || std::is_same_v<D, Raw> || std::is_enum_v<D>) {
    return false;
  } else if constexpr (detail::is_optional<D>::value) {
    return text_decodable<typename D::value_type>();
  } else if constexpr (detail::is_shared_ptr<D>::value) {
    return false;
  } else if constexpr (std::is_arithmetic_v<D> || std::is_same_v<D, std::string>) {
    return true;
  } else if constexpr (detail::is_vector<D>::value) {
    return text_decodable<typename D::value_type>();
  } else if constexpr (detail::is_std_array<D>::value || detail::is_time_point<D>::value || detail::is_map<D>::value) {
    return false;
  } else if constexpr (Record<D>) {
    return detail::fields_text_decodable<decltype(json_fields(static_cast<const D*>(nullptr)))>::value;
  } else {
    return false;
  }
}

template <class T>
bool decode_text(std::string_view text, T& out, NullFreeLists null_free) {
  detail::TextReader r(text);
  return detail::read_text(r, out, 0, null_free, detail::listed(null_free, "")) && r.at_end();
}

}  // namespace corvanta::json
