// ASCII-only text handling for protocol text (header names, schemes, file extensions):
// only A-Z and a-z are folded, whatever the locale; other bytes are compared as they are.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::ascii {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Without the bytes of `cutset` at both ends (Go's strings.Trim), for callers that trim a
// narrower set than trim_space, such as " \t\r\n" without \v and \f.
constexpr std::string_view trim(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Without the ASCII white space (space, \t \n \v \f \r) at both ends.
constexpr std::string_view trim_space(std::string_view s) { return trim(s, " \t\n\v\f\r"); }

}  // namespace corvanta::ascii
