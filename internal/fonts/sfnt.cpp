/*
 * Turns one font file into a family name, an em ratio and a top inset by reading big-endian fields
 * at computed offsets. parseFont opens the file, maps table tags to positions, and takes the line
 * metrics from OS/2 or else hhea. The family comes from scored name records, and the inset from
 * sample characters followed from cmap through loca to glyf. Missing units or line height fail the
 * parse, whereas missing glyph data leads to an estimate. The helpers share just the open
 * descriptor and read by position, so no call depends on where another left off.
 */
#include "internal/fonts/sfnt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/syserr.h"
#include "base/utf8.h"

namespace corvanta::fonts {

namespace {

// These limits bound the memory and the number of reads that counts and lengths taken from the
// file can cause.
constexpr int64_t kMaxNameTable = 1048576;
constexpr uint32_t kMaxNameRecords = 4096;
constexpr uint32_t kMaxEncodingRecords = 4096;
constexpr uint32_t kMaxCmap12Groups = 1048576;

// The sample characters whose ink tops stand for Chinese text.
constexpr char32_t kCJKSamples[] = {0x524D, 0x5979, 0x662F, 0x6709, 0x81C2, 0x767D,
                                    0x660E, 0x56FD, 0x624B, 0x62AC, 0x975E, 0x5AC1};

// Reads exactly `n` bytes at `off` (io.ReadFull's errors: "EOF" when nothing could be
// read, "unexpected EOF" when the file ends part way).
Result<void> readFull(int fd, int64_t off, void* buf, size_t n, std::string_view path = {}) {
  if (off < 0) return fail("negative offset");
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    // pread may return fewer bytes than asked, so the loop continues from what it has. It does not
    // move the file position.
    ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0) {
      // A signal interrupted the read before any data arrived; the same range is tried again.
      if (errno == EINTR) continue;
      std::string text =
          path.empty() ? syserr::errno_text(errno) : "read " + std::string(path) + ": " + syserr::errno_text(errno);
      return fail(std::move(text));
    }
    if (r == 0) return fail(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return {};
}

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

const Table* find(const TableDir& t, std::string_view tag) {
  auto it = t.find(tag);
  return it == t.end() ? nullptr : &it->second;
}

// Drops the error text, for callers that treat an unreadable field as a missing value.
std::optional<uint16_t> u16(int fd, int64_t off, int64_t field) {
  auto r = readUint16(fd, off, 0, field);
  if (!r) return std::nullopt;
  return *r;
}
std::optional<uint32_t> u32(int fd, int64_t off, int64_t field) {
  auto r = readUint32(fd, off, 0, field);
  if (!r) return std::nullopt;
  return *r;
}

// Looks a character up in a format 4 subtable, whose four parallel arrays hold each segment's end,
// start, delta and range offset. With s bytes per array they begin at 14, 16 + s, 16 + 2s and 16 +
// 3s; the extra 2 is padding after the first. Characters above 0xFFFF do not fit this format.
std::optional<uint32_t> cmapGlyphID4(int fd, int64_t sub, char32_t c) {
  if (c > 0xFFFF) return std::nullopt;
  auto segX2 = u16(fd, sub, 6);
  // The field is twice the segment count, so an odd or zero value cannot describe whole segments.
  if (!segX2 || *segX2 == 0 || *segX2 % 2 != 0 || *segX2 > 65519) return std::nullopt;
  const int64_t s = *segX2;
  for (int64_t i = 0; i < s / 2; ++i) {
    auto end = u16(fd, sub, 14 + 2 * i);
    auto start = u16(fd, sub, 16 + s + 2 * i);
    auto delta = u16(fd, sub, 16 + 2 * s + 2 * i);
    auto rangeOffset = u16(fd, sub, 16 + 3 * s + 2 * i);
    if (!end || !start || !delta || !rangeOffset) return std::nullopt;
    if (c < *start || c > *end) continue;
    // With no range offset the glyph is the character plus delta, modulo 65536: 21069 + 44477 =
    // 65546 gives glyph 10.
    if (*rangeOffset == 0) return (uint32_t(c) + *delta) % 65536;
    // The range offset counts from its own position in the file. With s = 4, i = 0, a range offset
    // of 4 and the fourth character of the segment, this is 28 + 4 + 6 = 38.
    int64_t at = (16 + 3 * s + 2 * i) + *rangeOffset + (2 * int64_t(c - *start)) % 65536;
    auto v = u16(fd, sub, at);
    // A stored 0 means no glyph and must be caught before delta is added, or it would turn into a
    // real glyph number.
    if (!v || *v == 0) return std::nullopt;
    return (uint32_t(*v) + *delta) % 65536;
  }
  return std::nullopt;
}

// Format 12 groups are 12 bytes each and start at 16. Within a group glyphs run in step with
// characters: start 0x5200 with glyph 100 maps 0x524D to 100 + 77 = 177.
std::optional<uint32_t> cmapGlyphID12(int fd, int64_t sub, char32_t c) {
  auto groups = u32(fd, sub, 12);
  if (!groups || *groups == 0 || *groups > kMaxCmap12Groups) return std::nullopt;
  for (int64_t i = 0; i < *groups; ++i) {
    auto startChar = u32(fd, sub, 16 + 12 * i);
    auto endChar = u32(fd, sub, 20 + 12 * i);
    auto startGlyph = u32(fd, sub, 24 + 12 * i);
    if (!startChar || !endChar || !startGlyph) return std::nullopt;
    if (c < *startChar || c > *endChar) continue;
    // Summed in 64 bits so that a large start glyph cannot wrap round and pass the range check.
    uint64_t g = uint64_t(*startGlyph) + uint64_t(c) - uint64_t(*startChar);
    if (g < 65536) return static_cast<uint32_t>(g);
    return std::nullopt;
  }
  return std::nullopt;
}

// "/x/a.b.ttf" gives "a.b": the last path part, cut at its last dot.
std::string baseWithoutExt(const std::string& path) {
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (size_t slash = base.rfind('/'); slash != std::string::npos && base != "/") base = base.substr(slash + 1);
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
  return base;
}

}  // namespace

Result<uint16_t> readUint16(int fd, int64_t tableOffset, int64_t, int64_t fieldOffset) {
  unsigned char b[2];
  if (auto r = readFull(fd, tableOffset + fieldOffset, b, 2); !r) return fail(r.error());
  return be16(b);
}

Result<uint32_t> readUint32(int fd, int64_t tableOffset, int64_t, int64_t fieldOffset) {
  unsigned char b[4];
  if (auto r = readFull(fd, tableOffset + fieldOffset, b, 4); !r) return fail(r.error());
  return be32(b);
}

// Platforms 0 and 3 hold big-endian UTF-16, which is converted to UTF-8; bytes of other platforms
// pass through unchanged. An odd last byte is ignored.
std::string decodeName(std::string_view bytes, uint16_t platform) {
  if (platform != 0 && platform != 3) return std::string(bytes);
  std::string out;
  const size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                 static_cast<unsigned char>(bytes[2 * i + 1]));
  };
  for (size_t i = 0; i < n; ++i) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      char16_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
        // increment then skips the low half.
        utf8::append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner becomes the replacement character, and decoding goes on with
    // the next unit.
    if (u >= 0xD800 && u < 0xE000)
      utf8::append(out, utf8::kRuneError);
    else
      utf8::append(out, u);
  }
  return out;
}

