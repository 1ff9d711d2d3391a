// The generation group's 18 tools in the order the model is offered them.
#include "agent/tool/functool/functool.h"
#include "internal/canvasagent/tool/gentool/gen.h"
#include "internal/canvasagent/tool/gentool/gentool.h"
#include "internal/canvasagent/tool/gentool/kinds.h"

namespace corvanta::gentools {

namespace {

namespace ft = agent::tool::functool;

template <class T, class In, class Out>
canvastools::Entry entry(const std::shared_ptr<T>& t, const char* name, const char* display, const char* desc,
                         Result<Out> (T::*handler)(const Context&, In)) {
  auto tool = ft::MustNew<In, Out>({name, desc, ""}, [t, handler](const Context& ctx, In in) -> Result<Out> {
    return ((*t).*handler)(ctx, std::move(in));
  });
  return GenEntry(tool, display);
}

constexpr const char* kSubmitNode =
    "提交生成节点的统一入口，image/video/asr/tts 节点都用它。\n"
    "**先用节点自己的工具把参数配齐，这个工具只负责提交。**\n"
    "参考素材和连线输入会自动收集。\n"
    "**效果与用户点「生成」按钮完全一致。**";
constexpr const char* kListModels =
    "列出某类节点可用的生成模型。\n"
    "kind 取值：image / video / asr / tts。\n"
    "返回每个模型的 id、名称和描述，用于通过该类型带 model_id 的工具设置节点模型。\n"
    "需要详细能力时调该类型的 get_capabilities 工具。";
constexpr const char* kWait =
    "等待节点的生成任务出结论。不调用它，结果也会由画布自动回写到节点并下载到本机，不会丢；"
    "只在提交后需要拿结果继续干活时调用（截帧、拼接，或告诉用户成品在哪）。\n\n"
    "调用会阻塞到全部出结论或超时，返回每个节点的最终状态和本地文件路径；超时不代表失败，任务仍在继续。\n\n"
    "node_ids 留空则等待画布上所有还在生成中的节点。";
constexpr const char* kNodeStatus =
    "查询节点的生成状态：节点状态、任务号、云端地址、本地文件是否已落地、失败原因。"
    "只读、不阻塞，用于回答进展到哪了；要等到出结论请用 gen_wait。\n\n"
    "node_ids 留空则返回画布上所有带生成任务的节点。";
constexpr const char* kImageCaps =
    "读取 Image 节点的生成能力。\n"
    "返回节点当前模型（或指定模型）支持的比例、画质、生成数量上限和参考图上限。\n"
    "用于确定 image_set_params 的合法取值范围。";
constexpr const char* kImageConfig =
    "读取 Image 节点的当前配置。\n"
    "返回所有参数(model_id/prompt/ratio/quality/num) + 连线输入状态。\n"
    "用于确认节点是否已就绪、可以提交。";
constexpr const char* kImageSetModel = "设置 Image 节点的生成模型。\nmodel_id 从 gen_list_models(kind='image') 获取。";
constexpr const char* kImageSetPrompt = "设置 Image 节点的提示词。";
constexpr const char* kImageSetParams =
    "批量设置 Image 节点参数。\n可设置: model_id/prompt/ratio/quality/num\n指针字段为 nil 表示不修改该参数。";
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

void Register(canvastools::Registry& r, std::shared_ptr<canvas::Store> store, std::shared_ptr<apiclient::Client> client,
              std::shared_ptr<canvasgen::Service> gen) {
  auto g = std::make_shared<GenTools>(store, client, std::move(gen));
  auto img = std::make_shared<ImageTools>(store, client);
  auto vid = std::make_shared<VideoTools>(store, client);
  auto asr = std::make_shared<ASRTools>(store, client);
  auto tts = std::make_shared<TTSTools>(store, client);
  r.RegisterAll({
      entry(g, "gen_submit_node", "提交节点生成", kSubmitNode, &GenTools::submitNode),
      entry(g, "gen_list_models", "查询可用模型", kListModels, &GenTools::listModels),
      entry(g, "gen_wait", "等待生成完成", kWait, &GenTools::wait),
      entry(g, "gen_node_status", "查节点生成状态", kNodeStatus, &GenTools::nodeStatus),
      entry(img, "image_get_capabilities", "查询 Image 能力", kImageCaps, &ImageTools::GetCapabilities),
      entry(img, "image_get_config", "读取 Image 配置", kImageConfig, &ImageTools::GetConfig),
      entry(img, "image_set_model", "设置 Image 模型", kImageSetModel, &ImageTools::SetModel),
      entry(img, "image_set_prompt", "设置 Image 提示词", kImageSetPrompt, &ImageTools::SetPrompt),
      entry(img, "image_set_params", "批量设置 Image 参数", kImageSetParams, &ImageTools::SetParams),
      entry(vid, "video_get_capabilities", "查询 Video 能力", kVideoCaps, &VideoTools::GetCapabilities),
      entry(vid, "video_get_config", "读取 Video 配置", kVideoConfig, &VideoTools::GetConfig),
      entry(vid, "video_set_params", "批量设置 Video 参数", kVideoSetParams, &VideoTools::SetParams),
      entry(asr, "asr_get_capabilities", "查询 ASR 能力", kASRCaps, &ASRTools::GetCapabilities),
      entry(asr, "asr_get_config", "读取 ASR 配置", kASRConfig, &ASRTools::GetConfig),
      entry(asr, "asr_set_params", "批量设置 ASR 参数", kASRSetParams, &ASRTools::SetParams),
      entry(tts, "tts_get_capabilities", "查询 TTS 能力(含音色)", kTTSCaps, &TTSTools::GetCapabilities),
      entry(tts, "tts_get_config", "读取 TTS 配置", kTTSConfig, &TTSTools::GetConfig),
      entry(tts, "tts_set_params", "批量设置 TTS 参数", kTTSSetParams, &TTSTools::SetParams),
  });
}

}  // namespace corvanta::gentools
