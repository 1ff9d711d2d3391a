/*
 * Turns loosely shaped JSON settings into typed ones without ever reporting an error: a member of
 * the wrong type is treated as if it were absent. Normalize picks the object to read, lets one
 * helper fill each section and collects the stickers; Enabled judges that result, so both follow
 * the same rules. ParseProjectSubtitleStyle stands apart and reads a style member by member,
 * leaving out what it can't use.
 */
#include "internal/postconfig/postconfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "base/utf8.h"

namespace corvanta::postconfig {

namespace {

// Null covers three cases alike: `obj` is no object, the key is missing, or the type differs. The
// pointer leads into `obj` and must not outlive it.
const json::Value* member(const json::Value& obj, std::string_view key, json::Value::Type type) {
  if (!obj.is_object()) return nullptr;
  const json::Value* v = obj.find(key);
  return v && v->type() == type ? v : nullptr;
}
const json::Value* object_of(const json::Value& obj, std::string_view key) {
  return member(obj, key, json::Value::Type::Object);
}
const json::Value* text_of(const json::Value& obj, std::string_view key) {
  return member(obj, key, json::Value::Type::String);
}
// The empty result lets callers tell a missing flag from false. The string "true" isn't a flag and
// counts as missing.
std::optional<bool> bool_of(const json::Value& obj, std::string_view key) {
  if (const json::Value* v = member(obj, key, json::Value::Type::Bool)) return v->as_bool();
  return std::nullopt;
}

json::Value to_object(const std::map<std::string, json::Value>& m) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : m) v.set(k, val);
  return v;
}

// Three shapes are tried in turn, and the first that applies decides: subtitle.mode,
// motion.enabled, subtitle.enabled. If none does, the mode is "none".
void normalize_subtitle(const json::Value& src, SubtitleConfig& out) {
  const json::Value* sub = object_of(src, "subtitle");
  const json::Value* motion = object_of(src, "motion");
  // A non-empty mode settles the matter even when it is unknown: with "foo" and an enabled motion
  // block the result is "none", as the return keeps motion from being looked at.
  if (const json::Value* mode = sub ? text_of(*sub, "mode") : nullptr; mode && !mode->as_string().empty()) {
    out.Mode = SubtitleMode(mode->as_string());
    if (const json::Value* style = object_of(*sub, "style")) out.Style = *style;
    return;
  }
  if (motion && bool_of(*motion, "enabled").value_or(false)) {
    out.Mode = "motion";
    // This shape has no separate style object, so the whole block becomes the style, its "enabled"
    // member included.
    if (motion->size() > 0) out.Style = *motion;
    return;
  }
  if (sub && bool_of(*sub, "enabled").value_or(false)) {
    out.Mode = "burn";
    if (sub->size() > 0) out.Style = *sub;
    return;
  }
  out.Mode = "none";
}

void normalize_mask(const json::Value& src, MaskConfig& out) {
  const json::Value* mask = object_of(src, "mask");
  if (!mask) return;
  // Regions and time are read even when the mask is off, so a disabled mask keeps its settings.
  out.Enabled = bool_of(*mask, "enabled").value_or(false);
  if (const json::Value* r = member(*mask, "regions", json::Value::Type::Array)) out.Regions = r->as_array();
  if (const json::Value* t = member(*mask, "referenceTime", json::Value::Type::Number))
    out.ReferenceTime = t->as_double();
}

void normalize_template(const json::Value& src, TemplateConfig& out) {
  const json::Value* tpl = object_of(src, "template");
  if (!tpl) return;
  std::string id;
  // "templateId" comes first. A plain "id" counts only when the mode is exactly "template":
  // {"mode":"template","id":"t1"} selects t1, while {"id":"t1"} selects nothing.
  if (const json::Value* t = text_of(*tpl, "templateId"); t && !t->as_string().empty()) {
    id = t->as_string();
  } else if (const json::Value* m = text_of(*tpl, "mode"); m && m->as_string() == "template") {
    if (const json::Value* i = text_of(*tpl, "id")) id = i->as_string();
  }
  // Without a flag, having an id is enough to switch the template on. An explicit false wins over
  // an id, and true without an id still leaves the section at its defaults.
  bool enabled = bool_of(*tpl, "enabled").value_or(!id.empty());
  if (!enabled || id.empty()) return;
  out.Enabled = true;
  out.ID = id;
  if (const json::Value* p = object_of(*tpl, "params")) out.Params = *p;
}

