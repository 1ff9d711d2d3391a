// Builds small sfnt files for the font tests: a table directory and the few tables the
// reader looks at, with exactly the values a test needs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace corvanta::fonts::testing {

// Only the low 16 bits are kept, so wider values wrap without notice: 4097 becomes the bytes 10
// 01.
inline std::string be16(uint32_t v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

inline std::string utf16be(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += be16(c);
  return out;
}

// Runes above 0xFFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper ten bits
// give D83D and lower ten DE00. The loop moves on by the decoded size, so that must be at least
// one for non-empty text.
inline std::string utf16beFromUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto d = utf8::decode(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    char32_t r = d.rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      out += be16(0xD800 + (r >> 10)) + be16(0xDC00 + (r & 0x3FF));
    } else {
      out += be16(r);
    }
  }
  return out;
}

// Everything except the em size at offset 18 and the loca format at offset 50 stays zero.
inline std::string head(uint16_t unitsPerEm, bool longOffsets = false) {
  std::string t(54, '\0');
  t.replace(18, 2, be16(unitsPerEm));
  t.replace(50, 2, be16(longOffsets ? 1 : 0));
  return t;
}

// The two Windows metrics end at byte 78, so a table must be at least that long to hold both.
inline std::string os2(uint16_t winAscent, uint16_t winDescent) {
  std::string t(96, '\0');
  t.replace(74, 2, be16(winAscent));
  t.replace(76, 2, be16(winDescent));
  return t;
}

// Negative values are stored in two's complement: a descender of -100 is written as FF9C.
inline std::string hhea(int16_t ascender, int16_t descender, int16_t lineGap) {
  std::string t(36, '\0');
  t.replace(4, 2, be16(uint16_t(ascender)));
  t.replace(6, 2, be16(uint16_t(descender)));
  t.replace(8, 2, be16(uint16_t(lineGap)));
  return t;
}

// The bytes are stored as given, so they must already be in the platform's encoding; win and uni
// convert from UTF-8, mac does not.
struct NameRecord {
  uint16_t platform, encoding, language, nameID;
  std::string bytes;
};
inline NameRecord win(uint16_t nameID, uint16_t language, std::string_view text) {
  return {3, 1, language, nameID, utf16beFromUtf8(text)};
}
inline NameRecord mac(uint16_t nameID, std::string_view text) { return {1, 0, 0, nameID, std::string(text)}; }
inline NameRecord uni(uint16_t nameID, std::string_view text) { return {0, 3, 0, nameID, utf16beFromUtf8(text)}; }

// The header takes 6 bytes and each record 12, so with two records the strings begin at 30. String
// offsets count from there, not from the start of the table. Records keep the given order, which
// tests of equal scores depend on.
inline std::string name(const std::vector<NameRecord>& recs) {
  std::string head = be16(0) + be16(uint32_t(recs.size())) + be16(uint32_t(6 + 12 * recs.size()));
  std::string strings;
  for (const auto& r : recs) {
    head += be16(r.platform) + be16(r.encoding) + be16(r.language) + be16(r.nameID) + be16(uint32_t(r.bytes.size())) +
            be16(uint32_t(strings.size()));
    strings += r.bytes;
  }
  return head + strings;
}

// A format-4 subtable with one segment per character (delta mapping).
inline std::string cmap4(std::vector<std::pair<char32_t, uint16_t>> map) {
  // Format 4 needs a last segment ending at 0xFFFF and segments in ascending order, so callers
  // pass their characters sorted.
  map.push_back({0xFFFF, 0});
  const uint32_t segX2 = uint32_t(2 * map.size());
  std::string ends, starts, deltas, ranges;
  for (auto [c, g] : map) {
    ends += be16(c);
    starts += be16(c);
    // The glyph is the character plus the delta modulo 65536. U+524D to glyph 1 stores ADB4; the
    // closing segment's delta of 1 takes 0xFFFF to glyph 0.
    deltas += be16(c == 0xFFFF ? 1 : uint16_t(g - c));
    ranges += be16(0);
  }
  std::string body = be16(segX2) + be16(0) + be16(0) + be16(0) + ends + be16(0) + starts + deltas + ranges;
  return be16(4) + be16(uint32_t(4 + body.size())) + be16(0) + body;
}