Result<std::string> readFamilyName(int fd, int64_t offset, int64_t length) {
  // A table too short or too long yields an empty name, not an error, so parseFont can use the
  // file name.
  if (length < 7 || length > kMaxNameTable) return std::string();
  std::vector<unsigned char> t(static_cast<size_t>(length));
  if (auto r = readFull(fd, offset, t.data(), t.size()); !r) return fail(r.error());
  const uint32_t count = be16(&t[2]);
  if (count > kMaxNameRecords) return std::string();
  const int64_t storage = be16(&t[4]);
  std::string best;
  int bestScore = -1;
  for (uint32_t k = 0; k < count; ++k) {
    const int64_t rec = 6 + 12 * int64_t(k);
    // The table ends before this record does, so later records cannot fit either.
    if (rec + 12 > length) break;
    const uint16_t platform = be16(&t[rec]);
    const uint16_t language = be16(&t[rec + 4]);
    const uint16_t nameID = be16(&t[rec + 6]);
    const int64_t len = be16(&t[rec + 8]);
    const int64_t at = storage + be16(&t[rec + 10]);
    // Skipping empty strings also protects the index below: with len at least 1, this bound puts
    // at inside the buffer.
    if (len == 0 || at + len > length) continue;
    std::string text(utf8::trim_space(
        decodeName(std::string_view(reinterpret_cast<const char*>(&t[at]), static_cast<size_t>(len)), platform)));
    if (text.empty()) continue;
    int score;
    // Steps of 1000 outweigh the platform bonus, at most 500, so the kind of name decides first
    // and the platform and language second. A kind 1 name with language 0x0804 scores 3500 and
    // with 0x0409 scores 3400, while the best kind 4 name reaches 2500.
    switch (nameID) {
      case 1:
        score = 3000;
        break;
      case 4:
        score = 2000;
        break;
      case 16:
        score = 1000;
        break;
      default:
        continue;
    }
    if (platform == 0)
      score += 200;
    else if (platform == 1)
      score += 100;
    else if (platform == 3)
      score += language == 0x0804 ? 500 : language == 0x0409 ? 400 : 300;
    // The strict comparison keeps the earlier record on a tie.
    if (score > bestScore) {
      bestScore = score;
      best = std::move(text);
    }
  }
  return best;
}

