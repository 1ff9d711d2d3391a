/*
 * Builds PNG files in memory without an image or compression library. The QR-like picture is
 * computed as a grid of modules, scaled up to pixels and passed to the greyscale encoder, which
 * prefixes each row with a filter byte, wraps the rows in a zlib stream and frames everything as
 * checksummed chunks. Equal input gives equal bytes.
 */
#include "devcloud/png.h"

#include <array>

namespace corvanta::devcloud {

namespace {

uint32_t crc32(const std::string& data, size_t from) {
  // Built once, on the first call; each entry is the effect of one byte value, so the loop below
  // advances a byte at a time instead of a bit.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < data.size(); ++i) c = table[(c ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG requires: 264 (0x108) becomes 00 00 01 08.
void put32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, because a chunk's CRC covers its type and data but not its
  // length.
  size_t start = out.size();
  out += type;
  out += data;
  put32(out, crc32(out, start));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string& raw) {
  std::string z = "\x78\x01";
  size_t off = 0;
  // A stored block holds at most 65535 bytes: the 264 × 264 picture has 264 × 265 = 69960 raw
  // bytes, giving blocks of 65535 and 4425. Empty input still gets one final block.
  do {
    size_t n = std::min<size_t>(65535, raw.size() - off);
    bool last = off + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    // The length is repeated as its one's complement; both are low byte first, unlike the checksum
    // at the end.
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, off, n);
    off += n;
  } while (off < raw.size());
  // Adler-32 of the uncompressed bytes, which closes a zlib stream.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  return z;
}

}  // namespace

// pixels must hold at least width × height bytes, as each row is copied by that arithmetic.
std::string encode_png_gray(int width, int height, const std::vector<uint8_t>& pixels) {
  std::string out = "\x89PNG\r\n\x1A\n";
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(width));
  put32(ihdr, static_cast<uint32_t>(height));
  ihdr += '\x08';                // bit depth
  ihdr += '\x00';                // greyscale
  ihdr += std::string(3, '\0');  // deflate, adaptive filtering, no interlace
  chunk(out, "IHDR", ihdr);
  std::string raw;
  raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) + 1));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * width,
               static_cast<size_t>(width));
  }
  chunk(out, "IDAT", zlib_stored(raw));
  chunk(out, "IEND", "");
  return out;
}

std::string customer_service_qr_png() {
  constexpr int modules = 25, quiet = 4, scale = 8;
  bool dark[modules][modules] = {};
  uint32_t seed = 0x2545F491u;
  for (auto& row : dark)
    for (bool& m : row) {
      seed = seed * 1664525u + 1013904223u;
      m = (seed >> 24) & 1;
    }
  auto finder = [&](int ox, int oy) {
    // Running from -1 to 7 also clears a one-module light border around the 7 × 7 square; parts
    // outside the grid are skipped.
    for (int y = -1; y <= 7; ++y)
      for (int x = -1; x <= 7; ++x) {
        int px = ox + x, py = oy + y;
        if (px < 0 || py < 0 || px >= modules || py >= modules) continue;
        bool ring = x == 0 || x == 6 || y == 0 || y == 6;
        bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        dark[py][px] = x >= 0 && x <= 6 && y >= 0 && y <= 6 && (ring || core);
      }
  };
  finder(0, 0);
  finder(modules - 7, 0);
  finder(0, modules - 7);
  // Covers modules 8 to 16, dark on even numbers, and must follow the random fill it overwrites.
  for (int i = 8; i < modules - 8; ++i) dark[6][i] = dark[i][6] = i % 2 == 0;

  const int size = (modules + 2 * quiet) * scale;
  std::vector<uint8_t> px(static_cast<size_t>(size) * size, 255);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // Pixel 32 maps to 32 / 8 - 4 = module 0 and pixel 232 to 25, already in the margin.
      int mx = x / scale - quiet, my = y / scale - quiet;
      if (mx >= 0 && my >= 0 && mx < modules && my < modules && dark[my][mx]) px[static_cast<size_t>(y) * size + x] = 0;
    }
  return encode_png_gray(size, size, px);
}

}  // namespace corvanta::devcloud
