#include "internal/fonts/sfnt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/fonts/testing.h"

namespace corvanta::fonts {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class FontSfnt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvanta-sfnt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Result<ParsedFont> parse(const Builder& b, const std::string& name = "Test Font.ttf") {
    return parseFont(write(name, b.build()));
  }
  fs::path dir_;
};

TEST_F(FontSfnt, LineHeightAndEmRatio) {
  struct Case {
    std::string name;
    Builder font;
    double em, inset;
  };
  const Case cases[] = {
      // Windows metrics: 1000 / (1000 + 200); CFF outlines: the top is 0.84 em.
      {"os2", Builder().add("head", head(1000)).add("OS/2", os2(1000, 200)).add("hhea", hhea(900, -100, 0)),
       1000.0 / 1200, 160.0 / 1200},
      // OS/2 too short for the Windows metrics, or both 0: the hhea line.
      {"short os2",
       Builder().add("head", head(1000)).add("OS/2", std::string(77, '\0')).add("hhea", hhea(880, -120, 0)), 1,
       40.0 / 1000},
      {"zero os2", Builder().add("head", head(1000)).add("OS/2", os2(0, 0)).add("hhea", hhea(880, -120, 0)), 1,
       40.0 / 1000},
      // A sum of 0 in 16 bits is no line height either.
      {"wrapping os2",
       Builder().add("head", head(1000)).add("OS/2", os2(0x8000, 0x8000)).add("hhea", hhea(880, -120, 0)), 1,
       40.0 / 1000},
      // 2048 / 200 is out of range: 1. The inset would be negative: 0.15.
      {"large ratio", Builder().add("head", head(2048)).add("hhea", hhea(150, -50, 0)), 1, 0.15},
      {"line gap", Builder().add("head", head(1000)).add("hhea", hhea(900, -100, 250)), 0.8, 60.0 / 1250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.font);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NEAR(r->EmRatio, c.em, 1e-9);
    EXPECT_NEAR(r->TextTopInset, c.inset, 1e-9);
    EXPECT_EQ(r->Family, "Test Font");  // no name table: the file name
  }
}

