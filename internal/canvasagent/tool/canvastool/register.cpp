// The canvas group's tools, their descriptions and their place in the registry.
#include "agent/tool/functool/functool.h"
#include "internal/canvasagent/tool/canvastool/tools.h"

namespace corvanta::canvastools {

namespace {

namespace ft = agent::tool::functool;

// Publishes the canvas handlers as tools that a model can call. The template wraps a handler,
// given as a member function pointer, in a typed tool and pairs it with a display name, an
// approval flag and the "canvas" group; input and output types are deduced from the handler's
// signature. The description texts are what the model goes by, so they must change together with
// the handlers. Register builds one Tools object, which the wrapped handlers share, and offers the
// picking tool only when there is a picker.
template <class In, class Out>
Entry entry(const std::shared_ptr<Tools>& t, const char* name, const char* display, bool approval, const char* desc,
            Result<Out> (Tools::*handler)(const Context&, In)) {
  // The lambda holds its own shared_ptr, so the Tools object lives as long as a tool that calls
  // it.
  auto tool = ft::MustNew<In, Out>({name, desc, ""}, [t, handler](const Context& ctx, In in) -> Result<Out> {
    return ((*t).*handler)(ctx, std::move(in));
  });
  return Entry{tool, display, approval, "canvas"};
}

constexpr const char* kDescReadSummary =
    "读画布摘要：节点数、类型分布、状态计数、分组、用户当前选中的节点，以及每个节点的 id / 类型 / 名称 / 状态 / 坐标 / "
    "是否已出结果。几十 token，不含 prompt 全文与 url。动手前先调它。";
// The types and statuses are written out by hand here and again in the field texts of the input
// records, while the handlers check against canvas::NodeTypes() and canvas::NodeStatuses(). A new
// type or status has to be added to the texts as well.
constexpr const char* kDescListNodes =
    "列出画布节点与连线拓扑。可按类型（text/image/video/audio/asr/tts/panorama）或状态（draft/ready/queued/running/"
    "done/failed）筛选；视频的拼接顺序看连线拓扑。";
constexpr const char* kDescReadNode = "读指定节点的完整数据，含 prompt 全文、url、生成任务引用。要改参数前先读它。";
constexpr const char* kDescGetSelection =
    "取用户当前在画布上框选/点选的节点。用户说「这几个」「选中的这些」时先调它拿到具体 "
    "id，别猜。返回空表示用户没选任何节点。";
// Tells the model to leave x and y empty because addNode then looks for a slot itself. The ratio
// has to arrive inside data as text, since that is where the sizing reads it.
constexpr const char* kDescAddNode =
    "新建一个节点。type 取 text/image/video/audio/asr/tts/panorama 之一；data 放业务字段（如图片、视频节点的 prompt、"
    "name）；note 写建这个节点的意图。\n\n"
    "位置：**不要自己算坐标**。x/y 留空时系统自动找一个不与现有节点重叠的空位；想表达「接在某个节点后面」就传 "
    "anchor_node_id，新节点落在它右侧。只有用户明确说了位置才填 x/y。\n\n"
    "比例：建图片、视频、全景节点时**一并给出 data.ratio**（如 16:9、9:16、1:1），节点会按它建成横版或竖版，"
    "用户在画布上一眼可见；不给就用该类型的默认形状。比例必须是所用模型支持的取值，拿不准先查生成模型列表。"
    "返回新节点 id。";
// The promise that ids come back in input order is kept by the loop in addNodes. The chain tool
// depends on it, as its links follow the order of the ids.
constexpr const char* kDescAddNodes =
    "一次新建多个节点，按给定顺序**竖向排成一列（从上到下）**，互不重叠。适合一组分镜或一批参考图，比反复调 "
    "canvas_add_node 更快更整齐；同一次建出的节点是兄弟关系，竖排后一眼就是一组。\n\n"
    "每项的 data.ratio 只作用于该项，同一批可以横竖混排。返回按输入顺序排列的 id 数组。\n\n"
    "本工具**只建节点、不连线**：要表达上下游关系，等拿到 id 后再单独调 canvas_connect_chain 或 "
    "canvas_add_edge。建与连是两步，不要合成一步。";
constexpr const char* kDescUpdateNode =
    "修改一个节点的字段，按字段级合并，没提到的字段保持不变。\n"
    "**各类型节点的关键参数**：\n"
    "- image / video：prompt（生成提示词）、model_id、ratio、quality\n"
    "- asr：audio_url（音频地址，必填）、model_id、language_hints（语言提示，可选数组）、prompt（可选的辅助提示）\n"
    "- tts：text（要朗读的文本，必填）、voice_id（音色 id，必填）、model_id、rate（语速，默认 1）、pitch（音调，默认 "
    "1）、volume（音量，默认 100）\n"
    "- text：content（文本内容）\n"
    "fields 里 status、error、agent_note 作用于节点顶层，其余键都并入节点业务数据。";
// The single commit holds because updateNodes gathers its ops into one submit call.
constexpr const char* kDescUpdateNodes =
    "批量改多个节点，每个节点可以改不同字段。给一批节点分别填各自的提示词时用它，一次原子提交。";
constexpr const char* kDescMoveNode =
    "移动节点到指定坐标。一般不需要手动调 —— 整理排版用 canvas_auto_arrange，新建节点自动选位。";
// The confirmation named here and in the batch text below comes from the approval flag set in
// Register, not from the handler.
constexpr const char* kDescRemoveNode = "删除节点，相连的边一并清理。破坏性操作，需用户确认。";
constexpr const char* kDescRemoveNodes = "批量删除节点，相连的边一并清理。破坏性操作，需用户确认。";
constexpr const char* kDescAddEdge =
    "连一条线，含义由两端节点类型决定：图片→视频表示该图作视频首帧，视频→视频表示拼接顺序，图片→图片表示参考图。\n"
    "两端都必须是已存在的节点 id；同方向已有连线时不会重复创建。";
constexpr const char* kDescConnectChain =
    "按给定顺序把一串节点首尾相连（A→B→C），用于表达视频拼接顺序或分镜先后，代替多次单独连线。\n\n"
    "**批量建点之后的连线一律走它**：先用 canvas_add_nodes 建好节点，拿到返回的 id 数组，再按真实顺序传进来；"
    "已连好的段会自动跳过，重复调用也不会叠出第二条线。";
constexpr const char* kDescRemoveEdge = "断开一条连线。";
constexpr const char* kDescAutoArrange =
    "自动整理全画布排版：按连线关系分层，从左到右横向展开，同层纵向排开，保证不重叠。画布乱了、或批量建点后想理顺时调它"
    "。";
constexpr const char* kDescSetGroup =
    "把若干节点归为一组并命名，用于表达「这三个镜头是一组」。node_ids 传空数组即删除该分组。";
constexpr const char* kDescSetViewport = "移动画布视口，引导用户看向某处。zoom 建议 0.5~2。";
// The demand for absolute paths matches the check in localMediaOf, which refuses a relative one.
constexpr const char* kDescAddLocalMedia =
    "把本机已有的图片、视频或音频文件落成画布节点，paths 必须是本机绝对路径。\n\n"
    "节点立即可见，前端会自行上传文件并把云端地址写回节点，你不用处理上传；所以本地素材**可以马上连线当参考图或首帧**，"
    "提交生成时系统会确保服务端拿到可访问的地址。";
// The empty result on cancel is the successful BatchOut without ids that pickMedia returns.
constexpr const char* kDescPickMedia =
    "请用户挑选素材并落成画布节点：source=upload 弹本地文件上传框，source=library 弹资产库选择器；调用会阻塞到用户"
    "选完，用户取消则返回空。\n\n"
    "两种来源的素材都能马上连线当参考图或首帧：资产库素材自带云端地址，本地上传的文件由前端上传后补上云端地址。";

}  // namespace

// Needs no picker: with a null one the rest of the group is still registered.
void Register(Registry& r, std::shared_ptr<canvas::Store> store, std::shared_ptr<Picker> picker,
              std::shared_ptr<canvasref::LocalFiles> local_files) {
  // `picker` is copied while the other two are moved, because it is tested again below; moving it
  // would leave it null and the picking tool would not be registered.
  auto t = std::make_shared<Tools>(std::move(store), picker, std::move(local_files));
  // The tool names are also written out in description texts and in handler messages, such as
  // canvas_connect_chain in the reply of addNodes, so a rename has to reach those too. The
  // approval flag is true only for the two removal tools.
  r.RegisterAll({
      entry(t, "canvas_read_summary", "读画布摘要", false, kDescReadSummary, &Tools::readSummary),
      entry(t, "canvas_list_nodes", "列出画布节点", false, kDescListNodes, &Tools::listNodes),
      entry(t, "canvas_read_node", "读节点详情", false, kDescReadNode, &Tools::readNode),
      entry(t, "canvas_get_selection", "读选中节点", false, kDescGetSelection, &Tools::getSelection),
      entry(t, "canvas_add_node", "新建节点", false, kDescAddNode, &Tools::addNode),
      entry(t, "canvas_add_nodes", "批量新建节点", false, kDescAddNodes, &Tools::addNodes),
      entry(t, "canvas_update_node", "修改节点", false, kDescUpdateNode, &Tools::updateNode),
      entry(t, "canvas_update_nodes", "批量修改节点", false, kDescUpdateNodes, &Tools::updateNodes),
      entry(t, "canvas_move_node", "移动节点", false, kDescMoveNode, &Tools::moveNode),
      entry(t, "canvas_remove_node", "删除节点", true, kDescRemoveNode, &Tools::removeNode),
      entry(t, "canvas_remove_nodes", "批量删除节点", true, kDescRemoveNodes, &Tools::removeNodes),
      entry(t, "canvas_add_edge", "连线", false, kDescAddEdge, &Tools::addEdge),
      entry(t, "canvas_connect_chain", "串联节点", false, kDescConnectChain, &Tools::connectChain),
      entry(t, "canvas_remove_edge", "断开连线", false, kDescRemoveEdge, &Tools::removeEdge),
      entry(t, "canvas_auto_arrange", "自动整理排版", false, kDescAutoArrange, &Tools::autoArrange),
      entry(t, "canvas_set_group", "设置分组", false, kDescSetGroup, &Tools::setGroup),
      entry(t, "canvas_set_viewport", "跳转视口", false, kDescSetViewport, &Tools::setViewport),
      entry(t, "canvas_add_local_media", "添加本地媒体", false, kDescAddLocalMedia, &Tools::addLocalMedia),
  });
  // Without a picker the model is not offered the tool at all, rather than being given one that
  // can only fail.
  if (!picker) return;
  r.Register(entry(t, "canvas_pick_media", "请用户选素材", false, kDescPickMedia, &Tools::pickMedia));
}

}  // namespace corvanta::canvastools
