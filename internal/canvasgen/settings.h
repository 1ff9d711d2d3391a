// Generation settings of a node: the overrides a submission may bring, the node types
// that can be generated, the merge of node data and overrides, the checks of required
// settings and the node-data entries that record them. Pure computation, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/canvasagent/canvas/model.h"
#include "internal/canvasref/media.h"

namespace corvanta::canvasgen {

// Overrides of a node's settings; a given field overrides even when zero or empty. As
// JSON, an absent or null key is not given.
struct Params {
  std::optional<int64_t> ModelID;
  std::optional<std::string> Prompt;
  std::optional<std::string> Ratio;
  std::optional<std::string> Quality;
  std::optional<int> Num;
  std::optional<std::string> GenMode;
  std::optional<int> Seconds;
  std::optional<bool> Draft;
  std::optional<std::vector<std::string>> LanguageHints;
  std::optional<std::string> AudioURL;
  std::optional<int64_t> VoiceID;
  std::optional<std::string> Text;
  std::optional<double> Rate;
  std::optional<double> Pitch;
  std::optional<int> Volume;
  std::optional<std::vector<canvasref::Media>> RefMedia;
};
inline auto json_fields(const Params*) {
  using P = Params;
  return json::fields(json::field(&P::ModelID, "model_id"), json::field(&P::Prompt, "prompt"),
                      json::field(&P::Ratio, "ratio"), json::field(&P::Quality, "quality"), json::field(&P::Num, "num"),
                      json::field(&P::GenMode, "gen_mode"), json::field(&P::Seconds, "seconds"),
                      json::field(&P::Draft, "draft"), json::field(&P::LanguageHints, "language_hints"),
                      json::field(&P::AudioURL, "audio_url"), json::field(&P::VoiceID, "voice_id"),
                      json::field(&P::Text, "text"), json::field(&P::Rate, "rate"), json::field(&P::Pitch, "pitch"),
                      json::field(&P::Volume, "volume"), json::field(&P::RefMedia, "ref_media"));
}

// The merged settings of one submission.
struct settings {
  int64_t modelID = 0;
  std::string prompt, ratio, quality;
  int num = 0;
  std::string genMode;
  int seconds = 0;
  bool draft = false;
  std::vector<std::string> languageHints;
  std::string audioURL;
  int64_t voiceID = 0;
  std::string text;
  double rate = 0, pitch = 0;
  int volume = 0;
  std::vector<canvasref::Media> refMedia;

  // The node-data entries that record these settings for a kind (null entries remove
  // their key when written through update_node).
  json::Value fields(const std::string& kind) const;
};

// The generation kind of a node type and the reference kinds it accepts.
struct Spec {
  std::string kind;
  std::vector<std::string> refKinds;
};
// None for a type that cannot be generated.
std::optional<Spec> specOf(const std::string& node_type);

// Node data first (entries of another type read as zero), then every given override.
settings merge(const canvas::Node& n, const Params& p);

// The first missing required setting, as the user reads it.
Result<void> validate(const settings& s, const std::string& kind);

}  // namespace corvanta::canvasgen
