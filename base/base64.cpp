/*
 * Converts between bytes and padded base64 text. Decoding first tries a fast pass over text
 * without line breaks; if that pass gives up, the input is read again from the start by a slower
 * loop that skips CR and LF and reports the position of a fault. Both paths pack four 6-bit values
 * into 24 bits and cut these into up to three bytes. Encoding does the reverse and adds no line
 * breaks.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/gofmt.h"

namespace corvanta {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' and line breaks give -1 too, so callers must handle padding before they look a character up.
constexpr int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Computed at compile time for all 256 byte values, so any unsigned char is a valid index; the
// signed element type keeps the -1.
constexpr auto kValues = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(b64_value(static_cast<char>(c)));
  return t;
}();

// Well-formed text without line breaks, the common case (several megabytes for a
// screenshot), decoded in one pass. False sends the text to the careful path, which also
// finds the position of a fault.
bool decode_plain(std::string_view text, std::string& out) {
  size_t n = text.size();
  if (n % 4 != 0) return false;
  size_t pad = 0;
  // A non-empty text has at least four characters here, so reading n - 2 stays in range.
  if (n > 0 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  out.resize(n / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  size_t full = pad ? n - 4 : n;
  for (size_t i = 0; i < full; i += 4) {
    int a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]], d = kValues[in[i + 3]];
    // One -1 sets the sign bit of the combined value, so a single test covers all four characters.
    if ((a | b | c | d) < 0) return false;
    uint32_t acc = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = static_cast<char>(acc >> 16);
    o[1] = static_cast<char>(acc >> 8);
    o[2] = static_cast<char>(acc);
    o += 3;
  }
  if (pad) {
    // For "TQ==" the values 19 and 16 give 0x4D0000, so one byte, 'M', is written and the resize
    // cuts the output from 3 to 1.
    int a = kValues[in[n - 4]], b = kValues[in[n - 3]], c = pad == 1 ? kValues[in[n - 2]] : 0;
    if ((a | b | c) < 0) return false;
    uint32_t acc = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    *o++ = static_cast<char>(acc >> 16);
    if (pad == 1) *o++ = static_cast<char>(acc >> 8);
    out.resize(static_cast<size_t>(o - out.data()));
  }
  return true;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  // A failed fast pass may leave partial output; it is dropped with this local string.
  if (std::string out; decode_plain(text, out)) return out;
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
      // With no bad character in the incomplete group, the fault is placed at the end: "TWF"
      // reports byte 3.
      return corrupt(text.size());
    }
    uint32_t acc = 0;
    int n = 0;  // significant characters in this quantum
    for (int k = 0; k < 4; ++k) {
      auto [c, pos] = chars[q + k];
      if (c == '=') {
        // Padding: only the last one or two places of the final quantum.
        bool last = q + 4 == chars.size();
        // '=' in third place needs another after it, so "TQ=x" fails at byte 2.
        bool ok = last && k >= 2 && (k == 3 || chars[q + 3].first == '=');
        if (!ok) return corrupt(pos);
        break;
      }
      int v = b64_value(c);
      if (v < 0) return corrupt(pos);
      acc |= static_cast<uint32_t>(v) << (18 - 6 * k);
      ++n;
    }
    // Padding cannot start before the third place, so n is at least 2 and one byte is certain.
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
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over the other bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    // One left-over byte gives two characters and "==", two give three and "=": "M" becomes
    // "TQ==".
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
