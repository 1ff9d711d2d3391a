#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "base/gofmt.h"
#include "base/json_text.h"
#include "base/timefmt.h"
#include "base/utf8.h"

namespace corvanta::json {

namespace {
const std::string kEmptyString;
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;
const char kHex[] = "0123456789abcdef";

// Go's float encoding: 'f' form unless the magnitude is tiny or huge, then 'e' without
// a leading zero in the exponent.
std::string go_float_text(double d, int bits) {
  double a = std::fabs(d);
  char fmt = 'f';
  if (a != 0) {
    if (bits == 64 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
    if (bits == 32 && (float(a) < 1e-6f || float(a) >= 1e21f)) fmt = 'e';
  }
  std::string s = format_float(d, fmt, -1, bits);
  if (fmt == 'e') {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}
}  // namespace

const Error& ErrSyntax() {
  static const Error e = Error::sentinel("json: syntax error");
  return e;
}

// ---------------------------------------------------------------------------------------
// Value

Value::Value(double d) : v_(Number{std::isfinite(d) ? go_float_text(d, 64) : "0"}) {}
Value::Value(float f) : v_(Number{std::isfinite(f) ? go_float_text(f, 32) : "0"}) {}
Value::Value(Object o) : v_(std::move(o)) {}

Value Value::object(std::initializer_list<std::pair<std::string, Value>> members) {
  Value v{Object{}};
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }

Value Value::number_literal(std::string text) {
  Value v;
  v.v_ = Number{std::move(text)};
  return v;
}

bool Value::as_bool() const { return is_bool() && std::get<bool>(v_); }

double Value::as_double() const {
  if (!is_number()) return 0;
  double d = 0;
  detail::parse_double(std::get<Number>(v_).text, d);
  return d;
}

std::optional<int64_t> Value::as_int() const {
  if (!is_number()) return std::nullopt;
  int64_t i;
  if (!detail::parse_int(std::get<Number>(v_).text, i)) return std::nullopt;
  return i;
}

const std::string& Value::as_string() const { return is_string() ? std::get<std::string>(v_) : kEmptyString; }
const std::string& Value::number_text() const { return is_number() ? std::get<Number>(v_).text : kEmptyString; }
const Value::Array& Value::as_array() const { return is_array() ? std::get<Array>(v_) : kEmptyArray; }
Value::Array& Value::as_array() {
  if (!is_array()) v_ = Array{};
  return std::get<Array>(v_);
}
const Value::Object& Value::as_object() const { return is_object() ? std::get<Object>(v_) : kEmptyObject; }
Value::Object& Value::as_object() {
  if (!is_object()) v_ = Object{};
  return std::get<Object>(v_);
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = std::get<Object>(v_);
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->find(key)); }

Value& Value::set(std::string key, Value v) {
  auto& o = as_object();
  // The last member of a repeated key is the one every reader sees.
  for (auto it = o.rbegin(); it != o.rend(); ++it)
    if (it->key == key) {
      it->value = std::move(v);
      return it->value;
    }
  o.push_back(Member{std::move(key), std::move(v)});
  return o.back().value;
}

Value& Value::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return set(std::string(key), Value());
}

bool Value::erase(std::string_view key) {
  if (!is_object()) return false;
  auto& o = std::get<Object>(v_);
  auto n = std::erase_if(o, [&](const Member& m) { return m.key == key; });
  return n > 0;
}

std::string Value::get_string(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->as_string() : std::string();
}

size_t Value::size() const {
  if (is_array()) return std::get<Array>(v_).size();
  if (is_object()) return std::get<Object>(v_).size();
  return 0;
}

bool Value::operator==(const Value& o) const {
  if (type() != o.type()) return false;
  if (is_number()) {
    // Numbers compare by value so 1.0 and 1 are equal.
    return number_text() == o.number_text() || as_double() == o.as_double();
  }
  if (is_object()) {
    // A key repeated in an object built by code counts once, with its last value, as
    // find() and writing see it.
    auto live = [](const Value& v, const Member& m) { return v.find(m.key) == &m.value; };
    size_t count = 0;
    for (const auto& m : as_object()) {
      if (!live(*this, m)) continue;
      ++count;
      const Value* other = o.find(m.key);
      if (!other || !(*other == m.value)) return false;
    }
    for (const auto& m : o.as_object())
      if (live(o, m) && count-- == 0) return false;
    return count == 0;
  }
  return v_ == o.v_;
}

std::string Value::dump() const {
  Writer w;
  w.value(*this);
  return w.take();
}

// ---------------------------------------------------------------------------------------
// Writer

namespace {
// ASCII bytes written as they are: printable, not a quote or backslash, and with HTML
// escaping not "<", ">" or "&".
struct PlainBytes {
  bool plain[2][128] = {};
  constexpr PlainBytes() {
    for (int html = 0; html < 2; ++html)
      for (int b = 0x20; b < 0x80; ++b)
        plain[html][b] = b != '"' && b != '\\' && !(html && (b == '<' || b == '>' || b == '&'));
  }
};
constexpr PlainBytes kPlain;

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

void append_string(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  const bool* plain = kPlain.plain[escape_html ? 1 : 0];
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (plain[b]) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    // Valid two- and three-byte sequences other than U+2028 and U+2029 pass as they are
    // (the leads E0 and ED have narrower second bytes: left to the full decoder).
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && continuation(p[i + 1])) {
      i += 2;
      continue;
    }
    if (b >= 0xE1 && b <= 0xEF && b != 0xED && i + 2 < n && continuation(p[i + 1]) && continuation(p[i + 2]) &&
        !(b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))) {
      i += 3;
      continue;
    }
    auto d = utf8::decode(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out += '"';
}

void Writer::newline(int depth) {
  out_ += '\n';
  out_ += opts_.prefix;
  for (int i = 0; i < depth; ++i) out_ += opts_.indent;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  if (!opts_.indent.empty() || !opts_.prefix.empty()) newline(int(stack_.size()));
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::number(double d, int bits) {
  before_value();
  if (!std::isfinite(d)) {
    set_error(Error("json: unsupported value: " + format_float(d, 'g', -1, bits)));
    out_ += "null";
    return;
  }
  out_ += go_float_text(d, bits);
}

void Writer::number_literal(std::string_view text) {
  before_value();
  out_ += text;
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s, opts_.escape_html);
}

void Writer::raw(std::string_view json_text) {
  auto c = compact(json_text, opts_.escape_html);
  if (!c) {
    set_error(Error("json: error calling MarshalJSON for type json.RawMessage: " + c.error().message()));
    null();
    return;
  }
  if (opts_.indent.empty() && opts_.prefix.empty()) {
    before_value();
    out_ += *c;
    return;
  }
  // Indented output re-indents nested raw text at the current depth.
  before_value();
  std::string prefix = opts_.prefix;
  for (size_t i = 0; i < stack_.size(); ++i) prefix += opts_.indent;
  auto ind = indent(*c, prefix, opts_.indent);
  out_ += ind ? *ind : *c;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      null();
      break;
    case Value::Type::Bool:
      boolean(v.as_bool());
      break;
    case Value::Type::Number:
      number_literal(v.number_text());
      break;
    case Value::Type::String:
      string(v.as_string());
      break;
    case Value::Type::Array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      end_array();
      break;
    case Value::Type::Object: {
      // Go writes map keys sorted; duplicate keys keep their last value.
      std::vector<const Member*> ms;
      for (const auto& m : v.as_object()) ms.push_back(&m);
      if (opts_.sort_value_keys)
        std::stable_sort(ms.begin(), ms.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
      // Otherwise document order; a repeated key keeps its last value at its last place.
      begin_object();
      for (size_t i = 0; i < ms.size(); ++i) {
        if (opts_.sort_value_keys ? (i + 1 < ms.size() && ms[i + 1]->key == ms[i]->key)
                                  : (v.find(ms[i]->key) != &ms[i]->value))
          continue;
        key(ms[i]->key);
        value(ms[i]->value);
      }
      end_object();
      break;
    }
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, 0});
}