// The first readable format 12 subtable wins at once, as it covers characters beyond 0xFFFF. The
// first format 4 is kept in case none follows. Unreadable entries are skipped.
std::optional<CmapSubtable> findCmapSubtable(int fd, int64_t cmapOffset, int64_t) {
  auto count = u16(fd, cmapOffset, 2);
  if (!count || *count == 0 || *count > kMaxEncodingRecords) return std::nullopt;
  std::optional<CmapSubtable> format4;
  for (int64_t k = 0; k < *count; ++k) {
    // Records are 8 bytes and start at 4, with the offset in their second half, hence 8 + 8k. It
    // counts from the start of cmap.
    auto subOffset = u32(fd, cmapOffset, 8 + 8 * k);
    if (!subOffset) continue;
    auto format = u16(fd, cmapOffset + *subOffset, 0);
    if (!format) continue;
    if (*format == 12) return CmapSubtable{cmapOffset + *subOffset, 12};
    if (*format == 4 && !format4) format4 = CmapSubtable{cmapOffset + *subOffset, 4};
  }
  return format4;
}

std::optional<uint32_t> cmapGlyphID(int fd, const CmapSubtable& sub, char32_t c) {
  if (sub.format == 4) return cmapGlyphID4(fd, sub.offset, c);
  if (sub.format == 12) return cmapGlyphID12(fd, sub.offset, c);
  return std::nullopt;
}

// Two neighbouring loca entries mark where a glyph's data starts and ends in glyf. A result of 0
// stands for no usable height, whatever the cause.
int64_t glyphYMax(int fd, const Table& head, const Table& loca, const Table& glyf, uint32_t glyph) {
  auto format = u16(fd, head.offset, 50);
  if (!format) return 0;
  int64_t start, end;
  if (*format != 0) {
    auto s = u32(fd, loca.offset, 4 * int64_t(glyph));
    auto e = u32(fd, loca.offset, 4 * int64_t(glyph) + 4);
    if (!s || !e) return 0;
    start = *s, end = *e;
  } else {
    auto s = u16(fd, loca.offset, 2 * int64_t(glyph));
    auto e = u16(fd, loca.offset, 2 * int64_t(glyph) + 2);
    if (!s || !e) return 0;
    // The short format stores half the offset: entries 50 and 70 mean bytes 100 to 140.
    start = 2 * int64_t(*s), end = 2 * int64_t(*e);
  }
  // Equal offsets mean a glyph without an outline. The glyph header takes 10 bytes, so shorter
  // data has no complete one.
  if (!(start < end) || end - start < 10 || end > glyf.length) return 0;
  auto y = u16(fd, glyf.offset, start + 8);
  if (!y) return 0;
  // The field is signed, so a glyph lying wholly below the baseline gives a negative value.
  return static_cast<int16_t>(*y);
}

int64_t maxCJKInkTop(int fd, const TableDir& tables) {
  const Table* cmap = find(tables, "cmap");
  const Table* head = find(tables, "head");
  const Table* glyf = find(tables, "glyf");
  const Table* loca = find(tables, "loca");
  if (!cmap || !head || !glyf || !loca) return 0;
  auto sub = findCmapSubtable(fd, cmap->offset, cmap->length);
  if (!sub) return 0;
  // Starting at 0 means failed and negative heights never win, and 0 tells textTopInset that
  // nothing was measured.
  int64_t top = 0;
  for (char32_t c : kCJKSamples) {
    auto g = cmapGlyphID(fd, *sub, c);
    if (!g || *g == 0) continue;
    top = std::max(top, glyphYMax(fd, *head, *loca, *glyf, *g));
  }
  return top;
}

