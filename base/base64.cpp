#include "base/base64.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/gofmt.h"

namespace corvanta {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  // Significant characters with their positions in the input (for Go's error text).
  std::vector<std::pair<char, size_t>> chars;
  chars.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' && text[i] != '\n') chars.emplace_back(text[i], i);
  auto corrupt = [](size_t pos) { return fail(Error(sprintf("illegal base64 data at input byte %d", pos))); };
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    if (q + 4 > chars.size()) {
      for (size_t k = q; k < chars.size(); ++k)
        if (chars[k].first != '=' && b64_value(chars[k].first) < 0) return corrupt(chars[k].second);
      return corrupt(text.size());
    }
    uint32_t acc = 0;
    int n = 0;  // significant characters in this quantum
    for (int k = 0; k < 4; ++k) {
      auto [c, pos] = chars[q + k];
      if (c == '=') {
        // Padding: only the last one or two places of the final quantum.
        bool last = q + 4 == chars.size();
        bool ok = last && k >= 2 && (k == 3 || chars[q + 3].first == '=');
        if (!ok) return corrupt(pos);
        break;
      }
      int v = b64_value(c);
      if (v < 0) return corrupt(pos);
      acc |= static_cast<uint32_t>(v) << (18 - 6 * k);
      ++n;
    }
    out += static_cast<char>((acc >> 16) & 0xff);
    if (n >= 3) out += static_cast<char>((acc >> 8) & 0xff);
    if (n == 4) out += static_cast<char>(acc & 0xff);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace corvanta
