#include "base/gofmt.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(GoFmt, VerbsMatchGo) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {sprintf("%s|%d|%v", "a b", 42, -7), "a b|42|-7"},
      {sprintf("%q", "he said \"hi\"\n\t\\"), R"("he said \"hi\"\n\t\\")"},
      {sprintf("%q", "中文 ok"), "\"中文 ok\""},
      {sprintf("%q", std::string("\x01\x7f\xff")), R"("\x01\x7f\xff")"},
      {sprintf("%q", "\u00a0\u3000\u200b"), R"("\u00a0\u3000\u200b")"},
      {sprintf("%q", "\U0001F600"), "\"\U0001F600\""},
      {sprintf("%v", 1.5), "1.5"},
      {sprintf("%v", 1e6), "1e+06"},
      {sprintf("%v", 123456.0), "123456"},
      {sprintf("%v", 0.0001), "0.0001"},
      {sprintf("%v", 0.00001), "1e-05"},
      {sprintf("%v", 3.0), "3"},
      {sprintf("%v", 0.1f), "0.1"},
      {sprintf("%.3f", 2.0), "2.000"},
      {sprintf("%.3f", 1.0005), "1.000"},
      {sprintf("%.3f", -0.0004), "-0.000"},
      {sprintf("%.2f", 12.345), "12.35"},
      {sprintf("%05.1f|%-4d|%4d|%02d", 3.14159, 7, 7, 5), "003.1|7   |   7|05"},
      {sprintf("%x|%X|%#x", 255, 255, 255), "ff|FF|0xff"},
      {sprintf("%v|%t", true, false), "true|false"},
      {sprintf("%d", "text"), "%!d(string=text)"},
      {sprintf("%d"), "%!d(MISSING)"},
      {sprintf("x", 1), "x%!(EXTRA int=1)"},
      {sprintf("100%%"), "100%"},
      {sprintf("%v", Error("boom")), "boom"},
      {sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {sprintf("%.2s", "中文字"), "中文"},
      {sprintf("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {sprintf("%c", 0x4e2d), "中"},
      {sprintf("%q", 'x'), "'x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFmt, DurationsLikeGo) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},        {1500ms, "1.5s"}, {150ms, "150ms"}, {1500us, "1.5ms"},
      {2us, "2µs"},       {5ns, "5ns"},     {2min, "2m0s"},   {1h + 2min + 3500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"}, {120s, "2m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_string(c.d.count()), c.want);
  EXPECT_EQ(sprintf("%v", std::chrono::seconds(90)), "1m30s");
}

}  // namespace
}  // namespace corvanta
