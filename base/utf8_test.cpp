#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/fnv.h"

namespace corvanta {
namespace {

TEST(Utf8, CountCutRepair) {
  EXPECT_EQ(utf8::count("中文ab"), 4u);
  EXPECT_EQ(utf8::count(std::string("a\xff"
                                    "b")),
            3u);
  EXPECT_EQ(utf8::cut("中文ab", 3), "中文a");
  EXPECT_EQ(utf8::cut("ab", 5), "ab");
  EXPECT_TRUE(utf8::valid("中文"));
  EXPECT_FALSE(utf8::valid(std::string("\xed\xa0\x80")));  // a surrogate
  EXPECT_FALSE(utf8::valid(std::string("\xc0\xaf")));      // overlong
  EXPECT_EQ(utf8::to_valid(std::string("a\xff\xfe"
                                       "b\xc3")),
            "a\uFFFDb\uFFFD");
}

TEST(Utf8, FoldTrimAndClasses) {
  EXPECT_TRUE(utf8::equal_fold("MANAGED", "managed"));
  EXPECT_TRUE(utf8::equal_fold("Straße", "STRAßE"));
  EXPECT_FALSE(utf8::equal_fold("abc", "abd"));
  EXPECT_EQ(utf8::trim_space(" \t managed \u3000\n"), "managed");
  EXPECT_EQ(utf8::trim_space("   "), "");
  EXPECT_TRUE(utf8::is_han(U'中'));
  EXPECT_FALSE(utf8::is_han(U'a'));
  // The Scripts data, not width: iteration marks and Hangzhou numerals are Han, the
  // ideographic closing mark, kana, CJK punctuation and full-width forms are not.
  for (char32_t r : {U'\u3005', U'\u3007', U'\u303B', U'\u2E80', U'\U00016FE2', U'\U00031350', U'\u9FFF'})
    EXPECT_TRUE(utf8::is_han(r)) << std::hex << uint32_t(r);
  for (char32_t r : {U'\u3006', U'\u3001', U'\u3042', U'\uFF0C', U'\u2E9A', U'\U0002B73A', U'\U00010000'})
    EXPECT_FALSE(utf8::is_han(r)) << std::hex << uint32_t(r);
  EXPECT_EQ(utf8::to_lower("ÀB"), "àb");
}

// ASCII text takes a shortcut past the Unicode tables; with a non-ASCII rune beside it
// the same characters go through the tables, and both must agree.
TEST(Utf8, AsciiCaseAgreesWithTheUnicodeTables) {
  const std::string tail = "é";
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, char(c));
    EXPECT_EQ(utf8::to_lower(one) + "é", utf8::to_lower(one + tail)) << c;
    EXPECT_EQ(utf8::to_upper(one) + "É", utf8::to_upper(one + tail)) << c;
    for (int d = 0; d < 0x80; ++d) {
      const std::string other(1, char(d));
      EXPECT_EQ(utf8::equal_fold(one, other), utf8::equal_fold(one + tail, other + "É")) << c << " " << d;
    }
  }
  EXPECT_TRUE(utf8::equal_fold("k", "\u212A"));  // the Kelvin sign folds to an ASCII letter
  EXPECT_TRUE(utf8::equal_fold("S", "\u017F"));  // so does the long s
}

TEST(Fnv, KnownValues) {
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
}

}  // namespace
}  // namespace corvanta