void Writer::key(std::string_view k) {
  auto& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  if (!opts_.indent.empty() || !opts_.prefix.empty()) newline(int(stack_.size()));
  append_string(out_, k, opts_.escape_html);
  out_ += ':';
  if (!opts_.indent.empty() || !opts_.prefix.empty()) out_ += ' ';
  after_key_ = true;
}

void Writer::end_object() {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && (!opts_.indent.empty() || !opts_.prefix.empty())) newline(int(stack_.size()));
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, 0});
}

void Writer::end_array() {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && (!opts_.indent.empty() || !opts_.prefix.empty())) newline(int(stack_.size()));
  out_ += ']';
}

// ---------------------------------------------------------------------------------------
// Parser

namespace {

std::string char_desc(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20) return sprintf("'\\x%02x'", unsigned(u));
  return std::string("'") + c + "'";
}

}  // namespace

namespace detail {
// Go's decoder keeps the last of repeated keys, so a parsed object holds each key once, at
// the place of its last occurrence (where writing in document order puts it too).
void drop_repeated_keys(Value::Object& members) {
  const size_t n = members.size();
  if (n < 2) return;
  // Almost no object repeats a key: find that out first without allocating. Keys are compared
  // only where a cheap fingerprint (length and three of the bytes) agrees.
  bool repeats = false;
  if (n <= 64) {
    uint64_t prints[64];
    for (size_t i = 0; i < n; ++i) {
      const std::string& k = members[i].key;
      prints[i] = k.empty() ? 0
                            : (uint64_t(k.size()) | uint64_t(uint8_t(k.front())) << 40 |
                               uint64_t(uint8_t(k[k.size() / 2])) << 48 | uint64_t(uint8_t(k.back())) << 56);
    }
    for (size_t i = 0; i + 1 < n && !repeats; ++i)
      for (size_t j = i + 1; j < n; ++j)
        if (prints[i] == prints[j] && members[i].key == members[j].key) {
          repeats = true;
          break;
        }
  } else {
    std::vector<std::string_view> keys;
    keys.reserve(n);
    for (const auto& m : members) keys.push_back(m.key);
    std::sort(keys.begin(), keys.end());
    repeats = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }
  if (!repeats) return;
  std::vector<char> shadowed(members.size(), 0);
  bool any = false;
  if (members.size() <= 16) {
    for (size_t i = 0; i + 1 < members.size(); ++i)
      for (size_t j = i + 1; j < members.size(); ++j)
        if (members[i].key == members[j].key) {
          shadowed[i] = any = true;
          break;
        }
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    for (size_t i = members.size(); i-- > 0;)
      if (!seen.insert(members[i].key).second) shadowed[i] = any = true;
  }
  if (!any) return;
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i)
    if (!shadowed[i]) {
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  members.resize(kept);
}
}  // namespace detail

