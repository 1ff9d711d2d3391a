// The written file read back by the real ffmpeg: its ASS reader and decoder see the text as
// the renderer draws it.
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "internal/post/subtitle/ass.h"

namespace corvanta::post::subtitle {
namespace {

std::string without(std::string s, std::string_view piece) {
  for (size_t at; (at = s.find(piece)) != std::string::npos;) s.erase(at, piece.size());
  return s;
}

// Backslash sequences of the user's text stay text: no line breaks, no hard spaces.
TEST(SubtitleASS, BackslashSequencesReadBackAsWrittenThroughFFmpeg) {
  testkit::TempDir fonts, dir;
  testkit::ScopedEnv env{"CORVANTA_FONTS_DIR", fonts.str()};
  const std::string text = R"(C:\new\Note.txt a\hb \N {x} \\n end\)";
  const std::string path = dir.str() + "/cues.ass";
  ASSERT_TRUE(WriteASS(path, {Cue{0, 2, text}}, 1080, 1920, Style{}));

  auto r = testkit::run_shell("ffmpeg -nostdin -v error -i '" + path + "' -c:s text -f data -");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find_first_of("\r\n"), std::string::npos) << r.out;
  // The word joiners that keep the sequences apart are invisible; braces show as full-width
  // parentheses.
  EXPECT_EQ(without(r.out, "\u2060"), R"(C:\new\Note.txt a\hb \N （x） \\n end\)");
}

}  // namespace
}  // namespace corvanta::post::subtitle
