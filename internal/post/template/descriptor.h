// A frame template's descriptor, its JSON sidecar ("<id>.meta.json") and the two ways of
// turning loose values into field values: MergeParams for rendering a user's parameters and
// SanitizeAIContent for a language model's answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/post/template/placeholders.h"

namespace corvanta::post::tpl {

struct Canvas {
  int Width = 0;
  int Height = 0;
  int FPS = 0;
};

struct VideoSlot {
  std::string Mode;
  std::string Selector;
  std::string Fit;
};

struct Capabilities {
  bool TransparentOverlay = false;
  bool Animated = false;
  bool Network = false;
};

struct Descriptor {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Category = "html";
  std::string Engine = "html";
  tpl::Canvas Canvas;
  std::string Entry;
  std::string Preview;
  std::vector<ParamField> Params;
  tpl::Params Defaults;
  VideoSlot Video;
  std::string Background = "#000000";
  std::vector<std::string> Tags;
  Capabilities Caps;
  bool Builtin = false;
  bool HasUserCopy = false;

  std::optional<ParamField> Field(std::string_view key) const;
  std::vector<ParamField> AISchema() const;
  // Checks identity, entry and canvas; fills the video slot defaults.
  Result<void> Validate();
};

struct VideoMeta {
  std::string mode;
  std::string selector;
  std::string fit;
};
inline auto json_fields(const VideoMeta*) {
  return json::fields(json::field(&VideoMeta::mode, "mode"), json::field(&VideoMeta::selector, "selector"),
                      json::field(&VideoMeta::fit, "fit"));
}

struct FieldMeta {
  std::string Label;
  std::string Description;
  std::string Type;
  std::optional<bool> AI;
  int64_t MaxLength = 0;
  int64_t MaxItems = 0;
  std::optional<double> Min;
  std::optional<double> Max;
  std::vector<std::string> Options;
  std::string Font;
  std::string Color;
};
inline auto json_fields(const FieldMeta*) {
  return json::fields(json::field(&FieldMeta::Label, "label"), json::field(&FieldMeta::Description, "description"),
                      json::field(&FieldMeta::Type, "type"), json::field(&FieldMeta::AI, "ai"),
                      json::field(&FieldMeta::MaxLength, "maxLength"), json::field(&FieldMeta::MaxItems, "maxItems"),
                      json::field(&FieldMeta::Min, "min"), json::field(&FieldMeta::Max, "max"),
                      json::field(&FieldMeta::Options, "options").null_when_empty(),
                      json::field(&FieldMeta::Font, "font"), json::field(&FieldMeta::Color, "color"));
}

// The sidecar.
struct Meta {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Background;
  std::string Preview;
  std::vector<std::string> Tags;
  int FPS = 0;
  VideoMeta Video;
  std::map<std::string, FieldMeta> Fields;

  // Applies the sidecar to a freshly scanned descriptor; `dir` is the HTML file's folder.
  void apply(Descriptor& d, const std::string& dir) const;
};
inline auto json_fields(const Meta*) {
  return json::fields(json::field(&Meta::ID, "id"), json::field(&Meta::Name, "name"),
                      json::field(&Meta::Description, "description"), json::field(&Meta::Background, "background"),
                      json::field(&Meta::Preview, "preview"), json::field(&Meta::Tags, "tags").null_when_empty(),
                      json::field(&Meta::FPS, "fps"), json::field(&Meta::Video, "video"),
                      json::field(&Meta::Fields, "fields").null_when_empty());
}

// A missing file gives no sidecar and no error.
Result<std::optional<Meta>> loadMeta(const std::string& path);
// The sidecar's file text: every key, two-blank indent, one final line feed.
Result<std::string> encodeMeta(const Meta& m);
std::string findPreview(const std::string& dir, const std::string& id);
Params DefaultsFromFields(const std::vector<ParamField>& fields);

struct Merged {
  Params values;
  std::vector<std::string> warnings;
};
Merged MergeParams(const Descriptor* d, const Params* params);
Merged SanitizeAIContent(const Descriptor* d, const Params* answer);

Result<json::Value> normalizeFieldValue(const json::Value& v, bool ai, const ParamField& f);
std::string sanitizeText(std::string_view s, int64_t limit);

}  // namespace corvanta::post::tpl