namespace detail {
// The parser's way into a Value's storage, to overwrite it in place.
struct ValueStorage {
  static std::string* text(Value& v) { return std::get_if<std::string>(&v.v_); }
  static std::string* number(Value& v) {
    auto* n = std::get_if<Value::Number>(&v.v_);
    return n ? &n->text : nullptr;
  }
};
}  // namespace detail

namespace {

// With kBuild the parser builds the document's Value; without, it only checks the text
// (the same grammar, errors and depth limit) and builds nothing: no strings, no members.
// With `reuse` it builds into the value it is given, overwriting what is there.
template <bool kBuild>
class Parser {
 public:
  explicit Parser(std::string_view s, bool reuse = false) : s_(s), reuse_(reuse) {}

  Result<Value> document() {
    Value v;
    if (auto r = document_into(v); !r) return fail(r.error());
    return v;
  }

  Result<void> document_into(Value& v) {
    skip_ws();
    if (!value(v, 0)) return fail(*err_);
    skip_ws();
    if (i_ < s_.size()) {
      error("invalid character " + char_desc(s_[i_]) + " after top-level value");
      return fail(*err_);
    }
    return {};
  }

  // For TextReader: one value, string or number read at `pos`, which moves past it.
  bool value_at(size_t& pos, int depth) {
    i_ = pos;
    Value unused;
    bool ok = value(unused, depth);
    pos = i_;
    return ok;
  }
  bool string_at(size_t& pos, std::string& out) {
    i_ = pos;
    bool ok = string(out);
    pos = i_;
    return ok;
  }
  bool number_at(size_t& pos) {
    i_ = pos;
    Value unused;
    bool ok = number(unused);
    pos = i_;
    return ok;
  }

