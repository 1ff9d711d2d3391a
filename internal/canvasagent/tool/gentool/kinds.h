// The per-kind tools that read what a model can do, report a node's generation settings
// with its inputs and readiness, and write settings into the node.
#pragma once

#include "internal/canvasagent/tool/gentool/common.h"

namespace corvanta::gentools {

// Holds no data and serves as a template argument: it gives the shared input types their field
// descriptions and makes CapabilitiesIn<ImageKind> a different type from the video one.
struct ImageKind {
  static constexpr const char* kNode = "image 节点 id";
  static constexpr const char* kModel = "查询指定模型的能力,留空则用节点当前模型";
};
struct VideoKind {
  static constexpr const char* kNode = "video 节点 id";
  static constexpr const char* kModel = "查询指定模型的能力,留空则用节点当前模型";
};
struct ASRKind {
  static constexpr const char* kNode = "asr 节点 id";
  static constexpr const char* kModel = "查询指定模型的能力,留空则用节点当前模型";
};
// The model text speaks of voices, since for this kind GetCapabilities returns the voice list of
// the model.
struct TTSKind {
  static constexpr const char* kNode = "tts 节点 id";
  static constexpr const char* kModel = "查询指定模型的音色列表,留空则用节点当前模型";
};

// One input shape for all four kinds; K changes only the descriptions, not the members.
template <class K>
struct CapabilitiesIn {
  std::string NodeID;
  // Left out, or below 1, it makes GetCapabilities use the model stored on the node.
  std::optional<int64_t> ModelID;
};
// The pointer is unnamed and never read: its type alone selects this overload. The other
// json_fields functions here work the same way.
template <class K>
auto json_fields(const CapabilitiesIn<K>*) {
  return json::fields(json::field(&CapabilitiesIn<K>::NodeID, "node_id").desc(K::kNode),
                      json::field(&CapabilitiesIn<K>::ModelID, "model_id").omitempty().desc(K::kModel));
}

// The node id is enough, because GetConfig takes everything else from the canvas snapshot.
template <class K>
struct ConfigIn {
  std::string NodeID;
};
template <class K>
auto json_fields(const ConfigIn<K>*) {
  return json::fields(json::field(&ConfigIn<K>::NodeID, "node_id").desc(K::kNode));
}

// ---- image ----
struct ImageCapabilitiesOut {
  // GetCapabilities fills this struct by position, so moving or inserting a member means changing
  // the initializer with it.
  int64_t ModelID = 0;
  std::string ModelName;
  std::vector<std::string> Ratios, Qualities;
  // Limits of the model, taken from max_gen_num and ref_image_num, not settings of the node.
  int64_t MaxNum = 0, MaxRefImages = 0;
  std::string Message;
};
inline auto json_fields(const ImageCapabilitiesOut*) {
  using O = ImageCapabilitiesOut;
  return json::fields(json::field(&O::ModelID, "model_id"), json::field(&O::ModelName, "model_name"),
                      json::field(&O::Ratios, "ratios"), json::field(&O::Qualities, "qualities"),
                      json::field(&O::MaxNum, "max_num"), json::field(&O::MaxRefImages, "max_ref_images"),
                      json::field(&O::Message, "message"));
}
struct ImageConfigOut {
  // Zero stands for no model chosen, and GetConfig then asks for one before it looks at the
  // prompt.
  int64_t ModelID = 0;
  std::string Prompt, Ratio, Quality;
  int64_t Num = 0;
  // Mixes references kept on the node with those found over edges, in that order.
  std::vector<RefItem> RefImages;
  // Status is copied from the node as it stands, while Message is worked out from the settings;
  // the two are independent.
  std::string Status, Message;
};
// ref_images is marked null_when_empty, which the ratios and qualities of ImageCapabilitiesOut are
// not.
inline auto json_fields(const ImageConfigOut*) {
  using O = ImageConfigOut;
  return json::fields(json::field(&O::ModelID, "model_id"), json::field(&O::Prompt, "prompt"),
                      json::field(&O::Ratio, "ratio"), json::field(&O::Quality, "quality"), json::field(&O::Num, "num"),
                      json::field(&O::RefImages, "ref_images").null_when_empty(), json::field(&O::Status, "status"),
                      json::field(&O::Message, "message"));
}
// Both values are needed. The id is a plain integer rather than an optional, and its default of 0
// is refused by SetModel.
struct SetModelIn {
  std::string NodeID;
  int64_t ModelID = 0;
};
inline auto json_fields(const SetModelIn*) {
  return json::fields(json::field(&SetModelIn::NodeID, "node_id").desc("image 节点 id"),
                      json::field(&SetModelIn::ModelID, "model_id").desc("模型 id,从 gen_list_models 获取"));
}
// The prompt is a plain string, so an omitted one and an empty one look alike, and SetPrompt
// refuses both.
struct SetPromptIn {
  std::string NodeID;
  std::string Prompt;
};
inline auto json_fields(const SetPromptIn*) {
  return json::fields(json::field(&SetPromptIn::NodeID, "node_id").desc("image 节点 id"),
                      json::field(&SetPromptIn::Prompt, "prompt").desc("生成提示词"));
}
// The optionals tell "not supplied" from an empty or zero value: an absent ratio is skipped, while
// a supplied empty string is written. ModelID is the exception, as values below 1 are skipped too.
struct ImageSetParamsIn {
  std::string NodeID;
  std::optional<int64_t> ModelID;
  std::optional<std::string> Prompt, Ratio, Quality;
  std::optional<int64_t> Num;
};
// node_id is the one field without omitempty, since a write has to name its node.
inline auto json_fields(const ImageSetParamsIn*) {
  using I = ImageSetParamsIn;
  return json::fields(json::field(&I::NodeID, "node_id").desc("image 节点 id"),
                      json::field(&I::ModelID, "model_id").omitempty().desc("模型 id"),
                      json::field(&I::Prompt, "prompt").omitempty().desc("生成提示词"),
                      json::field(&I::Ratio, "ratio").omitempty().desc("画面比例,如 16:9、9:16、1:1"),
                      json::field(&I::Quality, "quality").omitempty().desc("画质档位,如 standard、hd"),
                      json::field(&I::Num, "num").omitempty().desc("生成数量"));
}

// The one kind with separate tools for model and prompt beside SetParams, and its readiness
// messages point to those two.
class ImageTools : public KindTools {
 public:
  // The client may be null: GetCapabilities and SetModel then return ErrGenUnavailable, while the
  // other methods do not consult it themselves.
  ImageTools(std::shared_ptr<canvas::Store> s, std::shared_ptr<apiclient::Client> c)
      : KindTools(std::move(s), std::move(c), "image") {}
  Result<ImageCapabilitiesOut> GetCapabilities(const Context& ctx, CapabilitiesIn<ImageKind> in);
  Result<ImageConfigOut> GetConfig(const Context& ctx, ConfigIn<ImageKind> in);
  Result<WriteOut> SetModel(const Context& ctx, SetModelIn in);
  Result<WriteOut> SetPrompt(const Context& ctx, SetPromptIn in);
  // Writes a positive model id without looking it up, which is what SetModel adds.
  Result<WriteOut> SetParams(const Context& ctx, ImageSetParamsIn in);
};

// ---- video ----
struct VideoCapabilitiesOut {
  // Filled by position in GetCapabilities, so the member order is part of the contract with that
  // initializer.
  int64_t ModelID = 0;
  std::string ModelName;
  std::vector<std::string> Ratios, Qualities, GenModes;
  // Same-typed neighbours: swapping two of them here without the initializer would still compile
  // and report one limit as another.
  int64_t MinSeconds = 0, MaxSeconds = 0, MaxRefImages = 0, MaxRefVideos = 0, MaxRefAudio = 0;
  bool SupportDraft = false;
  std::string Message;
};
inline auto json_fields(const VideoCapabilitiesOut*) {
  using O = VideoCapabilitiesOut;
  return json::fields(json::field(&O::ModelID, "model_id"), json::field(&O::ModelName, "model_name"),
                      json::field(&O::Ratios, "ratios"), json::field(&O::Qualities, "qualities"),
                      json::field(&O::GenModes, "gen_modes"), json::field(&O::MinSeconds, "min_seconds"),
                      json::field(&O::MaxSeconds, "max_seconds"), json::field(&O::MaxRefImages, "max_ref_images"),
                      json::field(&O::MaxRefVideos, "max_ref_videos"), json::field(&O::MaxRefAudio, "max_ref_audio"),
                      json::field(&O::SupportDraft, "support_draft"), json::field(&O::Message, "message"));
}
struct VideoConfigOut {
  // A ModelID of 0 or an empty Prompt keeps the node from being reported as ready; the other
  // settings are shown as stored.
  int64_t ModelID = 0;
  std::string Prompt, Ratio, Quality, GenMode;
  int64_t Seconds = 0;
  bool Draft = false;
  // RefAudio also takes connected tts nodes, because their output serves as audio input.
  std::vector<RefItem> RefImages, RefVideos, RefAudio;
  std::string Status, Message;
};
inline auto json_fields(const VideoConfigOut*) {
  using O = VideoConfigOut;
  return json::fields(json::field(&O::ModelID, "model_id"), json::field(&O::Prompt, "prompt"),
                      json::field(&O::Ratio, "ratio"), json::field(&O::Quality, "quality"),
                      json::field(&O::GenMode, "gen_mode"), json::field(&O::Seconds, "seconds"),
                      json::field(&O::Draft, "draft"), json::field(&O::RefImages, "ref_images").null_when_empty(),
                      json::field(&O::RefVideos, "ref_videos").null_when_empty(),
                      json::field(&O::RefAudio, "ref_audio").null_when_empty(), json::field(&O::Status, "status"),
                      json::field(&O::Message, "message"));
}
// Carries every setting of the kind in one call; SetParams writes those present and fails if none
// is usable.
struct VideoSetParamsIn {
  std::string NodeID;
  std::optional<int64_t> ModelID;
  std::optional<std::string> Prompt, Ratio, Quality, GenMode;
  std::optional<int64_t> Seconds;
  // Three states are needed here: absent is skipped, while true and false are both written.
  std::optional<bool> Draft;
};
inline auto json_fields(const VideoSetParamsIn*) {
  using I = VideoSetParamsIn;
  return json::fields(json::field(&I::NodeID, "node_id").desc("video 节点 id"),
                      json::field(&I::ModelID, "model_id").omitempty().desc("模型 id"),
                      json::field(&I::Prompt, "prompt").omitempty().desc("生成提示词"),
                      json::field(&I::Ratio, "ratio").omitempty().desc("画面比例"),
                      json::field(&I::Quality, "quality").omitempty().desc("画质档位"),
                      json::field(&I::GenMode, "gen_mode").omitempty().desc("生成模式"),
                      json::field(&I::Seconds, "seconds").omitempty().desc("时长(秒)"),
                      json::field(&I::Draft, "draft").omitempty().desc("是否样片模式"));
}

// Model and prompt have no tools of their own here, so the errors and messages of this class point
// to video_set_params for both.
class VideoTools : public KindTools {
 public:
  VideoTools(std::shared_ptr<canvas::Store> s, std::shared_ptr<apiclient::Client> c)
      : KindTools(std::move(s), std::move(c), "video") {}
  Result<VideoCapabilitiesOut> GetCapabilities(const Context& ctx, CapabilitiesIn<VideoKind> in);
  Result<VideoConfigOut> GetConfig(const Context& ctx, ConfigIn<VideoKind> in);
  Result<WriteOut> SetParams(const Context& ctx, VideoSetParamsIn in);
};

// ---- asr ----
struct ASRCapabilitiesOut {
  // Filled by position. Message repeats the name and description in one line of text.
  int64_t ModelID = 0;
  std::string ModelName, Description, Message;
};
inline auto json_fields(const ASRCapabilitiesOut*) {
  using O = ASRCapabilitiesOut;
  return json::fields(json::field(&O::ModelID, "model_id"), json::field(&O::ModelName, "model_name"),
                      json::field(&O::Description, "description"), json::field(&O::Message, "message"));
}
struct ASRConfigOut {
  int64_t ModelID = 0;
  // Reported even when AudioInput is set, although the readiness message then speaks of the
  // connected node.
  std::string AudioURL;
  std::vector<std::string> LanguageHints;
  // A single item, not a list: GetConfig takes the first connected audio or tts node and leaves
  // this empty without one.
  std::optional<RefItem> AudioInput;
  std::string Status, Message;
};
inline auto json_fields(const ASRConfigOut*) {
  using O = ASRConfigOut;
  return json::fields(json::field(&O::ModelID, "model_id"), json::field(&O::AudioURL, "audio_url"),
                      json::field(&O::LanguageHints, "language_hints").null_when_empty(),
                      json::field(&O::AudioInput, "audio_input"), json::field(&O::Status, "status"),
                      json::field(&O::Message, "message"));
}
struct ASRSetParamsIn {
  std::string NodeID;
  std::optional<int64_t> ModelID;
  std::optional<std::string> AudioURL;
  // An optional around a list separates two requests: absent hints are not written, while an empty
  // list is written as an empty array.
  std::optional<std::vector<std::string>> LanguageHints;
};
inline auto json_fields(const ASRSetParamsIn*) {
  using I = ASRSetParamsIn;
  return json::fields(
      json::field(&I::NodeID, "node_id").desc("asr 节点 id"),
      json::field(&I::ModelID, "model_id").omitempty().desc("模型 id"),
      json::field(&I::AudioURL, "audio_url").omitempty().desc("音频地址"),
      json::field(&I::LanguageHints, "language_hints").omitempty().desc("语言提示列表,如 [\"zh\",\"en\"]"));
}

// Recognition needs a model and one audio source, either a connected node or a stored address;
// language hints do not affect readiness.
class ASRTools : public KindTools {
 public:
  ASRTools(std::shared_ptr<canvas::Store> s, std::shared_ptr<apiclient::Client> c)
      : KindTools(std::move(s), std::move(c), "asr") {}
  Result<ASRCapabilitiesOut> GetCapabilities(const Context& ctx, CapabilitiesIn<ASRKind> in);
  Result<ASRConfigOut> GetConfig(const Context& ctx, ConfigIn<ASRKind> in);
  Result<WriteOut> SetParams(const Context& ctx, ASRSetParamsIn in);
};

// ---- tts ----
struct VoiceInfo {
  // TTSCapabilitiesOut::Voices gets these by position from the client's voices, and four of the
  // members are strings, so their order must match that initializer.
  int64_t ID = 0;
  std::string Name, Gender, Description, DemoURL;
};
inline auto json_fields(const VoiceInfo*) {
  return json::fields(json::field(&VoiceInfo::ID, "id"), json::field(&VoiceInfo::Name, "name"),
                      json::field(&VoiceInfo::Gender, "gender"), json::field(&VoiceInfo::Description, "description"),
                      json::field(&VoiceInfo::DemoURL, "demo_url"));
}
struct TTSCapabilitiesOut {
  // Echoes the node id of the request; the capability results of the other kinds have no such
  // field.
  std::string NodeID;
  int64_t ModelID = 0;
  std::string ModelName, Description;
  std::vector<VoiceInfo> Voices;
  std::string Message;
};
inline auto json_fields(const TTSCapabilitiesOut*) {
  using O = TTSCapabilitiesOut;
  return json::fields(json::field(&O::NodeID, "node_id"), json::field(&O::ModelID, "model_id"),
                      json::field(&O::ModelName, "model_name"), json::field(&O::Description, "description"),
                      json::field(&O::Voices, "voices").null_when_empty(), json::field(&O::Message, "message"));
}
struct TTSConfigOut {
  // Both ids must be nonzero before GetConfig looks for a text source.
  int64_t ModelID = 0, VoiceID = 0;
  std::string Text;
  // These zeros do not reach the caller: GetConfig turns a zero rate or pitch into 1.0 and a zero
  // volume into 100.
  double Rate = 0, Pitch = 0;
  int64_t Volume = 0;
  // Names the first connected text node; its url is left blank and its text is not copied here.
  std::optional<RefItem> TextInput;
  std::string Status, Message;
};
inline auto json_fields(const TTSConfigOut*) {
  using O = TTSConfigOut;
  return json::fields(json::field(&O::ModelID, "model_id"), json::field(&O::VoiceID, "voice_id"),
                      json::field(&O::Text, "text"), json::field(&O::Rate, "rate"), json::field(&O::Pitch, "pitch"),
                      json::field(&O::Volume, "volume"), json::field(&O::TextInput, "text_input"),
                      json::field(&O::Status, "status"), json::field(&O::Message, "message"));
}
struct TTSSetParamsIn {
  std::string NodeID;
  // Values below 1 are treated as absent for both ids.
  std::optional<int64_t> ModelID, VoiceID;
  std::optional<std::string> Text;
  std::optional<double> Rate, Pitch;
  std::optional<int64_t> Volume;
};
inline auto json_fields(const TTSSetParamsIn*) {
  using I = TTSSetParamsIn;
  return json::fields(json::field(&I::NodeID, "node_id").desc("tts 节点 id"),
                      json::field(&I::ModelID, "model_id").omitempty().desc("模型 id"),
                      json::field(&I::VoiceID, "voice_id").omitempty().desc("音色 id"),
                      json::field(&I::Text, "text").omitempty().desc("待合成文本"),
                      json::field(&I::Rate, "rate").omitempty().desc("语速 0.5-2.0"),
                      json::field(&I::Pitch, "pitch").omitempty().desc("音高 0.5-2.0"),
                      json::field(&I::Volume, "volume").omitempty().desc("音量 50-100"));
}

// The calls build on each other: a model has to be known before GetCapabilities can list voices,
// and a voice id from that list then goes into SetParams.
class TTSTools : public KindTools {
 public:
  TTSTools(std::shared_ptr<canvas::Store> s, std::shared_ptr<apiclient::Client> c)
      : KindTools(std::move(s), std::move(c), "tts") {}
  Result<TTSCapabilitiesOut> GetCapabilities(const Context& ctx, CapabilitiesIn<TTSKind> in);
  Result<TTSConfigOut> GetConfig(const Context& ctx, ConfigIn<TTSKind> in);
  Result<WriteOut> SetParams(const Context& ctx, TTSSetParamsIn in);
};

}  // namespace corvanta::gentools