// A format-4 subtable whose one real segment maps through the glyph array.
inline std::string cmap4Array(char32_t start, const std::vector<uint16_t>& glyphs) {
  const uint32_t segX2 = 4;
  // The end is inclusive, so the glyph list must not be empty.
  const uint32_t end = start + uint32_t(glyphs.size()) - 1;
  std::string ends = be16(end) + be16(0xFFFF);
  std::string starts = be16(start) + be16(0xFFFF);
  // A delta of 0 leaves the glyph array's values unchanged.
  std::string deltas = be16(0) + be16(1);
  // The first range offset counts from its own position to the glyph array behind both.
  std::string ranges = be16(4) + be16(0);
  std::string array;
  for (uint16_t g : glyphs) array += be16(g);
  std::string body = be16(segX2) + be16(0) + be16(0) + be16(0) + ends + be16(0) + starts + deltas + ranges + array;
  return be16(4) + be16(uint32_t(4 + body.size())) + be16(0) + body;
}

// Both ends are inclusive; a character maps to glyph plus its distance from first.
struct Group {
  char32_t first, last;
  uint32_t glyph;
};
inline std::string cmap12(const std::vector<Group>& groups) {
  std::string t =
      be16(12) + be16(0) + be32(uint32_t(16 + 12 * groups.size())) + be32(0) + be32(uint32_t(groups.size()));
  for (const auto& g : groups) t += be32(g.first) + be32(g.last) + be32(g.glyph);
  return t;
}

// Subtable offsets count from the start of this table: with two subtables the first lies at 4 + 2
// * 8 = 20. Each record says platform 3, encoding 1, whatever the subtable's format, so only the
// format number tells them apart.
inline std::string cmap(const std::vector<std::string>& subtables) {
  std::string t = be16(0) + be16(uint32_t(subtables.size()));
  uint32_t off = uint32_t(4 + 8 * subtables.size());
  std::string data;
  for (const auto& s : subtables) {
    t += be16(3) + be16(1) + be32(off + uint32_t(data.size()));
    data += s;
  }
  return t + data;
}

// Tables are written in the order they were added. Tags need exactly four characters, since build
// cuts longer ones but does not pad short ones.
class Builder {
 public:
  Builder& add(std::string tag, std::string bytes) {
    tables_.emplace_back(std::move(tag), std::move(bytes));
    return *this;
  }
  // "loca" and "glyf" for glyphs with the given tops; glyph 0 is always empty. With
  // `empty`, glyph 1 has no outline either.
  Builder& glyphs(const std::vector<int16_t>& tops, bool longOffsets, bool empty = false) {
    // The head table is rebuilt to record the offset format, keeping only its em size. It must
    // therefore be added before this call.
    for (auto& t : tables_)
      if (t.first == "head") t.second = head(be16At(t.second, 18), longOffsets);
    std::string glyf, loca;
    // Short offsets are stored halved, which loses nothing because each glyph record is 12 bytes.
    auto offset = [&](uint32_t o) { loca += longOffsets ? be32(o) : be16(o / 2); };
    for (size_t g = 0; g < tops.size(); ++g) {
      // The offset is written before the skip, so an empty glyph starts where the next one does.
      // Tops {0, 820, 700} give 0, 0, 12 and, after the loop, the closing 24.
      offset(uint32_t(glyf.size()));
      if (g == 0 || (empty && g == 1)) continue;
      // A glyph is only its header: a contour count of 1 and the top at offset 8.
      std::string rec(12, '\0');
      rec.replace(0, 2, be16(1));
      rec.replace(8, 2, be16(uint16_t(tops[g])));
      glyf += rec;
    }
    offset(uint32_t(glyf.size()));
    add("loca", loca);
    add("glyf", glyf);
    return *this;
  }
  std::string build() const {
    std::string out = std::string("\x00\x01\x00\x00", 4) + be16(uint32_t(tables_.size())) + be16(0) + be16(0) + be16(0);
    uint32_t off = uint32_t(12 + 16 * tables_.size());
    std::string data;
    for (const auto& [tag, bytes] : tables_) {
      // The recorded length leaves out the padding, while the offset is a multiple of four because
      // the data before it was padded.
      out += tag.substr(0, 4) + be32(0) + be32(off + uint32_t(data.size())) + be32(uint32_t(bytes.size()));
      data += bytes;
      while (data.size() % 4) data += '\0';
    }
    return out + data;
  }

 private:
  // The casts to unsigned char stop bytes of 0x80 and above from being sign-extended.
  static uint16_t be16At(const std::string& s, size_t at) {
    return uint16_t((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
  }
  std::vector<std::pair<std::string, std::string>> tables_;
};

}  // namespace corvanta::fonts::testing
