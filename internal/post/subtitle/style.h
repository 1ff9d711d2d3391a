// The subtitle style of a post-production job, shared by burned (ASS) subtitles and animated
// ("motion") subtitles, and the font metrics both renderers place text with. The style is
// read from the loosely typed style map of the task's post-production configuration;
// reading never fails: a missing, mistyped or out-of-range value keeps its default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvanta::post::subtitle {

inline constexpr const char* kDefaultFont = "阿里巴巴普惠体 3.0 55 Regular";

struct Style {
  std::string Font = kDefaultFont;  // font name or family, resolved through the font catalogue
  int64_t Size = 60;                // pixels for a frame whose shorter side is 1080
  std::string Color = "#ffffff";    // "#rrggbb", kept in the case it was written in
  std::string StrokeColor = "#000000";
  int64_t StrokeWidth = 4;  // pixels at 1080
  std::string BgColor;      // box behind the text; empty: no box
  std::string Position = "bottom";
  double PositionY = 10;             // percent of the frame height
  std::vector<std::string> Effects;  // "glow", "shadow", each at most once

  // Subtitles are shown unless the position is exactly "none".
  bool Visible() const { return Position != "none"; }
  bool HasEffect(std::string_view effect) const;
};
// Field names as keys: the prepared-base cache key is built from this form.
inline auto json_fields(const Style*) {
  using S = Style;
  return json::fields(json::field(&S::Font, "Font"), json::field(&S::Size, "Size"), json::field(&S::Color, "Color"),
                      json::field(&S::StrokeColor, "StrokeColor"), json::field(&S::StrokeWidth, "StrokeWidth"),
                      json::field(&S::BgColor, "BgColor"), json::field(&S::Position, "Position"),
                      json::field(&S::PositionY, "PositionY"), json::field(&S::Effects, "Effects"));
}

// The style of a style map ("font", "size", "color", "strokeColor", "strokeWidth", "bgColor",
// "position", "positionY", "effects"); anything but an object gives the defaults.
Style ParseStyle(const json::Value& styleMap);

struct FontMetrics {
  std::string Family;  // written into subtitle files and scene styles
  bool Bold = false;   // the name is the bold alias
  double EmRatio = 0;
  double TextTopInset = 0;  // space above the tallest ink, as a fraction of the font size
};

// The metrics of a font name through the font catalogue: a name the catalogue lacks gets
// the catalogue's default font; without any catalogue, the built-in default's metrics.
FontMetrics Metrics(std::string_view fontName);

namespace detail {
// A whole decimal integer of text, or an integer or a real number rounded half away from zero.
bool asInt(const json::Value& v, int64_t& out);
// A finite real number of text or of a number.
bool asFloat(const json::Value& v, double& out);
// "#" and six ASCII hex digits.
bool isHexColor(std::string_view text);
// The known effects of a list, trimmed and lower-cased, each once, in order of appearance.
std::vector<std::string> parseEffects(const json::Value& v);
}  // namespace detail

}  // namespace corvanta::post::subtitle