 private:
  void error(std::string msg) {
    if (!err_) err_ = Error::wrap(std::move(msg), {ErrSyntax()});
  }
  bool eof_error() {
    error("unexpected end of JSON input");
    return false;
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // `depth`: the arrays and objects around this value.
  bool value(Value& out, int depth) {
    if (i_ >= s_.size()) return eof_error();
    char c = s_[i_];
    if ((c == '{' || c == '[') && depth >= kMaxDepth) {
      error("exceeded max depth");
      return false;
    }
    switch (c) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        if constexpr (kBuild) {
          if (std::string* own = reuse_ ? detail::ValueStorage::text(out) : nullptr) {
            own->clear();
            return string(*own);
          }
        }
        std::string str;
        if (!string(str)) return false;
        out = Value(std::move(str));
        return true;
      }
      case 't':
        return literal("true", Value(true), out);
      case 'f':
        return literal("false", Value(false), out);
      case 'n':
        return literal("null", Value(), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        error("invalid character " + char_desc(c) + " looking for beginning of value");
        return false;
    }
  }

  bool literal(std::string_view word, Value v, Value& out) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return eof_error();
      if (s_[i_ + k] != word[k]) {
        error("invalid character " + char_desc(s_[i_ + k]) + " in literal " + std::string(word) + " (expecting " +
              char_desc(word[k]) + ")");
        return false;
      }
    }
    i_ += word.size();
    out = std::move(v);
    return true;
  }

  bool number(Value& out) {
    size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return eof_error();
    }
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    } else {
      error("invalid character " + char_desc(s_[i_]) + " in numeric literal");
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return eof_error();
      if (!std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        error("invalid character " + char_desc(s_[i_]) + " after decimal point in numeric literal");
        return false;
      }
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return eof_error();
      if (!std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        error("invalid character " + char_desc(s_[i_]) + " in exponent of numeric literal");
        return false;
      }
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if constexpr (kBuild) {
      if (std::string* own = reuse_ ? detail::ValueStorage::number(out) : nullptr)
        own->assign(s_.substr(start, i_ - start));
      else
        out = Value::number_literal(std::string(s_.substr(start, i_ - start)));
    }
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return eof_error();
      int h = hexval(s_[i_]);
      if (h < 0) {
        error("invalid character " + char_desc(s_[i_]) + " in \\u hexadecimal character escape");
        return false;
      }
      v = v * 16 + uint32_t(h);
      ++i_;
    }
    return true;
  }

  bool string(std::string& out) {
    // The decoded text goes to `out` only when building.
    auto put = [&](std::string_view piece) {
      if constexpr (kBuild) out.append(piece);
    };
    auto put_rune = [&](char32_t r) {
      if constexpr (kBuild) utf8::append(out, r);
    };
    ++i_;  // opening quote
    size_t start = i_;
    for (;;) {
      if (i_ >= s_.size()) return eof_error();
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        put(s_.substr(start, i_ - start));
        ++i_;
        return true;
      }
      if (c < 0x20) {
        error("invalid character " + char_desc(char(c)) + " in string literal");
        return false;
      }
      if (c == '\\') {
        put(s_.substr(start, i_ - start));
        ++i_;
        if (i_ >= s_.size()) return eof_error();
        char e = s_[i_++];
        switch (e) {
          case '"':
            put("\"");
            break;
          case '\\':
            put("\\");
            break;
          case '/':
            put("/");
            break;
          case 'b':
            put("\b");
            break;
          case 'f':
            put("\f");
            break;
          case 'n':
            put("\n");
            break;
          case 'r':
            put("\r");
            break;
          case 't':
            put("\t");
            break;
          case 'u': {
            uint32_t r;
            if (!hex4(r)) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A surrogate pair, or U+FFFD for a lone half (as Go does).
              if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                size_t save = i_;
                i_ += 2;
                uint32_t lo;
                if (!hex4(lo)) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  put_rune(char32_t(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00)));
                  break;
                }
                i_ = save;
              }
              put_rune(utf8::kRuneError);
            } else if (r >= 0xDC00 && r < 0xE000) {
              put_rune(utf8::kRuneError);
            } else {
              put_rune(char32_t(r));
            }
            break;
          }
          default:
            error("invalid character " + char_desc(e) + " in string escape code");
            return false;
        }
        start = i_;
        continue;
      }
      // Bytes of a multi-byte sequence are never quotes, backslashes or control characters,
      // and invalid UTF-8 is no error (it reads as U+FFFD): a check passes over them.
      if (c >= 0x80 && kBuild) {
        auto d = utf8::decode(s_.substr(i_));
        if (d.rune == utf8::kRuneError && d.size == 1) {
          // Invalid UTF-8 becomes U+FFFD, as Go's decoder does.
          put(s_.substr(start, i_ - start));
          put_rune(utf8::kRuneError);
          ++i_;
          start = i_;
          continue;
        }
        i_ += d.size;
        continue;
      }
      ++i_;
    }
  }

  // Items and members are gathered on the parser's stacks (shared by every level) and moved
  // into a list of their exact size when the array or object ends: one allocation for each,
  // none wasted on growing it.
  bool array(Value& out, int depth) {
    if constexpr (kBuild)
      if (reuse_) return array_in_place(out, depth);
    ++i_;
    const size_t mark = items_.size();
    skip_ws();
    if (i_ >= s_.size()) return eof_error();
    if (s_[i_] == ']') {
      ++i_;
      if constexpr (kBuild) out = Value(Value::Array{});
      return true;
    }
    for (;;) {
      skip_ws();
      Value item;
      if (!value(item, depth + 1)) return false;
      if constexpr (kBuild) items_.push_back(std::move(item));
      skip_ws();
      if (i_ >= s_.size()) return eof_error();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        if constexpr (kBuild) out = Value(take(items_, mark));
        return true;
      }
      error("invalid character " + char_desc(s_[i_]) + " after array element");
      return false;
    }
  }

  bool object(Value& out, int depth) {
    if constexpr (kBuild)
      if (reuse_) return object_in_place(out, depth);
    ++i_;
    const size_t mark = members_.size();
    skip_ws();
    if (i_ >= s_.size()) return eof_error();
    if (s_[i_] == '}') {
      ++i_;
      if constexpr (kBuild) out = Value(Value::Object{});
      return true;
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return eof_error();
      if (s_[i_] != '"') {
        error("invalid character " + char_desc(s_[i_]) + " looking for beginning of object key string");
        return false;
      }
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (i_ >= s_.size()) return eof_error();
      if (s_[i_] != ':') {
        error("invalid character " + char_desc(s_[i_]) + " after object key");
        return false;
      }
      ++i_;
      skip_ws();
      Value v;
      if (!value(v, depth + 1)) return false;
      if constexpr (kBuild) members_.push_back(Member{std::move(key), std::move(v)});
      skip_ws();
      if (i_ >= s_.size()) return eof_error();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        if constexpr (kBuild) {
          Value::Object members = take(members_, mark);
          detail::drop_repeated_keys(members);
          out = Value(std::move(members));
        }
        return true;
      }
      error("invalid character " + char_desc(s_[i_]) + " after object key:value pair");
      return false;
    }
  }

  // An array written over `out`'s items: the first ones are overwritten, then more are added
  // and the rest removed.
  bool array_in_place(Value& out, int depth) {
    ++i_;
    Value::Array& items = out.as_array();
    size_t n = 0;
    skip_ws();
    if (i_ >= s_.size()) return eof_error();
    if (s_[i_] == ']') {
      ++i_;
      items.clear();
      return true;
    }
    for (;;) {
      skip_ws();
      if (n == items.size()) items.emplace_back();
      if (!value(items[n], depth + 1)) return false;
      ++n;
      skip_ws();
      if (i_ >= s_.size()) return eof_error();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(n), items.end());
        return true;
      }
      error("invalid character " + char_desc(s_[i_]) + " after array element");
      return false;
    }
  }

  // An object written over `out`'s members in the same way.
  bool object_in_place(Value& out, int depth) {
    ++i_;
    Value::Object& members = out.as_object();
    size_t n = 0;
    skip_ws();
    if (i_ >= s_.size()) return eof_error();
    if (s_[i_] == '}') {
      ++i_;
      members.clear();
      return true;
    }
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return eof_error();
      if (s_[i_] != '"') {
        error("invalid character " + char_desc(s_[i_]) + " looking for beginning of object key string");
        return false;
      }
      if (n == members.size()) members.emplace_back();
      Member& m = members[n];
      m.key.clear();
      if (!string(m.key)) return false;
      skip_ws();
      if (i_ >= s_.size()) return eof_error();
      if (s_[i_] != ':') {
        error("invalid character " + char_desc(s_[i_]) + " after object key");
        return false;
      }
      ++i_;
      skip_ws();
      if (!value(m.value, depth + 1)) return false;
      ++n;
      skip_ws();
      if (i_ >= s_.size()) return eof_error();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(n), members.end());
        detail::drop_repeated_keys(members);
        return true;
      }
      error("invalid character " + char_desc(s_[i_]) + " after object key:value pair");
      return false;
    }
  }

  // The entries of `stack` from `mark` on, moved into a list of their own.
  template <class T>
  static std::vector<T> take(std::vector<T>& stack, size_t mark) {
    std::vector<T> out(std::make_move_iterator(stack.begin() + mark), std::make_move_iterator(stack.end()));
    stack.resize(mark);
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool reuse_ = false;
  std::optional<Error> err_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// The text's syntax error, if any, without building its value.
Result<void> check(std::string_view text) {
  auto r = Parser<false>(text).document();
  if (!r) return fail(r.error());
  return {};
}

// A number's literal as the parser reads it: the whole text, nothing around it.
bool is_number_literal(std::string_view text) {
  return !text.empty() && (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) && text.back() >= '0' &&
         text.back() <= '9' && check(text).has_value();
}

}  // namespace

