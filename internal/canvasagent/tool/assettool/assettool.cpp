/*
 * Gives the canvas assistant two tools over already generated images and videos: one searches
 * finished assets in the cloud, the other tells whether an asset's file is on this machine. Both
 * run on one shared object that holds the API client, the canvas store and the localizer. A local
 * query first turns node or task ids into references, then asks the localizer about each and
 * counts the outcomes. The second tool is registered only when a localizer is supplied, while a
 * missing client or store shows up as an error when a call needs it.
 */
#include "internal/canvasagent/tool/assettool/assettool.h"

#include "agent/tool/functool/functool.h"
#include "base/gofmt.h"
#include "internal/canvasagent/canvas/summary.h"
#include "internal/canvasagent/runctx/runctx.h"

namespace corvanta::assettools {

namespace {

constexpr const char* kDescSearch =
    "检索已经生成过的资产（按时间倒序，可按关键词匹配提示词）。生成前先查一下，能复用的素材就不用再花钱重新生成。\n"
    "返回的 url 是云端地址，可直接作为生成的参考图；也可以用 canvas_pick_media 请用户从资产库里挑选。";
constexpr const char* kDescLocal =
    "查询素材是否已落到本机：返回本地文件路径和下载状态。\n"
    "交给本机 media_* 工具处理前先查它，截帧、拼接都要求文件已在本机。\n"
    "可按 node_ids（从画布节点反查任务）或 task_ids + kind 查询；ensure_local 为 true 时会等下载完成再返回。";

// Identifies one output of a task: Seq is its index among the task's results. NodeID stays empty
// when the reference came from a task id.
struct Ref {
  std::string NodeID, Kind;
  int64_t TaskID = 0;
  int Seq = 0;
};

std::string progressName(const std::string& status, bool local) {
  // A ready record alone does not prove the file can be used, so the local flag decides between
  // the two texts.
  if (status == "ready") return local ? "已在本机" : "记录为已就绪但文件不可用";
  if (status == "invalid") return "本机文件已丢失，会自动重新下载";
  if (status == "orphaned") return "云端已无对应任务";
  if (status == "downloading") return "正在下载到本机";
  if (status == "remote_only") return "尚未下载，仍用云端地址";
  return "未知状态";
}

class Tools {
 public:
  Tools(std::shared_ptr<apiclient::Client> c, std::shared_ptr<canvas::Store> s, std::shared_ptr<canvasref::Localizer> l)
      : client_(std::move(c)), store_(std::move(s)), localizer_(std::move(l)) {}

  Result<std::vector<AssetBrief>> search(const Context&, SearchIn in) {
    if (in.Kind != "image" && in.Kind != "video")
      return fail(Error(sprintf("kind %q 不合法，合法取值：image / video", in.Kind)));
    if (!client_) return fail(Error("云端接口未就绪，无法检索资产"));
    // Zero or negative means the default of 20, and larger requests are capped at 100: 0 gives 20,
    // 50 stays 50, 500 gives 100.
    int64_t limit = in.Limit <= 0 ? 20 : std::min<int64_t>(in.Limit, 100);
    apiclient::TaskQuery q;
    q.Statuses = {2};
    q.Keyword = in.Keyword;
    q.Size = limit;
    std::vector<AssetBrief> out;
    if (in.Kind == "image") {
      auto l = client_->ListImageTasks(&q);
      if (!l) return fail(errorf("检索图片资产失败: %w", l.error()));
      // Each image of a task becomes its own entry. Empty addresses are skipped but still take up
      // an index, so results "a", "", "c" yield Seq 0 and 2, which keeps Seq matching the task's
      // own numbering.
      for (const auto& t : l->list)
        for (size_t j = 0; j < t.result_urls.size(); ++j)
          if (!t.result_urls[j].empty())
            out.push_back(
                {"image", t.id, static_cast<int>(j), t.result_urls[j], "已完成", truncate(t.prompt, 60), t.created_at});
    } else {
      auto l = client_->ListVideoTasks(&q);
      if (!l) return fail(errorf("检索视频资产失败: %w", l.error()));
      for (const auto& t : l->list)
        if (!t.result_url.empty())
          out.push_back({"video", t.id, 0, t.result_url, "已完成", truncate(t.prompt, 60), t.created_at});
    }
    // The query limits tasks, not images: 20 tasks with 4 images each give 80 entries, of which
    // the first 20 are kept.
    if (static_cast<int64_t>(out.size()) > limit) out.resize(limit);
    return out;
  }

