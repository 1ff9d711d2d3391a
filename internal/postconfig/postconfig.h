// The post-production part of a clip task's configuration, normalised. The configuration has
// been written in several generations of keys (a nested "post" object or the same keys at
// the top level; a subtitle mode or older on/off flags), and everything that reads it goes
// through Normalize. Pure functions: no state, no I/O, no errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace corvanta::postconfig {

struct SubtitleConfig {
  std::string Mode = "none";         // "none", "burn" or "motion"
  std::optional<json::Value> Style;  // the configured style object, unchanged
};

struct MaskConfig {
  bool Enabled = false;
  std::vector<json::Value> Regions;  // as configured; readers skip elements that are not objects
  double ReferenceTime = 0;
};

struct TemplateConfig {
  bool Enabled = false;
  std::string ID;  // exactly as configured (not trimmed)
  std::optional<json::Value> Params;
};

// A sticker: one JSON object, as configured.
using StickerConfig = json::Value;

struct PostConfig {
  SubtitleConfig Subtitle;
  MaskConfig Mask;
  TemplateConfig Template;
  std::vector<StickerConfig> Stickers;
};

// A task configuration; null (or any value that is not an object) counts as empty.
PostConfig Normalize(const json::Value& config);
PostConfig Normalize(const std::map<std::string, json::Value>& config);

// Whether any post-production module is on.
bool Enabled(const json::Value& config);
bool Enabled(const std::map<std::string, json::Value>& config);

// The optional values of a project subtitle style, read from a post-production style object
// (its vocabulary: "font", "size", ...). A value that is absent or not accepted stays empty.
struct ProjectSubtitleStyle {
  std::optional<std::string> Font;
  std::optional<int64_t> Size;
  std::optional<std::string> Color;
  std::optional<std::string> StrokeColor;
  std::optional<int64_t> StrokeWidth;
  std::optional<std::string> BgColor;
  std::optional<std::string> Position;
  std::optional<double> PositionY;
  std::optional<std::vector<std::string>> Effects;  // present (maybe empty) when the key is
};

ProjectSubtitleStyle ParseProjectSubtitleStyle(const json::Value& style);

// The subtitle mode of a configured mode text ("burn", "motion" or "none").
std::string SubtitleMode(std::string_view text);

}  // namespace corvanta::postconfig