TEST_F(FontSfnt, IncompleteAndUnsupportedFiles) {
  struct Case {
    std::string name, bytes, want;
  };
  const Case cases[] = {
      {"no head", Builder().add("hhea", hhea(900, -100, 0)).build(), "字体表不完整"},
      {"zero em", Builder().add("head", head(0)).add("hhea", hhea(900, -100, 0)).build(), "字体表不完整"},
      // Field reads do not stop at the table's end, only at the file's.
      {"head cut short", Builder().add("hhea", hhea(900, -100, 0)).add("head", std::string(10, '\0')).build(),
       "字体表不完整"},
      {"no line height", Builder().add("head", head(1000)).add("hhea", hhea(0, 0, 0)).build(), "字体表不完整"},
      {"no metrics", Builder().add("head", head(1000)).build(), "字体表不完整"},
      {"collection", "ttcf" + std::string(40, '\0'), "暂不支持 TTC 字体集合"},
      {"empty", "", "EOF"},
      {"short header", std::string("\x00\x01\x00\x00\x00", 5), "unexpected EOF"},
      {"records missing", std::string("\x00\x01\x00\x00\x00\x05", 6) + std::string(6, '\0'), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseFont(write("f.ttf", c.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto missing = parseFont((dir_ / "none.ttf").string());
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "none.ttf").string() + ": no such file or directory");
}

TEST_F(FontSfnt, FamilyNameScoring) {
  auto family = [&](const std::vector<NameRecord>& recs) {
    auto r = parse(Builder().add("head", head(1000)).add("hhea", hhea(900, -100, 0)).add("name", name(recs)),
                   "Fallback.otf");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Family : std::string("<error>");
  };
  EXPECT_EQ(family({win(1, 0x0409, "Source Han Sans SC"), win(1, 0x0804, "思源黑体"), mac(1, "Mac Family")}),
            "思源黑体");
  EXPECT_EQ(family({mac(1, "Mac Family"), win(1, 0x0409, "English")}), "English");
  EXPECT_EQ(family({uni(1, "Unicode"), mac(1, "Mac")}), "Unicode");
  EXPECT_EQ(family({win(1, 0x0411, "Japanese"), uni(1, "Unicode")}), "Japanese");
  EXPECT_EQ(family({win(4, 0x0804, "全名 常规"), win(4, 0x0409, "Full Regular")}), "全名 常规");
  EXPECT_EQ(family({win(16, 0x0409, "Typographic"), win(2, 0x0409, "Regular")}), "Typographic");
  // Any family record wins over any full name; equal scores keep the first.
  EXPECT_EQ(family({win(4, 0x0804, "Full"), mac(1, "Mac")}), "Mac");
  EXPECT_EQ(family({win(1, 0x0409, "First"), win(1, 0x0409, "Second")}), "First");
  // Blank names and names of other ids do not count; none left: the file name.
  EXPECT_EQ(family({win(1, 0x0409, "  "), win(6, 0x0409, "PostScript")}), "Fallback");
  // Tidying: commas and runs of white space become single spaces.
  EXPECT_EQ(family({win(1, 0x0409, "Source Han,  Sans ")}), "Source Han Sans");
  // Other platforms' bytes are taken as they are.
  EXPECT_EQ(family({{7, 0, 0, 1, "Raw Name"}}), "Raw Name");

  // A record that does not fit ends the walk; a string that does not fit is skipped.
  std::string table = name({win(1, 0x0409, "Good")});
  EXPECT_EQ(family({win(1, 0x0409, "Good")}), "Good");
  std::string cut = table.substr(0, 6 + 6);  // half a record
  auto r = parse(Builder().add("head", head(1000)).add("hhea", hhea(900, -100, 0)).add("name", cut), "Cut.ttf");
  EXPECT_EQ(r->Family, "Cut");
  // Too many records: the file name.
  std::string many = table;
  many[2] = '\x10', many[3] = '\x01';  // 4097
  r = parse(Builder().add("head", head(1000)).add("hhea", hhea(900, -100, 0)).add("name", many), "Many.ttf");
  EXPECT_EQ(r->Family, "Many");
}

TEST_F(FontSfnt, DecodesNames) {
  EXPECT_EQ(decodeName(utf16be(u"霞鹜文楷"), 3), "霞鹜文楷");
  EXPECT_EQ(decodeName(std::string("\xD8\x3D\xDE\x00", 4), 0), "😀");
  EXPECT_EQ(decodeName(std::string("\xD8\x3D\x00\x41", 4), 3), "\uFFFDA");
  EXPECT_EQ(decodeName(std::string("\x00\x41\x00", 3), 3), "A");
  EXPECT_EQ(decodeName("Name\xA5", 1), "Name\xA5");
}

// The ink top of the sample characters through the character map and the glyph table.
TEST_F(FontSfnt, CJKInkTop) {
  struct Case {
    std::string name;
    Builder font;
    double inset;
  };
  auto base = [] { return Builder().add("head", head(1000)).add("OS/2", os2(1000, 200)); };
  const std::vector<int16_t> tops = {0, 820, 700};  // glyph 0 is empty
  const Case cases[] = {
      {"format 4", base().add("cmap", cmap({cmap4({{U'前', 1}, {U'她', 2}})})).glyphs(tops, false), 180.0 / 1200},
      {"format 4 through the glyph array",
       base().add("cmap", cmap({cmap4Array(U'是' - 1, {0, 2, 1})})).glyphs({0, 800, 700}, false), 300.0 / 1200},
      {"long offsets", base().add("cmap", cmap({cmap4({{U'有', 1}})})).glyphs({0, 800}, true), 200.0 / 1200},
      // A format-12 subtable later in the list is preferred to a format-4 one.
      {"format 12 preferred",
       base().add("cmap", cmap({cmap4({{U'前', 1}}), cmap12({{U'前', U'前', 2}})})).glyphs({0, 600, 800}, false),
       200.0 / 1200},
      // Outside 0.02 .. 0.35: 0.15.
      {"too low", base().add("cmap", cmap({cmap4({{U'国', 1}})})).glyphs({0, 520}, false), 0.15},
      {"too high", base().add("cmap", cmap({cmap4({{U'国', 1}})})).glyphs({0, 988}, false), 0.15},
      // No sample character mapped, or no glyph table: 0.84 em.
      {"unmapped", base().add("cmap", cmap({cmap4({{U'A', 1}})})).glyphs({0, 800}, false), 160.0 / 1200},
      {"no glyf", base().add("cmap", cmap({cmap4({{U'前', 1}})})), 160.0 / 1200},
      {"empty glyph", base().add("cmap", cmap({cmap4({{U'前', 1}})})).glyphs({0, 0}, false, true), 160.0 / 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.font);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NEAR(r->TextTopInset, c.inset, 1e-9);
  }
}

TEST_F(FontSfnt, InstalledFonts) {
  struct Case {
    std::string file, family;
  };
  const Case cases[] = {
      {"LXGWWenKai-Regular.ttf", "霞鹜文楷"},
      {"DroidSansFallbackFull.ttf", "Droid Sans Fallback"},
      {"DejaVuSans.ttf", "DejaVu Sans"},
  };
  for (const auto& c : cases) {
    auto r = parseFont(std::string(CORVANTA_PROGRAM_FONTS_DIR) + "/" + c.file);
    ASSERT_TRUE(r) << c.file << ": " << r.error().message();
    EXPECT_EQ(r->Family, c.family);
    EXPECT_GT(r->EmRatio, 0.5);
    EXPECT_LE(r->EmRatio, 1);
    EXPECT_GE(r->TextTopInset, 0.02);
    EXPECT_LE(r->TextTopInset, 0.35);
  }
}

}  // namespace
}  // namespace corvanta::fonts
