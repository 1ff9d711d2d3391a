/*
 * Stores header fields as a plain list searched from the front, and converts text to and from
 * percent coding. Lookups, replacement and removal all match names through the same case-blind
 * comparison, so fields that differ only in case count as one name. The coding functions work byte
 * by byte and keep no state.
 */
#include "platform/httpcommon/httpcommon.h"

#include "base/ascii.h"

namespace corvanta::httpcommon {

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (ascii::equal_fold(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (ascii::equal_fold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (ascii::equal_fold(f.first, name)) return true;
  return false;
}

void Headers::set(std::string name, std::string value) {
  // Must come before the move, which would leave name empty. The new field goes to the end of the
  // list, not to the place of the old one.
  erase(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return ascii::equal_fold(f.first, name); });
}

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string query_escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15. The byte 0xC3 splits into
  // 12 and 3 and becomes "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie within the text: "%4" has size 2 and fails here, while "%41" passes
      // and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      // Skips the two digits, so a decoded byte is never examined again: "%2B" stays a plus even
      // when plus_is_space is set.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace corvanta::httpcommon
