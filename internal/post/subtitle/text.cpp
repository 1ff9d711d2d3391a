// Measuring, cleaning and splitting subtitle text.
#include <algorithm>

#include "base/utf8.h"
#include "internal/post/subtitle/cues.h"
#include "internal/post/subtitle/runes.h"

namespace corvanta::post::subtitle {

namespace {

// Characters that are deleted from cue text: the split punctuation and the single quotes.
bool isRemoved(char32_t r) { return detail::isSplitPunctuation(r) || r == U'\'' || r == U'\u2018' || r == U'\u2019'; }

// Width is counted in half-width columns, so "你好ab" measures 2 + 2 + 1 + 1 = 6. The width limits
// in this package use the same unit.
int runeWidth(char32_t r) { return detail::isCJK(r) ? 2 : 1; }

}  // namespace

namespace detail {

// Besides Han characters this takes in U+FF00 to U+FFEF and U+3000 to U+303F, so full-width
// punctuation is two columns wide as well.
bool isCJK(char32_t r) { return utf8::is_han(r) || (r >= 0xFF00 && r <= 0xFFEF) || (r >= 0x3000 && r <= 0x303F); }

// One list serves three purposes: these characters end a piece in IntelligentSplit, end a cue in
// wordCues, and are deleted by CleanText. A change here alters all three.
bool isSplitPunctuation(char32_t r) {
  switch (r) {
    case U'?':
    case U',':
    case U'.':
    case U'\u3001':
    case U';':
    case U':':
    case U'!':
    case U'\u2026':
    case U'\uFF1F':
    case U'\uFF0C':
    case U'\u3002':
    case U'\uFF1B':
    case U'\uFF1A':
    case U'\uFF01':
    case U'"':
    case U'\u201C':
    case U'\u201D':
      return true;
    default:
      return false;
  }
}

}  // namespace detail

int DisplayWidth(std::string_view text) {
  int w = 0;
  for (char32_t r : runes(text)) w += runeWidth(r);
  return w;
}

// Han characters must be strictly more than half of everything except plain spaces. "你好ab" has 2
// of 4 and fails; "你好a" has 2 of 3 and passes. Empty text is not Chinese.
bool IsMainlyChinese(std::string_view text) {
  int counted = 0, han = 0;
  for (char32_t r : runes(text)) {
    if (r == U' ') continue;
    ++counted;
    if (utf8::is_han(r)) ++han;
  }
  return counted > 0 && han * 2 > counted;
}

std::string CleanText(std::string_view text) {
  // Decided on the raw text, so punctuation that is deleted below still counts.
  const bool chinese = IsMainlyChinese(text);
  std::u32string kept;
  for (char32_t r : runes(text)) {
    if (isRemoved(r)) continue;
    // A line break becomes a space so that "Hello,\nworld!" gives "Hello world" and not one fused
    // word; Chinese text loses that space again below.
    kept += (r == U'\r' || r == U'\n') ? U' ' : r;
  }
  if (chinese) {
    std::erase(kept, U' ');
    return std::string(utf8::trim_space(toUTF8(kept)));
  }
  return joinFields(kept);
}

// Punctuation always ends a piece, while a space does so only after mainly Chinese text. "你好 世界,ok
// go" gives "你好", "世界" and "ok go".
std::vector<std::string> IntelligentSplit(std::string_view text) {
  std::vector<std::string> pieces;
  std::u32string buf;
  auto flush = [&] {
    std::string piece(utf8::trim_space(toUTF8(buf)));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    buf.clear();
  };
  for (char32_t r : runes(text)) {
    if (detail::isSplitPunctuation(r)) {
      if (!buf.empty()) flush();
    } else if (r == U' ') {
      if (buf.empty()) continue;
      if (IsMainlyChinese(toUTF8(buf))) {
        flush();
      } else {
        buf += r;
      }
    } else {
      buf += r;
    }
  }
  if (!buf.empty()) flush();
  return pieces;
}

// Halves the text by width until the parts fit. "一二三四五" with limit 6 has width 10 and half 5; the
// third character brings the sum to 6, so the cut falls before it, giving "一二" and "三四五".
std::vector<std::string> SplitEvenly(std::string_view text, int limit) {
  const std::u32string rs = runes(text);
  const int width = DisplayWidth(text);
  // A single character cannot be divided, so it is returned even when wider than the limit.
  if (width <= limit || rs.size() < 2) return {std::string(text)};
  const int half = width / 2;
  size_t cut = 0;
  int running = 0;
  for (size_t i = 0; i < rs.size(); ++i) {
    running += runeWidth(rs[i]);
    if (i >= 1 && running > half) {
      cut = i;
      break;
    }
  }
  if (cut == 0) return {std::string(text)};
  std::string left(utf8::trim_space(toUTF8(rs.substr(0, cut))));
  std::string right(utf8::trim_space(toUTF8(rs.substr(cut))));
  // Without two non-empty halves the recursion would gain nothing, so the text stays whole.
  if (left.empty() || right.empty()) return {std::string(text)};
  auto out = SplitEvenly(left, limit);
  auto tail = SplitEvenly(right, limit);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Joins neighbours only when neither is mainly Chinese and the result, space included, fits. With
// limit 8, "ok", "go", "now" become "ok go" and "now", because all three need 9.
std::vector<std::string> MergeShortSegments(const std::vector<std::string>& pieces, int limit) {
  if (pieces.size() < 2 || limit < 1) return pieces;
  std::vector<std::string> out;
  std::string current = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string& next = pieces[i];
    std::string joined = current + " " + next;
    if (!IsMainlyChinese(current) && !IsMainlyChinese(next) && DisplayWidth(joined) <= limit) {
      current = std::move(joined);
    } else {
      out.push_back(std::move(current));
      current = next;
    }
  }
  out.push_back(std::move(current));
  return out;
}

namespace detail {

bool isLatinWordRune(char32_t r) {
  return (r >= U'A' && r <= U'Z') || (r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9');
}

bool needWordSpace(std::string_view previous, std::string_view next) {
  if (previous.empty() || next.empty()) return false;
  const std::u32string p = runes(previous), n = runes(next);
  return isLatinWordRune(p.back()) && isLatinWordRune(n.front());
}

// Splits text into pieces that are revealed one at a time: each CJK character alone, other
// characters by word. "Hi 你好" gives "Hi ", "你", "好".
std::vector<std::string> displayUnits(std::string_view text) {
  std::vector<std::string> units;
  std::u32string buf;
  for (char32_t r : runes(text)) {
    // Tested before isCJK because the ideographic space U+3000 satisfies both and must not become
    // a unit.
    if (utf8::is_space(r)) {
      if (!buf.empty()) {
        buf += r;
        units.push_back(toUTF8(buf));
        buf.clear();
      } else if (!units.empty()) {
        // Further white space sticks to the previous unit; at the very start there is none, so it
        // is dropped.
        utf8::append(units.back(), r);
      }
    } else if (isCJK(r)) {
      if (!buf.empty()) {
        units.push_back(toUTF8(buf));
        buf.clear();
      }
      units.push_back(utf8::encode(r));
    } else {
      buf += r;
    }
  }
  if (!buf.empty()) units.push_back(toUTF8(buf));
  return units;
}

}  // namespace detail

}  // namespace corvanta::post::subtitle
