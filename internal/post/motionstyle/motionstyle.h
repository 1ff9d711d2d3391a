// The style of the animated subtitle layer as the scene receives it: the job's subtitle
// style with the resolved font, the highlight colour and the preset's parameters merged with
// the user's. Parsing never fails.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace corvanta::post::motionstyle {

inline constexpr const char* kDefaultHighlightColor = "#ffe066";

struct MotionStyle {
  std::string Font;          // family of the resolved font
  int64_t FontWeight = 400;  // 700 for the bold alias
  double EmRatio = 0;
  int64_t Size = 0;  // unscaled
  std::string Color;
  std::string HighlightColor = kDefaultHighlightColor;
  std::string StrokeColor;
  int64_t StrokeWidth = 0;
  std::optional<std::string> BgColor;  // null: no box
  std::string Position;
  double PositionY = 0;
};
inline auto json_fields(const MotionStyle*) {
  using S = MotionStyle;
  return json::fields(json::field(&S::Font, "font"), json::field(&S::FontWeight, "fontWeight"),
                      json::field(&S::EmRatio, "emRatio"), json::field(&S::Size, "size"),
                      json::field(&S::Color, "color"), json::field(&S::HighlightColor, "highlightColor"),
                      json::field(&S::StrokeColor, "strokeColor"), json::field(&S::StrokeWidth, "strokeWidth"),
                      json::field(&S::BgColor, "bgColor"), json::field(&S::Position, "position"),
                      json::field(&S::PositionY, "positionY"));
}

struct MotionSettings {
  std::string PresetID;  // the map's "presetId", trimmed; empty when absent
  MotionStyle Style;
  std::map<std::string, json::Value> Params;  // preset defaults overlaid by the map's "params"
  std::string FontPath;                       // the font file for the scene to load; empty when none resolved
};

// From a subtitle style map (the keys of the subtitle style plus "presetId",
// "highlightColor" and "params") and the chosen preset's defaults.
MotionSettings Parse(const json::Value& styleMap, const std::map<std::string, json::Value>& presetDefaults);

}  // namespace corvanta::post::motionstyle
