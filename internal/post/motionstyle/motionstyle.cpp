/*
 * Turns a loosely typed style map into the settings of the animated subtitle layer. The shared
 * subtitle parser reads the common keys; the extra keys are read here, each behind an object check
 * and a type check, so a wrong type leaves the default standing.
 */
#include "internal/post/motionstyle/motionstyle.h"

#include "base/utf8.h"
#include "internal/fonts/catalog.h"
#include "internal/post/subtitle/style.h"

namespace corvanta::post::motionstyle {

MotionSettings Parse(const json::Value& styleMap, const std::map<std::string, json::Value>& presetDefaults) {
  MotionSettings out;
  const subtitle::Style style = subtitle::ParseStyle(styleMap);
  // Defaults go in first so that a user value replaces the preset's under the same key; other
  // preset keys stay.
  out.Params = presetDefaults;
  if (const json::Value* params = styleMap.is_object() ? styleMap.find("params") : nullptr;
      params && params->is_object()) {
    for (const auto& m : params->as_object()) out.Params[m.key] = m.value;
  }
  if (const json::Value* h = styleMap.is_object() ? styleMap.find("highlightColor") : nullptr; h && h->is_string()) {
    std::string text(utf8::trim_space(h->as_string()));
    if (subtitle::detail::isHexColor(text)) out.Style.HighlightColor = text;
  }
  const subtitle::FontMetrics metrics = subtitle::Metrics(style.Font);
  out.Style.Font = metrics.Family;
  out.Style.FontWeight = metrics.Bold ? 700 : 400;
  out.Style.EmRatio = metrics.EmRatio;
  if (auto f = fonts::Resolve(style.Font)) out.FontPath = f->Path;
  if (const json::Value* id = styleMap.is_object() ? styleMap.find("presetId") : nullptr; id && id->is_string())
    out.PresetID = std::string(utf8::trim_space(id->as_string()));
  out.Style.Size = style.Size;
  out.Style.Color = style.Color;
  out.Style.StrokeColor = style.StrokeColor;
  out.Style.StrokeWidth = style.StrokeWidth;
  // An empty colour leaves the optional unset, which is written as null, not as "".
  if (!style.BgColor.empty()) out.Style.BgColor = style.BgColor;
  out.Style.Position = style.Position;
  out.Style.PositionY = style.PositionY;
  return out;
}

}  // namespace corvanta::post::motionstyle