Result<Value> parse(std::string_view text) { return Parser<true>(text).document(); }

Result<void> parse_into(std::string_view text, Value& doc) { return Parser<true>(text, true).document_into(doc); }

bool valid(std::string_view text) { return check(text).has_value(); }

namespace detail {

bool TextReader::string(std::string& out) {
  if (peek() != '"') return false;
  // Most strings hold no escape, control character or invalid UTF-8: the parser would
  // append their text as it is. The others go through the parser itself.
  bool high = false;
  for (size_t j = i_ + 1; j < s_.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(s_[j]);
    if (c == '"') {
      const std::string_view text = s_.substr(i_ + 1, j - i_ - 1);
      if (high && !utf8::valid(text)) break;
      out.append(text);
      i_ = j + 1;
      return true;
    }
    if (c == '\\' || c < 0x20) break;
    high |= c >= 0x80;
  }
  return Parser<true>(s_).string_at(i_, out);
}

bool TextReader::number(std::string_view& literal) {
  const char c = peek();
  if (c != '-' && (c < '0' || c > '9')) return false;
  const size_t start = i_;
  // An integer (-?(0|[1-9][0-9]*)) followed by neither a fraction nor an exponent is the
  // whole literal; any other number goes through the parser itself.
  size_t j = i_ + (c == '-');
  if (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
    if (s_[j] == '0')
      ++j;
    else
      while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    if (j == s_.size() || (s_[j] != '.' && s_[j] != 'e' && s_[j] != 'E')) {
      literal = s_.substr(start, j - start);
      i_ = j;
      return true;
    }
  }
  if (!Parser<false>(s_).number_at(i_)) return false;
  literal = s_.substr(start, i_ - start);
  return true;
}

bool TextReader::skip(int depth) {
  peek();
  return Parser<false>(s_).value_at(i_, depth);
}

std::string valid_text(std::string_view s) {
  if (utf8::valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s.substr(i));
    if (d.rune == utf8::kRuneError && d.size == 1)
      utf8::append(out, utf8::kRuneError);
    else
      out.append(s.substr(i, size_t(d.size)));
    i += size_t(d.size);
  }
  return out;
}

