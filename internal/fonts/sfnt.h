// Reading the few values subtitle placement needs from a TrueType or OpenType file: the
// family name, the em-to-line-height ratio and how far below the ascender the ink of
// Chinese characters begins. Tables are read field by field with positioned reads, so a
// large CJK font is never loaded into memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::fonts {

struct Table {
  int64_t offset = 0;
  int64_t length = 0;
};
using TableDir = std::map<std::string, Table, std::less<>>;

struct ParsedFont {
  std::string Family;
  double EmRatio = 1;
  double TextTopInset = 0.15;
};

Result<ParsedFont> parseFont(const std::string& path);

// Big-endian fields at table offset + field offset of an open file (the table's length is
// not consulted; callers check the lengths they need).
Result<uint16_t> readUint16(int fd, int64_t tableOffset, int64_t tableLength, int64_t fieldOffset);
Result<uint32_t> readUint32(int fd, int64_t tableOffset, int64_t tableLength, int64_t fieldOffset);

// The best-scored family name of a "name" table; empty when none qualifies.
Result<std::string> readFamilyName(int fd, int64_t offset, int64_t length);
std::string decodeName(std::string_view bytes, uint16_t platform);

double textTopInset(int fd, const TableDir& tables, double unitsPerEm, double ascender, double lineHeight);
int64_t maxCJKInkTop(int fd, const TableDir& tables);

struct CmapSubtable {
  int64_t offset = 0;  // absolute
  uint16_t format = 0;
};
std::optional<CmapSubtable> findCmapSubtable(int fd, int64_t cmapOffset, int64_t cmapLength);
std::optional<uint32_t> cmapGlyphID(int fd, const CmapSubtable& sub, char32_t c);
int64_t glyphYMax(int fd, const Table& head, const Table& loca, const Table& glyf, uint32_t glyph);

// The family text as it is stored: commas become spaces and runs of white space one space.
std::string tidyFamily(std::string_view family);

}  // namespace corvanta::fonts
