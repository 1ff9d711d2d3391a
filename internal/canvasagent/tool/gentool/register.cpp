// The generation group's 18 tools in the order the model is offered them: the submission tools
// here, the image tools in register_image.cpp, the video, ASR and TTS tools in register_media.cpp.
#include "internal/canvasagent/tool/gentool/gen.h"
#include "internal/canvasagent/tool/gentool/gentool.h"
#include "internal/canvasagent/tool/gentool/register_entry.h"

namespace corvanta::gentools {

namespace {

using detail::entry;

// These texts are what the model reads when choosing a tool, so they must stay in step with the
// tool names and behaviour they mention.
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
}  // namespace

// Builds one flat list and hands it over in a single RegisterAll call, so the order of the list
// fixes the order of the tools.
void Register(canvastools::Registry& r, std::shared_ptr<canvas::Store> store, std::shared_ptr<apiclient::Client> client,
              std::shared_ptr<canvasgen::Service> gen) {
  // store and client are copied because the image and media entries below need them too; gen has
  // its last use here and is moved. The four entries share this one GenTools object through g.
  auto g = std::make_shared<GenTools>(store, client, std::move(gen));
  std::vector<canvastools::Entry> entries{
      entry(g, "gen_submit_node", "提交节点生成", kSubmitNode, &GenTools::submitNode),
      entry(g, "gen_list_models", "查询可用模型", kListModels, &GenTools::listModels),
      entry(g, "gen_wait", "等待生成完成", kWait, &GenTools::wait),
      entry(g, "gen_node_status", "查节点生成状态", kNodeStatus, &GenTools::nodeStatus),
  };
  // Image entries must be appended before the media ones to keep the order stated at the top. The
  // reference is not const, so each entry can be moved.
  for (auto& e : detail::imageEntries(store, client)) entries.push_back(std::move(e));
  for (auto& e : detail::mediaEntries(store, client)) entries.push_back(std::move(e));
  r.RegisterAll(entries);
}

}  // namespace corvanta::gentools