// A number as an integer: integers unchanged, reals rounded half away from zero.
std::optional<int64_t> number_as_int(const json::Value& v) {
  if (auto i = v.as_int()) return *i;
  double d = v.as_double();
  if (!std::isfinite(d)) return std::nullopt;
  d = std::round(d);
  // The bound lies just below the int64_t limit of about 9.22e18, because converting a double
  // outside the range is undefined.
  if (d < -9.2e18 || d > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Numbers are rounded, but text must be a whole integer: 12.5 gives 13, while "12.5" is refused
// because parsing stops at the dot. " +12 " gives 12.
std::optional<int64_t> read_int(const json::Value& v) {
  if (v.is_number()) return number_as_int(v);
  if (!v.is_string()) return std::nullopt;
  std::string s(utf8::trim_space(v.as_string()));
  std::string_view digits = s;
  // std::from_chars doesn't accept a leading plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<double> read_real(const json::Value& v) {
  if (v.is_number()) return v.as_double();
  if (!v.is_string()) return std::nullopt;
  std::string s(utf8::trim_space(v.as_string()));
  std::string_view text = s;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double out = 0;
  // std::from_chars also reads "inf" and "nan" without an error, hence the extra test for finite
  // values. "50%" fails because the end isn't reached.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Non-finite values would make the project unwritable as JSON.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// Only the long form passes: "#1A2b3C" does, "#fff" doesn't.
bool is_colour(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::string> read_colour(const json::Value& style, std::string_view key) {
  const json::Value* v = text_of(style, key);
  if (!v) return std::nullopt;
  std::string s(utf8::trim_space(v->as_string()));
  if (!is_colour(s)) return std::nullopt;
  return s;
}

// A value outside the range is dropped, not moved to the nearest bound. `style` must already be
// known to be an object.
std::optional<int64_t> read_int_in(const json::Value& style, std::string_view key, int64_t lo, int64_t hi) {
  const json::Value* v = style.find(key);
  if (!v) return std::nullopt;
  auto i = read_int(*v);
  if (!i || *i < lo || *i > hi) return std::nullopt;
  return i;
}

// Keeps the order of first appearance: ["Shadow", " glow", "shadow", 3, "blur"] becomes shadow,
// glow.
std::vector<std::string> read_effects(const json::Value& v) {
  std::vector<std::string> out;
  for (const json::Value& item : v.as_array()) {
    if (!item.is_string()) continue;
    std::string e = utf8::to_lower(utf8::trim_space(item.as_string()));
    if (e != "glow" && e != "shadow") continue;
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

}  // namespace

// The result is one of three words whatever the input; unknown or empty text gives "none", which
// Enabled compares against.
std::string SubtitleMode(std::string_view text) {
  std::string m = utf8::to_lower(utf8::trim_space(text));
  if (m == "burn" || m == "normal" || m == "subtitle") return "burn";
  if (m == "motion" || m == "animated") return "motion";
  return "none";
}

PostConfig Normalize(const json::Value& config) {
  PostConfig out;
  // Settings may sit under "post" or at the top level. Once "post" is an object, the sections
  // beside it are ignored; a "post" of another type is passed over.
  const json::Value* post = config.is_object() ? object_of(config, "post") : nullptr;
  const json::Value& src = post ? *post : config;
  if (!src.is_object()) return out;
  normalize_subtitle(src, out.Subtitle);
  normalize_mask(src, out.Mask);
  normalize_template(src, out.Template);
  // Items that aren't objects are dropped, so a list holding nothing else doesn't count as
  // stickers in Enabled.
  if (const json::Value* st = member(src, "stickers", json::Value::Type::Array))
    for (const json::Value& item : st->as_array())
      if (item.is_object()) out.Stickers.push_back(item);
  return out;
}

PostConfig Normalize(const std::map<std::string, json::Value>& config) { return Normalize(to_object(config)); }

bool Enabled(const json::Value& config) {
  PostConfig c = Normalize(config);
  // Normalize accepts a template id made of spaces only, so it is trimmed here before it counts.
  return c.Subtitle.Mode != "none" || c.Mask.Enabled ||
         (c.Template.Enabled && !utf8::trim_space(c.Template.ID).empty()) || !c.Stickers.empty();
}

bool Enabled(const std::map<std::string, json::Value>& config) { return Enabled(to_object(config)); }

// Each member is judged by itself: a bad colour leaves that colour unset and the rest intact.
// Input that is no object gives an empty style.
ProjectSubtitleStyle ParseProjectSubtitleStyle(const json::Value& style) {
  ProjectSubtitleStyle out;
  if (!style.is_object()) return out;
  if (const json::Value* f = text_of(style, "font")) {
    if (std::string s(utf8::trim_space(f->as_string())); !s.empty()) out.Font = s;
  }
  out.Size = read_int_in(style, "size", 10, 120);
  out.Color = read_colour(style, "color");
  out.StrokeColor = read_colour(style, "strokeColor");
  out.StrokeWidth = read_int_in(style, "strokeWidth", 0, 10);
  out.BgColor = read_colour(style, "bgColor");
  if (const json::Value* p = text_of(style, "position")) {
    std::string s(utf8::trim_space(p->as_string()));
    // Compared exactly after trimming, so "Top" is not accepted.
    for (const char* allowed : {"top", "bottom", "center", "left", "right", "lower", "none", "customize"})
      if (s == allowed) out.Position = s;
  }
  if (const json::Value* y = style.find("positionY")) {
    // Unlike the sizes above, this value is moved into range: 120 becomes 100, and "-5" becomes 0.
    if (auto r = read_real(*y)) out.PositionY = std::clamp(*r, 0.0, 100.0);
  }
  if (const json::Value* e = style.find("effects")) out.Effects = read_effects(*e);
  return out;
}

}  // namespace corvanta::postconfig
