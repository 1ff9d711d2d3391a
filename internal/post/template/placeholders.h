// The placeholder language of frame templates: {{name:type=default}} tokens in an HTML
// document become editable fields, text-position tokens are marked for per-field fonts, the
// video slot is marked, and the tokens are filled with values before rendering. Pure text
// functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::post::tpl {

// Template parameter values by field key.
using Params = std::map<std::string, json::Value>;

struct Placeholder {
  std::string Name;
  std::string Type;     // as written, or "text"
  std::string Default;  // as written, empty when none
  std::string Raw;      // the whole token
};

// One editable field of a template.
struct ParamField {
  std::string Key;
  std::string Label;
  std::string Description;
  std::string Type;
  json::Value Default;  // null = absent
  int64_t MaxLength = 0;
  int64_t MaxItems = 0;
  std::optional<double> Min;
  std::optional<double> Max;
  std::vector<std::string> Options;
  bool AI = false;
  std::string Font;
  std::string Color;
};
inline auto json_fields(const ParamField*) {
  return json::fields(
      json::field(&ParamField::Key, "key"), json::field(&ParamField::Label, "label"),
      json::field(&ParamField::Description, "description").omitempty(), json::field(&ParamField::Type, "type"),
      json::field(&ParamField::Default, "default").omitempty(),
      json::field(&ParamField::MaxLength, "maxLength").omitempty(),
      json::field(&ParamField::MaxItems, "maxItems").omitempty(), json::field(&ParamField::Min, "min").omitempty(),
      json::field(&ParamField::Max, "max").omitempty(), json::field(&ParamField::Options, "options").omitempty(),
      json::field(&ParamField::AI, "ai"), json::field(&ParamField::Font, "font").omitempty(),
      json::field(&ParamField::Color, "color").omitempty());
}

// The transparent 1×1 PNG that stands in for the video picture until the scene fills the slot.
inline constexpr std::string_view kTransparentPixel =
    "data:image/"
    "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

std::vector<Placeholder> ParsePlaceholders(std::string_view doc);
std::vector<ParamField> FieldsFromPlaceholders(std::string_view doc);
std::string MarkTextFields(std::string_view doc);
std::pair<std::string, bool> MarkImageSlot(std::string_view doc);
Result<std::string> RenderHTML(std::string_view doc, const Params* params);

// Value rules shared with the parameter merge.
std::string normalizeType(std::string_view t);
json::Value defaultValue(std::string_view type, std::string_view written);
Result<std::string> renderValue(std::string_view name, std::string_view type, const json::Value& v);
std::string toString(const json::Value& v);
std::vector<std::string> toStringList(const json::Value& v);
std::optional<double> toFloat(const json::Value& v);
bool toBool(const json::Value& v);
std::string normalizeColor(std::string_view s);
// The shortest decimal that reads back to `f`, never in exponent form.
std::string formatNumber(double f);
std::string escapeHTML(std::string_view s);

}  // namespace corvanta::post::tpl