double textTopInset(int fd, const TableDir& tables, double u, double a, double h) {
  if (u <= 0 || a <= 0 || h <= 0) return 0.15;
  double top = static_cast<double>(maxCJKInkTop(fd, tables));
  // Without measured ink the top is taken as 84% of the em. For u = 1000, a = 1000 and h = 1200
  // that is 840, giving an inset of 160 / 1200 = 0.133.
  if (top <= 0) top = std::round(u * 0.84);
  double r = (a - top) / h;
  // A share of the line height outside 0.02 to 0.35 is treated as unusable metrics and replaced by
  // the default.
  if (r < 0.02 || r > 0.35) return 0.15;
  return r;
}

std::string tidyFamily(std::string_view family) {
  std::string out;
  bool pendingSpace = false;
  while (!family.empty()) {
    utf8::Decoded d = utf8::decode(family);
    std::string_view bytes = family.substr(0, static_cast<size_t>(d.size));
    family.remove_prefix(static_cast<size_t>(d.size));
    if (d.rune == ',' || utf8::is_space(d.rune)) {
      // A space is held back until more text follows, so none appears at either end: " A, B "
      // becomes "A B".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += bytes;
  }
  return out;
}

Result<ParsedFont> parseFont(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + syserr::errno_text(errno));
  // Closes the descriptor on every return below, the failing ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  unsigned char header[12];
  if (auto r = readFull(fd, 0, header, sizeof header, path); !r) return fail(r.error());
  if (std::memcmp(header, "ttcf", 4) == 0) return fail("暂不支持 TTC 字体集合");
  const uint16_t numTables = be16(&header[4]);
  std::vector<unsigned char> records(size_t(numTables) * 16);
  if (auto r = readFull(fd, 12, records.data(), records.size(), path); !r) return fail(r.error());
  TableDir tables;
  for (size_t k = 0; k < numTables; ++k) {
    const unsigned char* rec = &records[16 * k];
    // A repeated tag overwrites the earlier entry, so the last one counts.
    tables[std::string(reinterpret_cast<const char*>(rec), 4)] = Table{be32(rec + 8), be32(rec + 12)};
  }

  const Table* head = find(tables, "head");
  std::optional<uint16_t> unitsPerEm = head ? u16(fd, head->offset, 18) : std::nullopt;
  // Both results are computed relative to the em size, so a zero or missing value leaves nothing
  // to work with.
  if (!unitsPerEm || *unitsPerEm == 0) return fail("字体表不完整");
  const double u = *unitsPerEm;

  double h = 0, a = 0;
  if (const Table* os2 = find(tables, "OS/2"); os2 && os2->length >= 78) {
    auto ascent = u16(fd, os2->offset, 74);
    auto descent = u16(fd, os2->offset, 76);
    // A zero sum leaves h at 0, which gives hhea its turn.
    if (ascent && descent && static_cast<uint16_t>(*ascent + *descent) != 0) {
      h = double(*ascent) + double(*descent);
      a = *ascent;
    }
  }
  if (!(h > 0)) {
    if (const Table* hhea = find(tables, "hhea"); hhea && hhea->length >= 10) {
      auto asc = u16(fd, hhea->offset, 4);
      auto desc = u16(fd, hhea->offset, 6);
      auto gap = u16(fd, hhea->offset, 8);
      if (asc && desc && gap) {
        // The descender is normally negative here, so subtracting it adds height: 880 - (-120) +
        // 200 = 1200. The fields must be read as signed for this to hold.
        double lh = double(int16_t(*asc)) - double(int16_t(*desc)) + double(int16_t(*gap));
        if (lh > 0) {
          h = lh;
          a = int16_t(*asc);
        }
      }
    }
  }
  if (!(h > 0)) return fail("字体表不完整");

  std::string family;
  if (const Table* name = find(tables, "name")) {
    auto r = readFamilyName(fd, name->offset, name->length);
    // A name table that cannot be read fails the whole font, unlike one that is absent or has no
    // suitable record.
    if (!r) return fail(r.error());
    family = *r;
  }
  if (family.empty()) family = baseWithoutExt(path);
  family = tidyFamily(family);

  double ratio = u / h;
  // An implausible ratio becomes 1, but the inset below is still computed from the original h.
  if (ratio <= 0.1 || ratio > 2) ratio = 1;
  return ParsedFont{family, ratio, textTopInset(fd, tables, u, a, h)};
}

}  // namespace corvanta::fonts
