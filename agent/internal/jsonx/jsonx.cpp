/*
 * Splits JSON text into views of its parts without building a tree, and checks its syntax. A
 * caller runs Valid over the whole document once; ArrayElements, ObjectMembers and Discriminator
 * then lean on that, since the Skip helpers find where a value ends but do not check what is
 * inside it. The views point into the caller's text, which has to outlive them. Failures come back
 * as errors that name the wanted and found kinds, or as one fixed message when the splitting
 * cannot go on.
 */
#include "agent/internal/jsonx/jsonx.h"

#include <cctype>

#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"

namespace agent::internal::jsonx {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string starting at s[i] == '"' (one past the closing quote), or npos.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so \" does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value starting at s[i], or npos.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        // Brackets inside strings must not count: in [1, "]"] the quoted one is jumped over whole.
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        // Steps back to the closing quote, because the loop's own ++i moves past it.
        --i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

Error WrongKind(std::string_view want, const std::string& found) {
  return Error("json: expected " + std::string(want) + ", found " + found);
}

std::string_view Trim(std::string_view s) {
  size_t b = SkipSpace(s, 0);
  size_t e = s.size();
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Error Malformed() { return Error("unexpected end of JSON input"); }

std::string DecodeKey(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) return std::string(quoted.substr(1, quoted.size() - 2));
  auto v = corvanta::json::parse(quoted);
  return v ? v->as_string() : std::string();
}