  Result<LocalStatusOut> localStatus(const Context& ctx, LocalStatusIn in) {
    if (!localizer_) return fail(Error("本地化链路未接入"));
    auto refs = resolveRefs(ctx, in);
    if (!refs) return fail(refs.error());
    LocalStatusOut out;
    // Reached when the given nodes have no task target or the task ids were not positive; this is
    // a normal answer, not an error.
    if (refs->empty()) {
      out.Message = "没有可查的素材（给定节点都还没有生成任务）";
      return out;
    }
    for (const auto& r : *refs) {
      auto s = statusOf(r, in.EnsureLocal);
      // Each reference lands in exactly one counter. A failed lookup and an absent record both
      // leave Status empty, so both count as missing.
      if (s.IsLocal)
        ++out.Ready;
      else if (!s.Status.empty())
        ++out.Pending;
      else
        ++out.Missing;
      out.Items.push_back(std::move(s));
    }
    out.Message = sprintf("%d 条素材：%d 已在本机、%d 正在/待下载、%d 无本地化记录", out.Items.size(), out.Ready,
                          out.Pending, out.Missing);
    return out;
  }

 private:
  // Node ids and task ids may be given together, and their references are appended in that order.
  // One unknown node fails the whole query, while a node without a task target is just left out.
  Result<std::vector<Ref>> resolveRefs(const Context& ctx, const LocalStatusIn& in) {
    std::vector<Ref> refs;
    if (!in.NodeIDs.empty()) {
      if (!store_) return fail(Error("画布未接入，无法按 node_ids 查，请改用 task_ids + kind"));
      auto f = runctx::From(ctx);
      if (!f.ok) return fail(Error("缺少会话上下文，无法定位画布"));
      auto c = store_->Load(f.rc.CanvasID, f.rc.ProjectID);
      if (!c) return fail(c.error());
      for (const auto& id : in.NodeIDs) {
        const canvas::Node* n = c->FindNode(id);
        if (!n) return fail(Error(sprintf("节点 %s 不存在", id)));
        if (auto t = n->TaskTarget()) refs.push_back({id, t->Kind, t->TaskID, t->Seq});
      }
    }
    if (!in.TaskIDs.empty()) {
      if (in.Kind != "image" && in.Kind != "video")
        return fail(Error("按 task_ids 查时必须给 kind，合法取值：image / video"));
      // A task id carries no index, so it refers to the task's first result, Seq 0.
      for (int64_t id : in.TaskIDs)
        if (id > 0) refs.push_back({"", in.Kind, id, 0});
    }
    if (in.NodeIDs.empty() && in.TaskIDs.empty()) return fail(Error("至少要给 node_ids 或 task_ids 之一"));
    return refs;
  }

  // Does not fail as a whole: problems with one reference go into its own Error and Progress, so
  // the remaining references are still answered.
  LocalAssetStatus statusOf(const Ref& r, bool ensure) {
    LocalAssetStatus s;
    s.NodeID = r.NodeID;
    s.Kind = r.Kind;
    s.TaskID = r.TaskID;
    s.Seq = r.Seq;
    auto res = localizer_->Resolve(r.Kind, r.TaskID, r.Seq);
    if (!res) {
      s.Error = res.error().message();
      s.Progress = "查询本地状态失败";
      return s;
    }
    if (!*res) {
      s.Progress = "没有本地化记录（产出可能还没出来，或未登记）";
      return s;
    }
    localasset::Result result = **res;
    // Fetching happens only on request and only for a record whose file is not local yet. If it
    // fails, the state found by Resolve is kept and still reported along with the error.
    if (ensure && !result.IsLocal) {
      auto fetched = localizer_->Fetch(r.Kind, r.TaskID, r.Seq);
      if (!fetched)
        s.Error = fetched.error().message();
      else
        result = *fetched;
    }
    s.Status = result.Status;
    s.IsLocal = result.IsLocal;
    s.Path = result.Path;
    if (!result.ErrMsg.empty()) s.Error = result.ErrMsg;
    s.Progress = progressName(s.Status, s.IsLocal);
    return s;
  }

  std::shared_ptr<apiclient::Client> client_;
  std::shared_ptr<canvas::Store> store_;
  std::shared_ptr<canvasref::Localizer> localizer_;
};

}  // namespace

std::string truncate(std::string_view text, int n) { return canvas::detail::truncate(text, n); }

void Register(canvastools::Registry& r, std::shared_ptr<apiclient::Client> client, std::shared_ptr<canvas::Store> store,
              std::shared_ptr<canvasref::Localizer> localizer) {
  namespace ft = agent::tool::functool;
  // Must be read before localizer is moved into Tools, because a moved-from shared_ptr is null and
  // the second tool would then not be registered.
  bool local = localizer != nullptr;
  // Both handlers capture this pointer by copy, so the object lives as long as either registered
  // tool does.
  auto t = std::make_shared<Tools>(std::move(client), std::move(store), std::move(localizer));
  r.Register({ft::MustNew<SearchIn, std::vector<AssetBrief>>(
                  {"asset_search", kDescSearch, ""},
                  [t](const Context& ctx, SearchIn in) { return t->search(ctx, std::move(in)); }),
              "检索已有资产", false, "asset"});
  if (!local) return;
  r.Register({ft::MustNew<LocalStatusIn, LocalStatusOut>(
                  {"asset_local_status", kDescLocal, ""},
                  [t](const Context& ctx, LocalStatusIn in) { return t->localStatus(ctx, std::move(in)); }),
              "查素材本地状态", false, "asset"});
}

}  // namespace corvanta::assettools
