/*
 * Decodes, encodes, repairs, classifies and compares UTF-8 text. Most functions walk a string by
 * calling decode on what remains and advancing by the size it returns, which is at least 1 while
 * input is left, so the loops end even on malformed bytes. A result of kRuneError with size 1
 * marks an invalid byte, while a real U+FFFD in the text has size 3. Character classes come from
 * utf8proc categories, apart from Han, which is looked up in a range table, and ASCII often takes
 * a shorter path.
 */
#include "base/utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>

namespace corvanta::utf8 {

Decoded decode(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // Checks the length before reading, so a sequence cut off by the end of the input counts as
  // invalid.
  auto cont = [&](size_t i) { return i < s.size() && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {char32_t((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1)) return {kRuneError, 1};
    unsigned char c1 = p[1];
    if (c0 == 0xE0 && c1 < 0xA0) return {kRuneError, 1};  // overlong
    if (c0 == 0xED && c1 > 0x9F) return {kRuneError, 1};  // surrogate
    if (!cont(2)) return {kRuneError, 1};
    // For example, E4 B8 AD gives 0x4000 | 0xE00 | 0x2D, which is U+4E2D.
    return {char32_t((c0 & 0x0F) << 12 | (c1 & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1)) return {kRuneError, 1};
    unsigned char c1 = p[1];
    // Below 90 the value would fit in three bytes, so the form is overlong.
    if (c0 == 0xF0 && c1 < 0x90) return {kRuneError, 1};
    // Above 8F the value would pass U+10FFFF, the last code point.
    if (c0 == 0xF4 && c1 > 0x8F) return {kRuneError, 1};
    if (!cont(2) || !cont(3)) return {kRuneError, 1};
    return {char32_t((c0 & 0x07) << 18 | (c1 & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
  }
  // Reached by stray continuation bytes, C0, C1 and F5 to FF.
  return {kRuneError, 1};
}

void append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    // The lead byte carries the high bits and each following byte six more: U+00E9 becomes C3 A9.
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

std::string encode(char32_t r) {
  std::string s;
  append(s, r);
  return s;
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decode(s.substr(i));
    // The size test lets a correctly encoded U+FFFD pass as valid.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

size_t count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    i += decode(s.substr(i)).size;
  }
  return n;
}

// Returns a view into `s`, so the caller must keep the underlying text alive. It never splits a
// valid rune, and an `n` beyond the end gives the whole string.
std::string_view cut(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode(s.substr(i)).size;
  return s.substr(0, i);
}

std::string to_valid(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    auto d = decode(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      // Only the first byte of a bad run writes the replacement: "a", FF, FE, "b" yields one
      // replacement between the letters.
      if (!in_bad) out += replacement;
      in_bad = true;
      i += 1;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

namespace {
utf8proc_category_t cat(char32_t r) { return utf8proc_category(static_cast<utf8proc_int32_t>(r)); }
bool is_lmnps(char32_t r) {
  switch (cat(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}
}  // namespace

// The ASCII space is the only space that counts as printable; is_graphic accepts the whole Zs
// category, such as U+3000.
bool is_print(char32_t r) { return r == U' ' || is_lmnps(r); }
bool is_graphic(char32_t r) { return is_lmnps(r) || cat(r) == UTF8PROC_CATEGORY_ZS; }

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    // U+0085 is a control character by category, so the category test below would miss it.
    case 0x85:
    case 0xA0:
      return true;
  }
  if (r < 0x100) return false;
  auto c = cat(r);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

namespace {
struct RuneRange {
  char32_t first, last;
};
// The Han script of the Unicode character database, sorted and merged.
constexpr RuneRange kHanRanges[] = {
#include "unicode/han_ranges.inc"
};
}  // namespace

bool is_han(char32_t r) {
  const auto* end = std::end(kHanRanges);
  // Finds the first range that starts after `r`; only the range just before it can contain `r`.
  // This relies on the table being sorted and free of overlaps.
  const auto* it = std::upper_bound(std::begin(kHanRanges), end, r,
                                    [](char32_t v, const RuneRange& range) { return v < range.first; });
  return it != std::begin(kHanRanges) && r <= (it - 1)->last;
}

bool is_letter(char32_t r) {
  switch (cat(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool is_digit(char32_t r) { return cat(r) == UTF8PROC_CATEGORY_ND; }

bool is_number(char32_t r) {
  auto c = cat(r);
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

namespace {
char32_t fold(char32_t r) {
  // ASCII folds to its lower case; answered here, the Unicode tables stay untouched for the
  // keys and words of configuration files.
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  // Simple folding: map to lower case, then upper-lower round trip for the few runes
  // (like the Kelvin sign) whose lower form differs from their fold.
  auto l = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  // The long s U+017F is its own lower case, but its upper case is "S", so the last step brings it
  // to "s".
  auto u = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(l)));
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(u)));
}
}  // namespace

bool equal_fold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto da = decode(a.substr(i));
    auto db = decode(b.substr(j));
    // Equal runes skip the folding. The two indexes advance separately because matching runes may
    // differ in length: "k" is one byte and the Kelvin sign three.
    if (da.rune != db.rune && fold(da.rune) != fold(db.rune)) return false;
    i += da.size;
    j += db.size;
  }
  return i == a.size() && j == b.size();
}

namespace {
// Each rune mapped through `f`; invalid bytes are kept as they are.
std::string map_runes(std::string_view s, utf8proc_int32_t (*f)(utf8proc_int32_t)) {
  std::string out;
  // Only an estimate, since a mapped rune can take more or fewer bytes than the original.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = decode(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      out += s[i];
    } else {
      append(out, static_cast<char32_t>(f(static_cast<utf8proc_int32_t>(d.rune))));
    }
    i += d.size;
  }
  return out;
}
}  // namespace

namespace {
// ASCII text maps letter by letter (the Unicode tables agree there, and stay untouched).
bool ascii_only(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
std::string ascii_mapped(std::string_view s, char from, char to) {
  std::string out(s);
  // Relies on `from` and `to` being the first letters of the two ASCII alphabets; other characters
  // stay as they are.
  for (char& c : out)
    if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
  return out;
}
}  // namespace

std::string to_lower(std::string_view s) {
  return ascii_only(s) ? ascii_mapped(s, 'A', 'a') : map_runes(s, utf8proc_tolower);
}
std::string to_upper(std::string_view s) {
  return ascii_only(s) ? ascii_mapped(s, 'a', 'A') : map_runes(s, utf8proc_toupper);
}

std::string_view trim_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto d = decode(s.substr(b));
    if (!is_space(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Walk back to the start of the last rune.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    // The rune must fill the whole span from k to e. Otherwise the tail is malformed and trimming
    // stops there, so invalid bytes are kept.
    auto d = decode(s.substr(k, e - k));
    if (size_t(d.size) != e - k || !is_space(d.rune)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

}  // namespace corvanta::utf8
