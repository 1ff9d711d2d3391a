// The handler set of the canvas tool group and its input records (inside the group only).
#pragma once

#include <optional>

#include "internal/canvasagent/canvas/summary.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/tool/canvastool/canvastool.h"

namespace corvanta::canvastools {

using json::field;
using json::fields;

// Defines what the canvas tools take in and hand out, and the class that handles them. Each record
// has a json_fields overload that ties its members to JSON keys; on input records the attached
// text explains the key to the model. A handler receives its record by value, reads the canvas
// through snapshot when it needs it, and writes through submit. The handlers share one set of
// collaborators, held by shared_ptr.
struct EmptyIn {};
// The pointer parameter has no name because only its type matters: it selects the overload for the
// record.
inline auto json_fields(const EmptyIn*) { return fields(); }

// An empty string stands for no filter, so neither member needs an optional.
struct ListNodesIn {
  std::string Type;
  std::string Status;
};
inline auto json_fields(const ListNodesIn*) {
  return fields(field(&ListNodesIn::Type, "type")
                    .omitempty()
                    .desc("节点类型：text/image/video/audio/asr/tts/panorama，留空返回全部"),
                field(&ListNodesIn::Status, "status")
                    .omitempty()
                    .desc("节点状态：draft/ready/queued/running/done/failed，留空返回全部"));
}

struct ReadNodeIn {
  std::string NodeID;
};
inline auto json_fields(const ReadNodeIn*) {
  return fields(field(&ReadNodeIn::NodeID, "node_id").desc("节点 id，来自读摘要或列节点的返回"));
}

// An output record, so its fields carry no text for the model to fill in by. Message leaves room
// for a sentence beside the data.
struct SelectionOut {
  int Count = 0;
  std::vector<canvas::NodeBrief> Nodes;
  std::string Message;
};
inline auto json_fields(const SelectionOut*) {
  return fields(field(&SelectionOut::Count, "count"), field(&SelectionOut::Nodes, "nodes"),
                field(&SelectionOut::Message, "message"));
}

// The full view of one node, with its data and its links in both directions, where other reading
// tools give a shorter form.
struct NodeDetail {
  std::string ID;
  std::string Type;
  // The type must stay qualified, here and for TaskRef below, because the member has the same name
  // as its type.
  canvas::Position Position;
  json::Value Data;
  std::string Status;
  std::string Origin;
  std::string Error;
  std::string Note;
  canvas::TaskRef TaskRef;
  std::vector<std::string> Incoming;
  std::vector<std::string> Outgoing;
};
inline auto json_fields(const NodeDetail*) {
  return fields(
      field(&NodeDetail::ID, "id"), field(&NodeDetail::Type, "type"), field(&NodeDetail::Position, "position"),
      field(&NodeDetail::Data, "data"), field(&NodeDetail::Status, "status"), field(&NodeDetail::Origin, "origin"),
      field(&NodeDetail::Error, "error"), field(&NodeDetail::Note, "note"), field(&NodeDetail::TaskRef, "task_ref"),
      field(&NodeDetail::Incoming, "incoming"), field(&NodeDetail::Outgoing, "outgoing"));
}

struct AddNodeIn {
  std::string Type;
  // Optional, because 0 is a valid coordinate and must differ from "not given". addNode uses the
  // pair only when both are set.
  std::optional<double> X;
  std::optional<double> Y;
  std::string AnchorNodeID;
  // May be left out by the caller; newNode puts an empty object in place of anything that is not
  // one.
  json::Value Data;
  std::string Status;
  std::string Note;
};
inline auto json_fields(const AddNodeIn*) {
  return fields(
      field(&AddNodeIn::Type, "type").desc("节点类型：text/image/video/audio/asr/tts/panorama"),
      field(&AddNodeIn::X, "x").omitempty().desc("画布坐标 x。留空则自动选位，建议留空"),
      field(&AddNodeIn::Y, "y").omitempty().desc("画布坐标 y。留空则自动选位，建议留空"),
      field(&AddNodeIn::AnchorNodeID, "anchor_node_id")
          .omitempty()
          .desc("锚点节点 id，新节点落在它右侧空位，用于表达「接在这个节点后面」"),
      field(&AddNodeIn::Data, "data")
          .omitempty()
          .desc(
              "节点业务字段，如 prompt、name、ratio。ratio 填 16:9 / 9:16 / 1:1 这类画面比例，节点会按它建成对应形状"),
      field(&AddNodeIn::Status, "status").omitempty().desc("初始状态，留空为 draft（参数未齐）；参数齐备可填 ready"),
      field(&AddNodeIn::Note, "note").omitempty().desc("建这个节点的意图，如「第二镜头，承接上一镜的动作」"));
}

// One entry of a batch. It has no coordinates or anchor of its own, since the batch is laid out as
// a whole from the anchor in AddNodesIn.
struct NodeSpec {
  std::string Type;
  json::Value Data;
  std::string Status;
  std::string Note;
};
inline auto json_fields(const NodeSpec*) {
  return fields(
      field(&NodeSpec::Type, "type").desc("节点类型：text/image/video/audio/asr/tts/panorama"),
      field(&NodeSpec::Data, "data")
          .omitempty()
          .desc("节点业务字段，如 prompt、name、ratio。ratio 填 16:9 / 9:16 / 1:1 这类画面比例，该节点按它单独成形"),
      field(&NodeSpec::Status, "status").omitempty().desc("初始状态，留空为 draft"),
      field(&NodeSpec::Note, "note").omitempty().desc("建这个节点的意图"));
}

// The order of Nodes matters: it decides which planned slot an entry gets and the order of the
// returned ids. An empty list is refused.
struct AddNodesIn {
  std::vector<NodeSpec> Nodes;
  std::string AnchorNodeID;
};
inline auto json_fields(const AddNodesIn*) {
  return fields(field(&AddNodesIn::Nodes, "nodes").desc("要创建的节点列表，按给定顺序竖向排成一列（从上到下）"),
                field(&AddNodesIn::AnchorNodeID, "anchor_node_id")
                    .omitempty()
                    .desc("锚点节点 id，整列从它右侧起排；留空从画布现有内容右侧接续"));
}

// Fields must be an object with at least one key. A text status in it is checked against the known
// statuses before the patch is submitted.
struct UpdateNodeIn {
  std::string NodeID;
  json::Value Fields;
};
inline auto json_fields(const UpdateNodeIn*) {
  return fields(field(&UpdateNodeIn::NodeID, "node_id").desc("目标节点 id"),
                field(&UpdateNodeIn::Fields, "fields")
                    .desc("变更字段。status/error/agent_note 为节点顶层字段，其余键并入节点业务数据"));
}

// The same shape as UpdateNodeIn, but used as a list element, so each entry can change different
// fields.
struct NodeUpdate {
  std::string NodeID;
  json::Value Fields;
};
inline auto json_fields(const NodeUpdate*) {
  return fields(field(&NodeUpdate::NodeID, "node_id").desc("目标节点 id"),
                field(&NodeUpdate::Fields, "fields")
                    .desc("该节点要改的字段。status/error/agent_note 为顶层字段，其余键并入节点业务数据"));
}

struct UpdateNodesIn {
  std::vector<NodeUpdate> Updates;
};
inline auto json_fields(const UpdateNodesIn*) {
  return fields(field(&UpdateNodesIn::Updates, "updates").desc("要修改的节点列表，每项可改不同字段"));
}

// Plain doubles, unlike in AddNodeIn: a move has no automatic position to fall back on, and
// neither key is marked omitempty.
struct MoveNodeIn {
  std::string NodeID;
  double X = 0;
  double Y = 0;
};
inline auto json_fields(const MoveNodeIn*) {
  return fields(field(&MoveNodeIn::NodeID, "node_id").desc("目标节点 id"),
                field(&MoveNodeIn::X, "x").desc("目标坐标 x"), field(&MoveNodeIn::Y, "y").desc("目标坐标 y"));
}

struct RemoveNodeIn {
  std::string NodeID;
};
inline auto json_fields(const RemoveNodeIn*) {
  return fields(field(&RemoveNodeIn::NodeID, "node_id").desc("要删除的节点 id"));
}

// May hold blank or unknown ids; removeNodes skips them as long as at least one id is on the
// canvas.
struct RemoveNodesIn {
  std::vector<std::string> NodeIDs;
};
inline auto json_fields(const RemoveNodesIn*) {
  return fields(field(&RemoveNodesIn::NodeIDs, "node_ids").desc("要删除的节点 id 列表"));
}

// Type is only the look of the line. What the link means follows from the kinds of the two nodes,
// as the tool's description explains.
struct AddEdgeIn {
  std::string Source;
  std::string Target;
  std::string Type;
};
inline auto json_fields(const AddEdgeIn*) {
  return fields(
      field(&AddEdgeIn::Source, "source").desc("起点节点 id"), field(&AddEdgeIn::Target, "target").desc("终点节点 id"),
      field(&AddEdgeIn::Type, "type").omitempty().desc("连线样式：default/straight/step/smoothstep，留空用画布默认"));
}

// Describes n - 1 links for n ids: three ids A, B, C stand for A→B and B→C. The one Type goes with
// the whole chain.
struct ConnectChainIn {
  std::vector<std::string> NodeIDs;
  std::string Type;
};
inline auto json_fields(const ConnectChainIn*) {
  return fields(field(&ConnectChainIn::NodeIDs, "node_ids").desc("按顺序串联的节点 id 列表，至少 2 个。会连成 A→B→C"),
                field(&ConnectChainIn::Type, "type")
                    .omitempty()
                    .desc("连线样式：default/straight/step/smoothstep，留空用画布默认"));
}

struct RemoveEdgeIn {
  std::string EdgeID;
};
inline auto json_fields(const RemoveEdgeIn*) {
  return fields(field(&RemoveEdgeIn::EdgeID, "edge_id").desc("要断开的连线 id"));
}

// Two empty values carry meaning here: no GroupID asks for a new group, and an empty NodeIDs asks
// for the group to be deleted.
struct SetGroupIn {
  std::string GroupID;
  std::string Name;
  std::vector<std::string> NodeIDs;
  std::string Color;
};
inline auto json_fields(const SetGroupIn*) {
  return fields(field(&SetGroupIn::GroupID, "group_id").omitempty().desc("分组 id，留空表示新建分组"),
                field(&SetGroupIn::Name, "name").desc("分组名，如「开场三镜」"),
                field(&SetGroupIn::NodeIDs, "node_ids").desc("组内节点 id 列表，传空数组表示删除该分组"),
                field(&SetGroupIn::Color, "color").omitempty().desc("分组底色，CSS 颜色值"));
}

// The zoom range is advice in the field text; the record itself does not hold the value to it.
struct SetViewportIn {
  double X = 0;
  double Y = 0;
  double Zoom = 0;
};
inline auto json_fields(const SetViewportIn*) {
  return fields(field(&SetViewportIn::X, "x").desc("视口偏移 x"), field(&SetViewportIn::Y, "y").desc("视口偏移 y"),
                field(&SetViewportIn::Zoom, "zoom").desc("缩放比例，建议 0.5~2"));
}

// Anchor and note apply to the whole list, so files that need different notes need separate calls.
struct AddLocalMediaIn {
  std::vector<std::string> Paths;
  std::string AnchorNodeID;
  std::string Note;
};
inline auto json_fields(const AddLocalMediaIn*) {
  // The formats named here repeat the extension lists in media.cpp and the error text of
  // localMediaOf; a new format has to be added to all of them.
  return fields(field(&AddLocalMediaIn::Paths, "paths")
                    .desc("本机文件绝对路径列表，支持图片（jpg/png/webp/gif/bmp/avif）、视频（mp4/mov/webm/mkv/avi/"
                          "m4v）、音频（mp3/wav/m4a/aac/ogg/flac）"),
                field(&AddLocalMediaIn::AnchorNodeID, "anchor_node_id")
                    .omitempty()
                    .desc("锚点节点 id，新节点从它右侧排开；留空从画布现有内容右侧接续"),
                field(&AddLocalMediaIn::Note, "note").omitempty().desc("添加这些素材的意图"));
}

// Source must be "upload" or "library". An empty Kinds allows both images and videos, and other
// kinds are refused before the picker opens.
struct PickMediaIn {
  std::string Source;
  std::vector<std::string> Kinds;
  std::string AnchorNodeID;
  std::string Note;
};
inline auto json_fields(const PickMediaIn*) {
  return fields(
      field(&PickMediaIn::Source, "source").desc("来源：upload（弹本地文件上传框）/ library（弹资产库选择器）"),
      field(&PickMediaIn::Kinds, "kinds").omitempty().desc("允许的类型：image / video，留空为两者都可"),
      field(&PickMediaIn::AnchorNodeID, "anchor_node_id").omitempty().desc("锚点节点 id，选中的素材从它右侧排开"),
      field(&PickMediaIn::Note, "note").omitempty().desc("为什么要让用户选素材，会显示给用户"));
}

// A loaded canvas and the run context it was found through.
struct Loaded {
  // Handlers search this canvas for anchors and ids and plan slots on it; changes go out as ops
  // and are not made here.
  canvas::Canvas c;
  // Supplies the session key and project id that newNode stamps on the nodes it builds.
  runctx::RunContext rc;
};

// Public handlers share one shape, a context and one record by value returning a Result, because
// the registration template takes them as member pointers of exactly that form. A handler with
// another signature would not compile there.
class Tools {
 public:
  Tools(std::shared_ptr<canvas::Store> store, std::shared_ptr<Picker> picker,
        std::shared_ptr<canvasref::LocalFiles> local_files)
      : store_(std::move(store)), picker_(std::move(picker)), localFiles_(std::move(local_files)) {}

