// UTF-8 helpers with Go's decoding rules (surrogates and overlong forms are invalid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvanta::utf8 {

constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid sequence
  int size;       // bytes consumed: 1 for an invalid byte, 0 only at the end of input
};

// Decodes the rune at the start of `s` (Go's utf8.DecodeRuneInString).
Decoded decode(std::string_view s);

// Appends the UTF-8 form of `r` (invalid runes become U+FFFD).
void append(std::string& out, char32_t r);
std::string encode(char32_t r);

bool valid(std::string_view s);

// Number of code points; each invalid byte counts as one (Go's utf8.RuneCountInString).
size_t count(std::string_view s);

// The first `n` code points of `s`.
std::string_view cut(std::string_view s, size_t n);

// Go's strings.ToValidUTF8: each run of invalid bytes becomes `replacement`.
std::string to_valid(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// Unicode classes used by quoting and text rules (utf8proc categories).
bool is_print(char32_t r);    // Go's unicode.IsPrint
bool is_graphic(char32_t r);  // Go's unicode.IsGraphic
bool is_space(char32_t r);    // Go's unicode.IsSpace
bool is_han(char32_t r);      // Han script (CJK ideographs)
bool is_letter(char32_t r);
bool is_digit(char32_t r);   // decimal digits (Nd), Go's unicode.IsDigit
bool is_number(char32_t r);  // any number (Nd, Nl, No): ①, Ⅻ, ², Go's unicode.IsNumber

// Simple case folding for comparisons without regard to case (Go's strings.EqualFold).
bool equal_fold(std::string_view a, std::string_view b);

std::string to_lower(std::string_view s);  // Unicode-aware lower case
std::string to_upper(std::string_view s);

// Trims Unicode white space at both ends (Go's strings.TrimSpace).
std::string_view trim_space(std::string_view s);

}  // namespace corvanta::utf8
