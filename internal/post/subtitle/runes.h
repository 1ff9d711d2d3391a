// Code-point views of UTF-8 text for the subtitle text rules (internal to the package).
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace corvanta::post::subtitle {

inline std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto d = utf8::decode(s);
    out += d.rune;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

inline std::string toUTF8(std::u32string_view rs) {
  std::string out;
  for (char32_t r : rs) utf8::append(out, r);
  return out;
}

// The words of the text (split at runs of Unicode white space) joined by single spaces.
inline std::string joinFields(std::u32string_view rs) {
  std::string out;
  bool inWord = false;
  for (char32_t r : rs) {
    if (utf8::is_space(r)) {
      inWord = false;
      continue;
    }
    if (!inWord && !out.empty()) out += ' ';
    inWord = true;
    utf8::append(out, r);
  }
  return out;
}

}  // namespace corvanta::post::subtitle