  // reading
  Result<canvas::Summary> readSummary(const Context& ctx, EmptyIn);
  Result<canvas::NodeList> listNodes(const Context& ctx, ListNodesIn in);
  Result<NodeDetail> readNode(const Context& ctx, ReadNodeIn in);
  Result<SelectionOut> getSelection(const Context& ctx, EmptyIn);
  // nodes
  Result<WriteOut> addNode(const Context& ctx, AddNodeIn in);
  Result<BatchOut> addNodes(const Context& ctx, AddNodesIn in);
  Result<WriteOut> updateNode(const Context& ctx, UpdateNodeIn in);
  Result<BatchOut> updateNodes(const Context& ctx, UpdateNodesIn in);
  Result<WriteOut> moveNode(const Context& ctx, MoveNodeIn in);
  Result<WriteOut> removeNode(const Context& ctx, RemoveNodeIn in);
  Result<BatchOut> removeNodes(const Context& ctx, RemoveNodesIn in);
  // edges, layout, view
  Result<WriteOut> addEdge(const Context& ctx, AddEdgeIn in);
  Result<BatchOut> connectChain(const Context& ctx, ConnectChainIn in);
  Result<WriteOut> removeEdge(const Context& ctx, RemoveEdgeIn in);
  // Takes an empty record although it needs no input, since the registration template expects one
  // record parameter.
  Result<BatchOut> autoArrange(const Context& ctx, EmptyIn);
  Result<WriteOut> setGroup(const Context& ctx, SetGroupIn in);
  Result<WriteOut> setViewport(const Context& ctx, SetViewportIn in);
  // media
  Result<BatchOut> addLocalMedia(const Context& ctx, AddLocalMediaIn in);
  // Waits for the user's choice before it returns, so it can take far longer than the other
  // handlers.
  Result<BatchOut> pickMedia(const Context& ctx, PickMediaIn in);

