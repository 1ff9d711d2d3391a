// Records of the model list endpoints: the server's generic entries and the typed models.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/apiclient/fields.h"

namespace corvanta::apiclient {

// The generic entry for every kind of model. The list calls convert it into the typed models
// below, and the capabilities text decides which details those receive.
struct modelBrief {
  int64_t id = 0;
  std::string biz_type;
  std::string name;
  std::string description;
  // It is a string inside the outer JSON, so it needs a second parse, done by parseCapabilities.
  std::string capabilities;  // a JSON object as text; empty when none
  std::vector<std::string> formats;
};
inline auto json_fields(const modelBrief*) {
  using T = modelBrief;
  return json::fields(CV_F(T, id), CV_F(T, biz_type), CV_F(T, name), CV_F(T, description), CV_F(T, capabilities),
                      CV_F(T, formats));
}

// Decoded from modelBrief's capabilities text. Keys absent from that text leave the defaults here.
struct ImageCapabilities {
  int64_t ref_image_num = 0;
  // ListImageModels replaces a value of 0 or below with 4, so the default is not what its callers
  // see.
  int64_t max_gen_num = 0;
  std::vector<std::string> ratios;
  std::vector<std::string> gen_modes;
  // The spelling is the JSON key; changing it would stop the values from being decoded.
  std::vector<std::string> qualitys;
};
inline auto json_fields(const ImageCapabilities*) {
  using T = ImageCapabilities;
  return json::fields(CV_F(T, ref_image_num), CV_F(T, max_gen_num), CV_F(T, ratios), CV_F(T, gen_modes),
                      CV_F(T, qualitys));
}

// ListImageModels fills this by position with id, name, description and then empty capabilities,
// so the member order matters. VideoModel is filled the same way.
struct ImageModel {
  int64_t id = 0;
  std::string name;
  std::string description;
  ImageCapabilities capabilities;
};
inline auto json_fields(const ImageModel*) {
  using T = ImageModel;
  return json::fields(CV_F(T, id), CV_F(T, name), CV_F(T, description), CV_F(T, capabilities));
}

// Extends the image limits with reference video and audio counts, a range of seconds and draft
// support.
struct VideoCapabilities {
  int64_t ref_image_num = 0;
  int64_t ref_video_num = 0;
  int64_t ref_audio_num = 0;
  // Raised to 4 by ListVideoModels when absent, 0 or negative.
  int64_t max_gen_num = 0;
  std::vector<std::string> ratios;
  std::vector<std::string> gen_modes;
  std::vector<std::string> qualitys;
  // Both bounds stay 0 when the capability text omits them; unlike max_gen_num they get no
  // fallback.
  int64_t min_seconds = 0;
  int64_t max_seconds = 0;
  bool support_draft = false;
};
inline auto json_fields(const VideoCapabilities*) {
  using T = VideoCapabilities;
  return json::fields(CV_F(T, ref_image_num), CV_F(T, ref_video_num), CV_F(T, ref_audio_num), CV_F(T, max_gen_num),
                      CV_F(T, ratios), CV_F(T, gen_modes), CV_F(T, qualitys), CV_F(T, min_seconds),
                      CV_F(T, max_seconds), CV_F(T, support_draft));
}

struct VideoModel {
  int64_t id = 0;
  std::string name;
  std::string description;
  VideoCapabilities capabilities;
};
inline auto json_fields(const VideoModel*) {
  using T = VideoModel;
  return json::fields(CV_F(T, id), CV_F(T, name), CV_F(T, description), CV_F(T, capabilities));
}

// Every value is a plain default until the text is parsed, so a token limit of 0 can mean that
// none was stated.
struct LLMCapabilities {
  int64_t max_context_tokens = 0;
  int64_t max_output_tokens = 0;
  bool support_image_input = false;
  bool support_audio_input = false;
  bool support_video_input = false;
  bool support_audio_output = false;
  bool support_reasoning = false;
  std::vector<std::string> reasoning_efforts;
  std::vector<std::string> route_formats;
};
inline auto json_fields(const LLMCapabilities*) {
  using T = LLMCapabilities;
  return json::fields(CV_F(T, max_context_tokens), CV_F(T, max_output_tokens), CV_F(T, support_image_input),
                      CV_F(T, support_audio_input), CV_F(T, support_video_input), CV_F(T, support_audio_output),
                      CV_F(T, support_reasoning), CV_F(T, reasoning_efforts), CV_F(T, route_formats));
}

// Used for LLM and script models alike.
struct LLMModel {
  int64_t id = 0;
  std::string name;
  std::string description;
  // Copied from the brief's own list, whereas route_formats in LLMCapabilities comes out of the
  // capability text. It sits before capabilities, and toLLMModels relies on that position.
  std::vector<std::string> formats;
  LLMCapabilities capabilities;
};
inline auto json_fields(const LLMModel*) {
  using T = LLMModel;
  return json::fields(CV_F(T, id), CV_F(T, name), CV_F(T, description), CV_F(T, formats), CV_F(T, capabilities));
}

// No capabilities are defined for this kind; the empty field list lets ASRModel still include the
// member in its JSON.
struct ASRCapabilities {};
inline auto json_fields(const ASRCapabilities*) { return json::fields(); }
// Empty for the same reason, but a separate type, so either kind can gain fields without touching
// the other.
struct TTSCapabilities {};
inline auto json_fields(const TTSCapabilities*) { return json::fields(); }

// Has the same leading members as the other models; ListASRModels fills them by position.
struct ASRModel {
  int64_t id = 0;
  std::string name;
  std::string description;
  ASRCapabilities capabilities;
};
inline auto json_fields(const ASRModel*) {
  using T = ASRModel;
  return json::fields(CV_F(T, id), CV_F(T, name), CV_F(T, description), CV_F(T, capabilities));
}

// Mirrors ASRModel and differs only in its capabilities type.
struct TTSModel {
  int64_t id = 0;
  std::string name;
  std::string description;
  TTSCapabilities capabilities;
};
inline auto json_fields(const TTSModel*) {
  using T = TTSModel;
  return json::fields(CV_F(T, id), CV_F(T, name), CV_F(T, description), CV_F(T, capabilities));
}

}  // namespace corvanta::apiclient
