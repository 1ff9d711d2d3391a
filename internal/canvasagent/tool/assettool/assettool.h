// The asset group: finished generations of the account on the backend, and whether a
// generation's result already lies on this machine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "internal/apiclient/client.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/tool/registry.h"
#include "internal/canvasref/resolver.h"

namespace corvanta::assettools {

// Arguments the model gives to a search. Of the three fields only kind is bound without omitempty;
// a keyword or limit that was left out arrives here as its default value.
struct SearchIn {
  std::string Kind;
  std::string Keyword;
  // Zero means that no limit was given. The schema text promises the model 20 rows in that case
  // and 100 at most, so a change of either number has to be made in that text too.
  int64_t Limit = 0;
};
// The unnamed pointer selects this overload by type and is never read. The desc texts are what the
// model sees of each argument, so their wording is part of the tool's behaviour.
inline auto json_fields(const SearchIn*) {
  return json::fields(
      json::field(&SearchIn::Kind, "kind").desc("资产类型：image / video"),
      json::field(&SearchIn::Keyword, "keyword").omitempty().desc("关键词，按提示词匹配，留空返回最近的"),
      json::field(&SearchIn::Limit, "limit").omitempty().desc("返回条数上限，默认 20，最大 100"));
}

// One search hit. Its kind and task_id are the same two values LocalStatusIn takes, so a hit can
// be passed on to ask about its local copy.
struct AssetBrief {
  std::string Kind;
  int64_t TaskID = 0;
  int Seq = 0;
  std::string URL, Status, Prompt, CreatedAt;
};
inline auto json_fields(const AssetBrief*) {
  using A = AssetBrief;
  return json::fields(json::field(&A::Kind, "kind"), json::field(&A::TaskID, "task_id"), json::field(&A::Seq, "seq"),
                      json::field(&A::URL, "url"), json::field(&A::Status, "status"), json::field(&A::Prompt, "prompt"),
                      json::field(&A::CreatedAt, "created_at"));
}

// Two ways to name the assets: canvas nodes, whose task references lead to them, or task ids
// together with a kind.
struct LocalStatusIn {
  std::vector<std::string> NodeIDs;
  std::vector<int64_t> TaskIDs;
  // Bound as optional because a lookup by node does without it, though the description demands it
  // for task_ids. That dependency is stated in the text alone and not in the field binding.
  std::string Kind;
  // When true the call waits for the downloads before it answers; the default asks for the present
  // state.
  bool EnsureLocal = false;
};
inline auto json_fields(const LocalStatusIn*) {
  using I = LocalStatusIn;
  return json::fields(
      json::field(&I::NodeIDs, "node_ids").omitempty().desc("画布节点 id 列表，按节点上的任务引用反查素材"),
      json::field(&I::TaskIDs, "task_ids").omitempty().desc("任务 id 列表，需同时给 kind"),
      json::field(&I::Kind, "kind").omitempty().desc("素材类型：image / video，按 task_ids 查时必填"),
      json::field(&I::EnsureLocal, "ensure_local")
          .omitempty()
          .desc("为 true 时同步等下载完成再返回，适合马上要交给本机工具处理的场景"));
}

// The state of one asset. NodeID ties it to a canvas node, while Kind, TaskID and Seq carry the
// same keys as AssetBrief.
struct LocalAssetStatus {
  std::string NodeID, Kind;
  int64_t TaskID = 0;
  int Seq = 0;
  std::string Status;
  bool IsLocal = false;
  std::string Path, Error, Progress;
};
inline auto json_fields(const LocalAssetStatus*) {
  using S = LocalAssetStatus;
  return json::fields(
      json::field(&S::NodeID, "node_id"), json::field(&S::Kind, "kind"), json::field(&S::TaskID, "task_id"),
      json::field(&S::Seq, "seq"), json::field(&S::Status, "status"), json::field(&S::IsLocal, "is_local"),
      json::field(&S::Path, "path"), json::field(&S::Error, "error"), json::field(&S::Progress, "progress"));
}

// The items plus a tally by state, so the model can see whether to wait without going through the
// list.
struct LocalStatusOut {
  std::vector<LocalAssetStatus> Items;
  int Ready = 0, Pending = 0, Missing = 0;
  std::string Message;
};
inline auto json_fields(const LocalStatusOut*) {
  using O = LocalStatusOut;
  return json::fields(json::field(&O::Items, "items"), json::field(&O::Ready, "ready"),
                      json::field(&O::Pending, "pending"), json::field(&O::Missing, "missing"),
                      json::field(&O::Message, "message"));
}

// Registers asset_search, and asset_local_status when a localizer is given (group "asset").
// Any of the three may be absent; the tools that need them then say so.
void Register(canvastools::Registry& r, std::shared_ptr<apiclient::Client> client, std::shared_ptr<canvas::Store> store,
              std::shared_ptr<canvasref::Localizer> localizer);

// The text trimmed and, beyond n code points, cut to n followed by "…".
std::string truncate(std::string_view text, int n);

}  // namespace corvanta::assettools