  // The frame every handler shares.
  Result<Loaded> snapshot(const Context& ctx);
  // `call_id` marks the patch with the tool call that made it (placements of local media).
  Result<int64_t> submit(const Context& ctx, std::vector<canvas::Op> ops, const std::string& call_id = "");

 private:
  // Shared end of the two media handlers. Both of them turn away an empty list first, so `media`
  // holds at least one item here.
  Result<BatchOut> placeMedia(const Context& ctx, const std::vector<PickedMedia>& media, const std::string& anchor,
                              const std::string& note);

  std::shared_ptr<canvas::Store> store_;
  // May be null; pickMedia then returns an error and Register leaves its tool out.
  std::shared_ptr<Picker> picker_;
  // May be null, in which case local files are still placed on the canvas but are not recorded
  // with it.
  std::shared_ptr<canvasref::LocalFiles> localFiles_;
};

// Rewords a write conflict for the model; other errors pass unchanged.
Error wrapConflict(const Error& err);

// A new node made by the assistant.
canvas::Node newNode(const std::string& type, json::Value data, const std::string& status, const std::string& note,
                     const std::string& session_key, double x, double y, int64_t project_id);

// The file behind one path of canvas_add_local_media.
Result<PickedMedia> localMediaOf(const std::string& path);

}  // namespace corvanta::canvastools
