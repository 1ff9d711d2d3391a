// The image tools of the generation group, kept apart from the others so that no one file
// instantiates every tool's argument and answer formats.
#include "internal/canvasagent/tool/gentool/kinds.h"
#include "internal/canvasagent/tool/gentool/register_entry.h"

namespace corvanta::gentools::detail {

namespace {

// Builds the registry entries for the image tools, pairing each tool name and display title with a
// description and an ImageTools handler. entry() deduces a tool's argument and answer types from
// its handler's signature. Each callback keeps a shared_ptr copy, so the one ImageTools object
// lives as long as any of the callbacks.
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
}  // namespace

std::vector<canvastools::Entry> imageEntries(std::shared_ptr<canvas::Store> store,
                                             std::shared_ptr<apiclient::Client> client) {
  // Both parameters are moved because this is their last use; all the entries below share this one
  // object and so the same store and client.
  auto img = std::make_shared<ImageTools>(std::move(store), std::move(client));
  return {
      entry(img, "image_get_capabilities", "查询 Image 能力", kImageCaps, &ImageTools::GetCapabilities),
      entry(img, "image_get_config", "读取 Image 配置", kImageConfig, &ImageTools::GetConfig),
      entry(img, "image_set_model", "设置 Image 模型", kImageSetModel, &ImageTools::SetModel),
      entry(img, "image_set_prompt", "设置 Image 提示词", kImageSetPrompt, &ImageTools::SetPrompt),
      entry(img, "image_set_params", "批量设置 Image 参数", kImageSetParams, &ImageTools::SetParams),
  };
}

}  // namespace corvanta::gentools::detail
