/*
 * Turns a loosely typed style map into a Style and a font name into the metrics for placing text.
 * ParseStyle starts from the defaults and handles each key separately, so one bad value cannot
 * disturb the others. The converters return false and leave their output untouched when a value
 * does not fit, and the field is then not assigned. Metrics asks the font catalogue first and
 * falls back to built-in numbers.
 */
#include "internal/post/subtitle/style.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.h"
#include "internal/fonts/catalog.h"

namespace corvanta::post::subtitle {

namespace {

// Matched exactly after trimming, including case: "Top" is not accepted.
constexpr std::string_view kPositions[] = {"top", "left", "none", "lower", "right", "bottom", "center", "customize"};

bool textValue(const json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::string(utf8::trim_space(v.as_string()));
  return true;
}

}  // namespace

namespace detail {

// The text must be used up completely, so "72" converts but "72.0" does not. from_chars takes
// neither white space nor a leading plus, so both are stripped first.
bool asInt(const json::Value& v, int64_t& out) {
  if (v.is_string()) {
    std::string_view t = utf8::trim_space(v.as_string());
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return false;
    out = n;
    return true;
  }
  if (!v.is_number()) return false;
  if (auto i = v.as_int()) {
    out = *i;
    return true;
  }
  // Halves go away from zero: 59.5 gives 60 and 60.5 gives 61.
  double d = std::round(v.as_double());
  if (!std::isfinite(d)) return false;
  // Just under the int64_t maximum of about 9.223e18, because casting a double outside the range
  // is undefined behaviour.
  constexpr double lim = 9.2e18;
  out = static_cast<int64_t>(std::clamp(d, -lim, lim));
  return true;
}

bool asFloat(const json::Value& v, double& out) {
  double d = 0;
  if (v.is_string()) {
    std::string_view t = utf8::trim_space(v.as_string());
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || end != t.data() + t.size()) return false;
  } else if (v.is_number()) {
    d = v.as_double();
  } else {
    return false;
  }
  // NaN and infinities would defeat the clamps and place text nowhere.
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

bool isHexColor(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Lower-casing comes before the duplicate check, so "Glow" and "glow" give one entry.
std::vector<std::string> parseEffects(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) continue;
    std::string e = utf8::to_lower(utf8::trim_space(item.as_string()));
    if ((e == "glow" || e == "shadow") && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

}  // namespace detail

// The comparison is exact; parsed effects are lower case, so ask with a lower-case name.
bool Style::HasEffect(std::string_view effect) const {
  return std::find(Effects.begin(), Effects.end(), effect) != Effects.end();
}

Style ParseStyle(const json::Value& m) {
  Style s;
  if (!m.is_object()) return s;
  auto get = [&](std::string_view key) -> const json::Value* { return m.find(key); };
  // Scratch values shared by all keys; each is read only after its converter has returned true.
  std::string text;
  int64_t n = 0;
  double f = 0;
  if (auto* v = get("font"); v && textValue(*v, text) && !text.empty()) s.Font = text;
  // Out-of-range numbers are clamped rather than rejected: 5 becomes 10 and 500 becomes 120.
  if (auto* v = get("size"); v && detail::asInt(*v, n)) s.Size = std::clamp<int64_t>(n, 10, 120);
  auto color = [&](std::string_view key, std::string& field) {
    if (auto* v = get(key); v && textValue(*v, text) && detail::isHexColor(text)) field = text;
  };
  color("color", s.Color);
  color("strokeColor", s.StrokeColor);
  color("bgColor", s.BgColor);
  if (auto* v = get("strokeWidth"); v && detail::asInt(*v, n)) s.StrokeWidth = std::clamp<int64_t>(n, 0, 10);
  if (auto* v = get("position"); v && textValue(*v, text)) {
    if (std::find(std::begin(kPositions), std::end(kPositions), text) != std::end(kPositions)) s.Position = text;
  }
  if (auto* v = get("positionY"); v && detail::asFloat(*v, f)) s.PositionY = std::clamp(f, 0.0, 100.0);
  if (auto* v = get("effects")) s.Effects = detail::parseEffects(*v);
  return s;
}

FontMetrics Metrics(std::string_view fontName) {
  FontMetrics m;
  // Set before the lookup so that the bold flag survives the fallback as well.
  m.Bold = fonts::BoldAlias(fontName);
  if (auto f = fonts::Resolve(fontName)) {
    m.Family = f->Family;
    m.EmRatio = f->EmRatio;
    // An inset that is zero or negative is replaced by 0.15.
    m.TextTopInset = f->TextTopInset > 0 ? f->TextTopInset : 0.15;
    return m;
  }
  m.Family = kDefaultFont;
  m.EmRatio = 0.7143;
  m.TextTopInset = 0.1671;
  return m;
}

}  // namespace corvanta::post::subtitle
