// The four tools of the generation group that act on generations themselves.
#pragma once

#include "internal/canvasagent/tool/gentool/common.h"
#include "internal/canvasgen/service.h"

namespace corvanta::gentools {

// The generation's parameters are not passed here; they are set on the node beforehand by the
// per-kind tools.
struct SubmitNodeIn {
  std::string NodeID;
};
inline auto json_fields(const SubmitNodeIn*) {
  return json::fields(json::field(&SubmitNodeIn::NodeID, "node_id").desc("节点 id"));
}
struct ListModelsIn {
  // Must be lower case exactly as listed; an empty or other value is refused with the list of
  // valid ones.
  std::string Kind;
};
inline auto json_fields(const ListModelsIn*) {
  return json::fields(json::field(&ListModelsIn::Kind, "kind").desc("生成类型: image / video / asr / tts"));
}
// Both fields may be left out.
struct WaitIn {
  std::vector<std::string> NodeIDs;
  // 0 stands for "not given" and is turned into the default by wait, as is a negative number.
  int64_t TimeoutSeconds = 0;
};
inline auto json_fields(const WaitIn*) {
  return json::fields(json::field(&WaitIn::NodeIDs, "node_ids")
                          .omitempty()
                          .desc("要等的节点 id 列表，留空则等画布上所有还在生成中的节点"),
                      json::field(&WaitIn::TimeoutSeconds, "timeout_seconds")
                          .omitempty()
                          .desc("等待上限秒数，默认 600，最大 1800。超时不代表失败，任务仍在跑"));
}
// Given ids are reported in their order, repeats included, and an unknown one fails the call.
struct NodeStatusIn {
  std::vector<std::string> NodeIDs;
};
inline auto json_fields(const NodeStatusIn*) {
  return json::fields(json::field(&NodeStatusIn::NodeIDs, "node_ids")
                          .omitempty()
                          .desc("要查的节点 id 列表，留空返回画布上所有带生成任务的节点"));
}

// submitNode fills this by position, so the order of the fields is part of its contract.
struct SubmitNodeOut {
  std::string NodeID;
  int64_t TaskID = 0;
  // The service's own status word; "done" means that the result was ready when the submission
  // returned.
  std::string Status;
  int64_t Revision = 0;
  std::vector<std::string> URLs;
  std::string Message;
};
inline auto json_fields(const SubmitNodeOut*) {
  using O = SubmitNodeOut;
  return json::fields(json::field(&O::NodeID, "node_id"), json::field(&O::TaskID, "task_id"),
                      json::field(&O::Status, "status"), json::field(&O::Revision, "revision"),
                      json::field(&O::URLs, "urls"), json::field(&O::Message, "message"));
}

// listModels fills this by position from braced lists. A field inserted in the middle shifts the
// values after it, and the three-value lists for asr and tts rely on the defaults of the rest.
struct ModelCapability {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::optional<std::vector<std::string>> Ratios{}, Qualitys{}, GenModes{};  // null for asr and tts
  // 0 where a limit does not apply: the second limits are filled for video only, and all four stay
  // 0 for asr and tts.
  int64_t MaxGenNum = 0, RefImageNum = 0, MinSeconds = 0, MaxSeconds = 0;
};
inline auto json_fields(const ModelCapability*) {
  using M = ModelCapability;
  return json::fields(json::field(&M::ID, "id"), json::field(&M::Name, "name"),
                      json::field(&M::Description, "description"), json::field(&M::Ratios, "ratios"),
                      json::field(&M::Qualitys, "qualitys"), json::field(&M::GenModes, "gen_modes"),
                      json::field(&M::MaxGenNum, "max_gen_num"), json::field(&M::RefImageNum, "ref_image_num"),
                      json::field(&M::MinSeconds, "min_seconds"), json::field(&M::MaxSeconds, "max_seconds"));
}

// For a node without a task target TaskID, Kind, Seq and LocalPath keep their defaults, while the
// other fields still come from the node.
struct NodeGenStatus {
  std::string NodeID, Type, Status;
  int64_t TaskID = 0;
  std::string Kind;
  int Seq = 0;
  // LocalPath also stays empty without a generation service, which is the one asked for it.
  // Progress is text for the reader; Status is the raw value.
  std::string URL, LocalPath, Error, Progress;
};
inline auto json_fields(const NodeGenStatus*) {
  using S = NodeGenStatus;
  return json::fields(json::field(&S::NodeID, "node_id"), json::field(&S::Type, "type"),
                      json::field(&S::Status, "status"), json::field(&S::TaskID, "task_id"),
                      json::field(&S::Kind, "kind"), json::field(&S::Seq, "seq"), json::field(&S::URL, "url"),
                      json::field(&S::LocalPath, "local_path"), json::field(&S::Error, "error"),
                      json::field(&S::Progress, "progress"));
}

struct NodeStatusOut {
  std::vector<NodeGenStatus> Nodes;
  // These can add up to less than the number of nodes, as drafts and ready nodes are in none of
  // them.
  int Done = 0, Failed = 0, Running = 0;
  std::string Message;
};
inline auto json_fields(const NodeStatusOut*) {
  using O = NodeStatusOut;
  return json::fields(json::field(&O::Nodes, "nodes"), json::field(&O::Done, "done"), json::field(&O::Failed, "failed"),
                      json::field(&O::Running, "running"), json::field(&O::Message, "message"));
}

// Also the answer when there was nothing to wait for: then Nodes is empty, the counts are 0 and
// only Revision and Message are set.
struct WaitOut {
  std::vector<NodeGenStatus> Nodes;
  int Done = 0, Failed = 0, Pending = 0;
  // True exactly when Pending is above 0, so it is a normal answer and not an error.
  bool TimedOut = false;
  // The revision of the canvas the answer was read from, which after a wait is the one loaded at
  // its end.
  int64_t Revision = 0;
  std::string Message;
};
inline auto json_fields(const WaitOut*) {
  using O = WaitOut;
  return json::fields(json::field(&O::Nodes, "nodes"), json::field(&O::Done, "done"), json::field(&O::Failed, "failed"),
                      json::field(&O::Pending, "pending"), json::field(&O::TimedOut, "timed_out"),
                      json::field(&O::Revision, "revision"), json::field(&O::Message, "message"));
}

// Holds no state between calls beyond the shared store, client and service; each call that
// concerns the canvas loads it anew.
class GenTools : public KindTools {
 public:
  // The node type passed to the base is empty because these tools take nodes of any type. They
  // therefore look nodes up with FindNode; the inherited find would refuse a node of a real type.
  GenTools(std::shared_ptr<canvas::Store> store, std::shared_ptr<apiclient::Client> client,
           std::shared_ptr<canvasgen::Service> gen)
      : KindTools(std::move(store), std::move(client), ""), gen_(std::move(gen)) {}

  Result<SubmitNodeOut> submitNode(const Context& ctx, SubmitNodeIn in);
  // The context is not used: the list comes from the client alone and needs no canvas.
  Result<std::vector<ModelCapability>> listModels(const Context& ctx, ListModelsIn in);
  Result<NodeStatusOut> nodeStatus(const Context& ctx, NodeStatusIn in);
  // Blocks the calling thread until all targets have ended, the limit is reached or the run is
  // cancelled.
  Result<WaitOut> wait(const Context& ctx, WaitIn in);

 private:
  NodeGenStatus statusOf(const canvas::Node& n) const;
  Result<std::vector<std::string>> waitTargets(const canvas::Canvas& c, const std::vector<std::string>& ids) const;
  // Expects a canvas loaded after the wait and the ids that waitTargets returned.
  WaitOut waitResult(const canvas::Canvas& c, const std::vector<std::string>& ids) const;

  // May be null; submitNode and wait check it first, and statusOf merely leaves out the local
  // path.
  std::shared_ptr<canvasgen::Service> gen_;
};

}  // namespace corvanta::gentools
