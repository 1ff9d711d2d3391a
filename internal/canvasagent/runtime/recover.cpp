// Recovery of node generations cut off between marking the node and the backend's answer:
// the one recent backend task with the node's prompt is claimed, otherwise the node fails
// with a message saying whether the lost order can have been charged. Recovery never
// orders a task itself.
#include <ctime>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/runtime/runtime.h"

namespace corvanta::canvasagent {

namespace {

constexpr int kNotOrdered = 0;
constexpr int kClaimed = 1;
constexpr int kUncertain = 2;

constexpr const char* kNotChargedText = "上次提交在送达服务端前被中断（未扣费），可直接重新生成";
constexpr const char* kUncertainText =
    "上次提交被中断，服务端可能已有对应任务。请在任务列表核对后再决定是否重新生成，以免重复扣费";
constexpr const char* kNoLongerInterrupted = "节点已不在中断状态";

}  // namespace

namespace detail {

std::pair<int64_t, int> decideReclaim(const std::vector<Candidate>& candidates, int64_t marker_ms,
                                      const std::string& prompt, const std::function<bool(int64_t)>& claimed) {
  std::vector<const Candidate*> matches;
  for (const auto& c : candidates)
    if (std::string(ascii::trim_space(c.Prompt)) == prompt) matches.push_back(&c);
  if (matches.empty()) return {0, kNotOrdered};
  // The lost order was placed after the marker was written; five minutes of slack cover
  // clock differences with the backend.
  const int64_t cutoff = marker_ms - 300000;
  std::vector<int64_t> kept;
  for (const Candidate* c : matches)
    if (c->CreatedAtMs >= cutoff && !(claimed && claimed(c->ID))) kept.push_back(c->ID);
  if (kept.size() == 1) return {kept.front(), kClaimed};
  return {0, kUncertain};
}

int64_t parseTaskTime(const std::string& text) {
  const std::string t(ascii::trim_space(text));
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return 0;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (t[i] < '0' || t[i] > '9') return 0;
  auto num = [&](size_t at, size_t len) { return std::stoi(t.substr(at, len)); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  tm.tm_isdst = -1;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return 0;
  const std::tm asked = tm;
  const std::time_t secs = std::mktime(&tm);
  // mktime normalises days past the month's end; such a text is not a date.
  if (secs == static_cast<std::time_t>(-1) || tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return 0;
  return static_cast<int64_t>(secs) * 1000;
}

}  // namespace detail

void Runtime::RecoverCanvasTasks() {
  auto ids = repo_->ListCanvasIDs();
  if (!ids) {
    log::record(log::Level::Warn, "巡检在途下单失败：列画布出错", {{"error", ids.error().message()}});
    return;
  }
  for (const auto& [canvas_id, project_id] : *ids) recoverCanvas(canvas_id, project_id);
}

void Runtime::RecoverCanvas(int64_t project_id) { recoverCanvas(runctx::CanvasID(project_id), project_id); }

void Runtime::recoverCanvas(const std::string& canvas_id, int64_t project_id) {
  auto c = canvas_->Load(canvas_id, project_id);
  if (!c) {
    log::record(log::Level::Warn, "巡检在途下单失败：加载画布出错",
                {{"canvas", canvas_id}, {"error", c.error().message()}});
    return;
  }
  for (const auto& n : c->Nodes) {
    auto orphan = n.OrphanSubmit();
    if (!orphan) continue;
    // A submission of this process is still waiting for the backend: it is not cut off.
    if (gen_->Submitting(canvas_id, n.ID)) continue;
    settleOrphan(canvas_id, project_id, n, orphan->Kind, orphan->At);
  }
  gen_->Resume(canvas_id, project_id);
}

std::pair<int64_t, int> Runtime::reclaimTask(const std::string& kind, int64_t marker_ms, const std::string& prompt) {
  const std::string p(ascii::trim_space(prompt));
  if (!client_ || marker_ms <= 0 || p.empty()) return {0, kUncertain};
  // Speech tasks have no backend task list to match against; an image or video list would
  // never hold them, so the order's fate cannot be told.
  if (kind == "asr" || kind == "tts") return {0, kUncertain};
  apiclient::TaskQuery q;
  q.Keyword = p;
  q.Size = 50;
  std::vector<detail::Candidate> candidates;
  std::optional<Error> err;
  if (kind == "video") {
    auto list = client_->ListVideoTasks(&q);
    if (!list)
      err = list.error();
    else
      for (const auto& t : list->list) candidates.push_back({t.id, t.prompt, detail::parseTaskTime(t.created_at)});
  } else {
    auto list = client_->ListImageTasks(&q);
    if (!list)
      err = list.error();
    else
      for (const auto& t : list->list) candidates.push_back({t.id, t.prompt, detail::parseTaskTime(t.created_at)});
  }
  if (err) {
    log::record(log::Level::Warn, "核对在途任务失败", {{"kind", kind}, {"error", err->message()}});
    return {0, kUncertain};
  }
  auto claimed = [&](int64_t task_id) {
    auto owner = repo_->FindNodeByTask(kind, task_id, 0);
    if (!owner) {
      log::record(log::Level::Warn, "反查任务归属失败", {{"task_id", task_id}, {"error", owner.error().message()}});
      return true;
    }
    return !owner->second.empty();
  };
  return detail::decideReclaim(candidates, marker_ms, p, claimed);
}

void Runtime::settleOrphan(const std::string& canvas_id, int64_t project_id, const canvas::Node& n,
                           const std::string& kind, int64_t marker_ms) {
  std::string prompt;
  if (n.Data.is_object())
    if (const json::Value* v = n.Data.find("prompt"); v && v->is_string()) prompt = v->as_string();
  auto [task_id, outcome] = reclaimTask(kind, marker_ms, prompt);

  json::Value data = json::Value::object({{"submit_pending", nullptr}});
  json::Value fields;
  if (outcome == kClaimed) {
    data.set("task_id", task_id);
    data.set("result_seq", 0);
    fields = json::Value::object({{"status", "running"},
                                  {"error", ""},
                                  {"task_ref", json::Value::object({{"task_id", task_id}, {"seq", 0}, {"kind", kind}})},
                                  {"data", std::move(data)}});
  } else {
    fields = json::Value::object(
        {{"status", "failed"}, {"error", outcome == kNotOrdered ? kNotChargedText : kUncertainText}, {"data", data}});
  }

  canvas::Patch p;
  p.CanvasID = canvas_id;
  canvas::Op op;
  op.Type = canvas::kOpUpdateNode;
  op.NodeID = n.ID;
  op.Fields = std::move(fields);
  p.Ops.push_back(std::move(op));
  p.Source.Origin = canvas::kOriginUser;
  // The outcome is written only over the same cut-off submission: a submission started
  // meanwhile (with its own marker) or a node already settled is left alone.
  const std::string node_id = n.ID;
  auto still = [&](const canvas::Canvas& cur) {
    const canvas::Node* now = cur.FindNode(node_id);
    if (!now || gen_->Submitting(canvas_id, node_id)) return false;
    auto o = now->OrphanSubmit();
    return o && o->Kind == kind && o->At == marker_ms;
  };
  if (auto r = canvas_->SubmitIf(p, project_id, still, kNoLongerInterrupted); !r) {
    log::record(log::Level::Warn, "结清在途下单节点失败",
                {{"canvas", canvas_id}, {"node", n.ID}, {"error", r.error().message()}});
    return;
  }
  // The task is recorded once the node is known to have taken it, so a node that was not
  // settled never claims a task.
  if (outcome == kClaimed) {
    if (auto r = repo_->SaveNodeTask(canvas_id, n.ID, task_id, 0, kind, "running"); !r)
      log::record(log::Level::Warn, "补登记节点任务失败",
                  {{"canvas", canvas_id}, {"node", n.ID}, {"error", r.error().message()}});
    log::record(log::Level::Info, "已认领上次中断的生成任务",
                {{"canvas", canvas_id}, {"node", n.ID}, {"kind", kind}, {"task_id", task_id}});
  }
}

}  // namespace corvanta::canvasagent