// A recursive-descent check of RFC 8259 syntax.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}
  bool Document() {
    if (!Value(0)) return false;
    i_ = SkipSpace(s_, i_);
    // Text left after the value fails the document, which is how [1] [2] and the 1 of 01 are
    // refused.
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 10000;

  // Skips white space even when it returns false, so a caller can try ',' and then the closing
  // bracket at the same character.
  bool Eat(char c) {
    i_ = SkipSpace(s_, i_);
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool Number() {
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone: 01 ends after the 0, and the remaining 1 fails in whoever reads
    // next.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    for (++i_; i_ < s_.size(); ++i_) {
      // Unsigned, so bytes from 0x80 up cannot turn negative and fall under the control character
      // test below.
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i_ >= s_.size()) return false;
      char e = s_[i_];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k)
          if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool Value(int depth) {
    i_ = SkipSpace(s_, i_);
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      case '[': {
        // The outermost value has depth 0, so 10000 nested brackets reach depth 9999 and pass,
        // while one more is refused. The limit also bounds the recursion.
        if (depth >= kMaxDepth) return false;
        ++i_;
        // The empty array is settled first, because the loop demands a value after the bracket and
        // after each comma; this is what refuses [1,].
        if (Eat(']')) return true;
        do {
          if (!Value(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      }
      case '{': {
        if (depth >= kMaxDepth) return false;
        ++i_;
        if (Eat('}')) return true;
        do {
          i_ = SkipSpace(s_, i_);
          if (i_ >= s_.size() || s_[i_] != '"' || !String() || !Eat(':') || !Value(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      }
      default:
        return Number();
    }
  }

  std::string_view s_;
  // On success each method leaves the cursor just past what it read, so the next one can start
  // there.
  size_t i_ = 0;
};

bool IsASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

bool Valid(std::string_view text) { return Validator(text).Document(); }

std::string KindWords(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return "nothing";
  switch (text[0]) {
    case '"':
      return "a string";
    case '{':
      return "an object";
    case '[':
      return "an array";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      // A literal of any length reads as its first 40 characters.
      return "the number " + corvanta::json::detail::cut_words(text);
  }
}

std::string KindWords(const corvanta::json::Value& v) {
  // Goes through the literal's text, so a long number is cut the same way as in the other
  // overload.
  if (v.is_number()) return KindWords(std::string_view(v.number_text()));
  switch (v.type()) {
    case corvanta::json::Value::Type::String:
      return "a string";
    case corvanta::json::Value::Type::Object:
      return "an object";
    case corvanta::json::Value::Type::Array:
      return "an array";
    case corvanta::json::Value::Type::Bool:
      return "a boolean";
    default:
      return "null";
  }
}

Error TypeError(std::string_view text, std::string_view want) { return WrongKind(want, KindWords(text)); }

Error TypeError(const corvanta::json::Value& v, std::string_view want) { return WrongKind(want, KindWords(v)); }

Result<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  text = Trim(text);
  std::vector<std::string_view> out;
  if (text == "null") return out;
  if (text.empty() || text[0] != '[') return corvanta::fail(TypeError(text, "an array"));
  size_t i = SkipSpace(text, 1);
  if (i < text.size() && text[i] == ']') return out;
  while (i < text.size()) {
    size_t end = SkipValue(text, i);
    if (end == std::string_view::npos) return corvanta::fail(Malformed());
    // For [1, 2] the first pass takes "1" from index 1 up to 2 and moves over the comma to index
    // 4; the next takes "2" and meets the bracket.
    out.push_back(text.substr(i, end - i));
    i = SkipSpace(text, end);
    if (i >= text.size()) break;
    if (text[i] == ']') return out;
    if (text[i] != ',') break;
    i = SkipSpace(text, i + 1);
  }
  return corvanta::fail(Malformed());
}

Result<std::vector<Member>> ObjectMembers(std::string_view text) {
  text = Trim(text);
  std::vector<Member> out;
  if (text == "null") return out;
  if (text.empty() || text[0] != '{') return corvanta::fail(TypeError(text, "an object"));
  size_t i = SkipSpace(text, 1);
  if (i < text.size() && text[i] == '}') return out;
  while (i < text.size() && text[i] == '"') {
    size_t kend = SkipString(text, i);
    if (kend == std::string_view::npos) break;
    std::string key = DecodeKey(text.substr(i, kend - i));
    i = SkipSpace(text, kend);
    if (i >= text.size() || text[i] != ':') break;
    i = SkipSpace(text, i + 1);
    size_t vend = SkipValue(text, i);
    if (vend == std::string_view::npos) break;
    // Duplicate keys are all kept in order, leaving the choice to the caller.
    out.push_back(Member{std::move(key), text.substr(i, vend - i)});
    i = SkipSpace(text, vend);
    if (i >= text.size()) break;
    if (text[i] == '}') return out;
    if (text[i] != ',') break;
    i = SkipSpace(text, i + 1);
  }
  return corvanta::fail(Malformed());
}

int MatchField(std::string_view key, const std::string_view* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (names[i] == key) return static_cast<int>(i);
  // Field names are ASCII; a key with other characters needs Unicode folding to match one.
  const bool ascii = IsASCII(key);
  // A second pass, so that an exact match later in the list wins over an earlier one that differs
  // in case.
  for (size_t i = 0; i < count; ++i)
    if (ascii ? corvanta::ascii::equal_fold(names[i], key) : corvanta::utf8::equal_fold(names[i], key))
      return static_cast<int>(i);
  return -1;
}

Result<std::optional<std::string>> Discriminator(std::string_view element) {
  std::string_view t = Trim(element);
  if (t == "null") return std::optional<std::string>();
  if (t.empty() || t[0] != '{') return corvanta::fail(TypeError(t, "an object"));
  auto members = ObjectMembers(t);
  if (!members) return corvanta::fail(members.error());
  static constexpr std::string_view kType[] = {"Type"};
  std::optional<std::string> type;
  for (const auto& m : *members) {
    // The key is matched without regard to case, and the last of several wins:
    // {"Type":"a","type":"b"} gives b.
    if (MatchField(m.key, kType, 1) < 0) continue;
    std::string_view v = Trim(m.value);
    if (v == "null") {
      // A null takes back an earlier value, so the result is absent again.
      type.reset();
      continue;
    }
    if (v.empty() || v[0] != '"') return corvanta::fail(TypeError(v, "a string"));
    type = DecodeKey(v);
  }
  return type;
}

}  // namespace agent::internal::jsonx
