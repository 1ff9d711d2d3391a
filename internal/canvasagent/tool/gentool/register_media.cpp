// The video, ASR and TTS tools of the generation group, kept apart from the others so that no
// one file instantiates every tool's argument and answer formats.
#include "internal/canvasagent/tool/gentool/kinds.h"
#include "internal/canvasagent/tool/gentool/register_entry.h"

namespace corvanta::gentools::detail {

namespace {

// Builds the registry entries for the video, ASR and TTS tools. One object per node kind is
// created over the same store and client, and its capability, config and parameter handlers are
// wrapped by entry(), which takes the argument and answer types from each handler's signature. The
// callbacks share ownership of their object, so nothing else has to keep it alive. The
// descriptions also carry rules of use, such as fetching the voice list before setting voice_id.
constexpr const char* kVideoCaps =
    "读取 Video 节点的生成能力。\n返回当前模型支持的比例、画质、生成模式、时长范围、参考素材上限等。";
constexpr const char* kVideoConfig = "读取 Video 节点的当前配置。\n返回所有参数 + 连线输入状态(参考图/参考视频/音频)。";
constexpr const char* kVideoSetParams =
    "批量设置 Video 节点参数。\n可设置: model_id/prompt/ratio/quality/gen_mode/seconds/draft\n指针字段为 nil "
    "表示不修改该参数。";
constexpr const char* kASRCaps = "读取 ASR 节点的识别能力。\n返回模型信息和支持的语言。";
constexpr const char* kASRConfig =
    "读取 ASR 节点的当前配置。\n返回 model_id/audio_url/language_hints + 音频连线状态。\naudio_url 优先从上游 "
    "audio/tts "
    "节点连线自动获取。";
constexpr const char* kASRSetParams =
    "批量设置 ASR 节点参数。\n可设置: model_id/audio_url/language_hints\n**推荐优先连接上游 audio/tts 节点**,audio_url "
    "会自动获取。";
constexpr const char* kTTSCaps =
    "读取 TTS 节点的合成能力和音色列表。\n"
    "返回该模型所有音色的 id/name/gender/description/demo_url。\n"
    "**必须先调用本工具拿到音色列表，再据此设置 voice_id。**";
constexpr const char* kTTSConfig =
    "读取 TTS 节点的当前配置。\n返回 model_id/voice_id/text/rate/pitch/volume + 文本连线状态。\ntext 优先从上游 text "
    "节点连线自动获取。";
constexpr const char* kTTSSetParams =
    "批量设置 TTS 节点参数。\n"
    "可设置: model_id/voice_id/text/rate/pitch/volume\n"
    "**voice_id 必须从 tts_get_capabilities 返回的音色列表中选择。**\n"
    "text 也可以来自连线的上游 text 节点。";

}  // namespace

std::vector<canvastools::Entry> mediaEntries(std::shared_ptr<canvas::Store> store,
                                             std::shared_ptr<apiclient::Client> client) {
  // The first two objects receive copies of the pointers and only the last takes them by move;
  // moving earlier would hand null pointers to the objects built after it.
  auto vid = std::make_shared<VideoTools>(store, client);
  auto asr = std::make_shared<ASRTools>(store, client);
  auto tts = std::make_shared<TTSTools>(std::move(store), std::move(client));
  // The order of this list is the order in which the tools are offered, so a new tool belongs
  // beside those of its kind.
  return {
      entry(vid, "video_get_capabilities", "查询 Video 能力", kVideoCaps, &VideoTools::GetCapabilities),
      entry(vid, "video_get_config", "读取 Video 配置", kVideoConfig, &VideoTools::GetConfig),
      entry(vid, "video_set_params", "批量设置 Video 参数", kVideoSetParams, &VideoTools::SetParams),
      entry(asr, "asr_get_capabilities", "查询 ASR 能力", kASRCaps, &ASRTools::GetCapabilities),
      entry(asr, "asr_get_config", "读取 ASR 配置", kASRConfig, &ASRTools::GetConfig),
      entry(asr, "asr_set_params", "批量设置 ASR 参数", kASRSetParams, &ASRTools::SetParams),
      entry(tts, "tts_get_capabilities", "查询 TTS 能力(含音色)", kTTSCaps, &TTSTools::GetCapabilities),
      entry(tts, "tts_get_config", "读取 TTS 配置", kTTSConfig, &TTSTools::GetConfig),
      entry(tts, "tts_set_params", "批量设置 TTS 参数", kTTSSetParams, &TTSTools::SetParams),
  };
}

}  // namespace corvanta::gentools::detail