Value number_value(double d, int bits, bool& ok) {
  if (!std::isfinite(d)) {
    ok = false;
    return Value();
  }
  return bits == 32 ? Value(static_cast<float>(d)) : Value(d);
}

Value written_value(const Value& v, bool& ok) {
  switch (v.type()) {
    case Value::Type::Null:
    case Value::Type::Bool:
      return v;
    // A literal is written as it stands; one that is not a number would not read back as one.
    case Value::Type::Number:
      if (!is_number_literal(v.number_text())) ok = false;
      return v;
    case Value::Type::String:
      return Value(valid_text(v.as_string()));
    case Value::Type::Array: {
      Value::Array items;
      items.reserve(v.size());
      for (const auto& item : v.as_array()) items.push_back(written_value(item, ok));
      return Value(std::move(items));
    }
    case Value::Type::Object: {
      // Document order; a repeated key keeps its last value at its last place.
      Value::Object members;
      for (const auto& m : v.as_object()) {
        if (v.find(m.key) != &m.value) continue;
        members.push_back(Member{valid_text(m.key), written_value(m.value, ok)});
      }
      // Keys that differ only in invalid UTF-8 are written alike.
      drop_repeated_keys(members);
      return Value(std::move(members));
    }
  }
  return Value();
}

Value raw_value(const Raw& r, bool& ok) {
  auto v = parse(r.text);
  if (!v) {
    ok = false;
    return Value();
  }
  return std::move(*v);
}

