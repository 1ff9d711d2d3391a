/*
 * Checks the JSON the UI would get for a missing folder, an empty folder and one holding a built
 * font, switching folders through an environment variable between calls.
 */
#include "core/services/font/font.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "internal/fonts/testing.h"

namespace corvanta::services::font {
namespace {

namespace fs = std::filesystem;
using namespace fonts::testing;

// What the UI receives from each method, as JSON.
TEST(FontService, AnswersTheUI) {
  std::string tmpl = (fs::temp_directory_path() / "corvanta-fontsvc-XXXXXX").string();
  // `mkdtemp` replaces the trailing X characters in place, so `tmpl` holds the real folder name
  // afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  Service svc;
  EXPECT_EQ(svc.ServiceName(), "FontService");

  ::setenv("CORVANTA_FONTS_DIR", (root / "none").c_str(), 1);
  // A missing folder marshals to null, distinct from the "[]" of an empty one below.
  EXPECT_EQ(json::marshal(svc.ListFonts().value()).value(), "null");
  EXPECT_EQ(svc.FontsDir().value(), (root / "none").string());

  fs::create_directory(root / "fonts");
  ::setenv("CORVANTA_FONTS_DIR", (root / "fonts").c_str(), 1);
  EXPECT_EQ(json::marshal(svc.ListFonts().value()).value(), "[]");

  std::ofstream((root / "fonts/思源.ttf").string(), std::ios::binary)
      << Builder()
             .add("head", head(2048))
             .add("hhea", hhea(1900, -500, 0))
             .add("name", name({win(1, 0x0804, "思源 \"黑\"")}))
             .build();
  // `name` comes from the file name and `family` from the font's name table. The ratio is 2048 /
  // (1900 + 500 + 0) = 0.8533.
  EXPECT_EQ(json::marshal(svc.ListFonts().value()).value(),
            R"([{"name":"思源","family":"思源 \"黑\"","path":")" + (root / "fonts/思源.ttf").string() +
                R"(","emRatio":0.8533333333333334,"textTopInset":0.075}])");
  ::unsetenv("CORVANTA_FONTS_DIR");
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvanta::services::font