Value written_text_value(Writer& w, bool& ok) {
  if (w.error()) {
    ok = false;
    return Value();
  }
  auto v = parse(w.out());
  if (!v) {
    ok = false;
    return Value();
  }
  return std::move(*v);
}

}  // namespace detail

Value parse_ordered_or_null(std::string_view text) {
  auto v = parse(text);
  return v ? std::move(*v) : Value();
}

Result<std::string> compact(std::string_view text, bool escape_html) {
  if (auto ok = check(text); !ok) return fail(ok.error());
  std::string out;
  out.reserve(text.size());
  bool in_str = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      if (c == '\\') {
        out += c;
        out += text[++i];
        continue;
      }
      if (c == '"') in_str = false;
      if (escape_html && (c == '<' || c == '>' || c == '&')) {
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[c & 0xF];
        continue;
      }
      if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
          (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_str = true;
    out += c;
  }
  return out;
}

Result<std::string> indent(std::string_view text, std::string_view prefix, std::string_view ind) {
  auto c = compact(text, false);
  if (!c) return fail(c.error());
  std::string out;
  int depth = 0;
  bool in_str = false;
  bool need_indent = false;
  const std::string& s = *c;
  auto nl = [&](int d) {
    out += '\n';
    out += prefix;
    for (int k = 0; k < d; ++k) out += ind;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (in_str) {
      out += ch;
      if (ch == '\\')
        out += s[++i];
      else if (ch == '"')
        in_str = false;
      continue;
    }
    if (need_indent && ch != ']' && ch != '}') {
      need_indent = false;
      nl(depth);
    }
    switch (ch) {
      case '"':
        in_str = true;
        out += ch;
        break;
      case '{':
      case '[':
        out += ch;
        ++depth;
        need_indent = true;
        break;
      case ',':
        out += ch;
        nl(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        --depth;
        if (need_indent)
          need_indent = false;  // empty container stays compact
        else
          nl(depth);
        out += ch;
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Decoding helpers

void Decoder::type_error(std::string_view found, std::string_view want) {
  if (err_) return;
  std::string field;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) field += '.';
    field += path[i];
  }
  err_ = kind_error(field, want, found);
}

Error kind_error(std::string_view field, std::string_view want, std::string_view found) {
  std::string text;
  if (!field.empty()) text = "字段 " + std::string(field) + " ";
  text += "应为" + std::string(want) + "，实际是" + std::string(found);
  return Error(std::move(text));
}

std::string kind_words(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "空值";
    case Value::Type::Bool:
      return "布尔值";
    case Value::Type::Number:
      return "数字 " + detail::cut_words(v.number_text());
    case Value::Type::String:
      return "字符串";
    case Value::Type::Array:
      return "数组";
    case Value::Type::Object:
      return "对象";
  }
  return "未知值";
}

namespace detail {

std::string_view json_type_word(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return "bool";
    case Value::Type::Number:
      return "number";
    case Value::Type::String:
      return "string";
    case Value::Type::Array:
      return "array";
    case Value::Type::Object:
      return "object";
  }
  return "value";
}

std::string number_words(const Value& v) {
  const bool integral = v.number_text().find_first_of(".eE") == std::string::npos;
  return (integral ? "超出范围的" : "") + kind_words(v);
}

std::string cut_words(std::string_view text) {
  std::string_view head = utf8::cut(text, 40);
  return std::string(head) + (head.size() < text.size() ? "…" : "");
}

std::string quoted(std::string_view text) {
  std::string_view head = utf8::cut(text, 40);
  return quote(head) + (head.size() < text.size() ? "…" : "");
}

std::string text_words(std::string_view text) { return "字符串 " + quoted(text); }

bool parse_int(std::string_view text, int64_t& out) {
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parse_uint(std::string_view text, uint64_t& out) {
  if (text.empty() || text[0] == '-' || text.find_first_of(".eE") != std::string_view::npos) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parse_double(std::string_view text, double& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool fold_equal(std::string_view a, std::string_view b) { return utf8::equal_fold(a, b); }

std::string time_text(std::chrono::system_clock::time_point t) { return timefmt::rfc3339_nano(t, true); }

bool parse_time(const std::string& text, std::chrono::system_clock::time_point& out) {
  auto t = timefmt::parse_rfc3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace detail
}  // namespace corvanta::json
