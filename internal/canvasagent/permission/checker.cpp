/*
 * Judges a tool call by its name and arguments. Three of the checkers first look at the name's
 * prefix and return a blank verdict for tools that are not theirs, which leaves the decision to
 * the next checker; the last one asks about any tool. The verdicts are combined by Manager::check,
 * where the first one that asks wins.
 */
#include "internal/canvasagent/permission/checker.h"

#include "base/gofmt.h"

namespace corvanta::permission {

namespace {

CheckResult ask(std::string reason, bool risk) {
  CheckResult r;
  r.NeedsApproval = true;
  r.Reason = std::move(reason);
  r.IsRisk = risk;
  return r;
}

CheckResult allow() {
  CheckResult r;
  r.Allow = true;
  return r;
}

// Nodes a removal touches: the length of the first node list among the arguments, 1 when
// the call names no list.
int64_t argCount(const json::Value& args) {
  // The first key that holds an array decides, even an empty one, which gives 0. A key with
  // another type is passed over.
  for (const char* key : {"node_ids", "ids", "nodes"}) {
    const json::Value* v = args.find(key);
    if (v && v->is_array()) return static_cast<int64_t>(v->size());
  }
  return 1;
}

}  // namespace

CheckResult CostChecker::Check(const Context&, const Request& req) const {
  if (!req.ToolName.starts_with("gen_")) return {};
  const double fee = req.EstimatedFee;
  // A fee of 0 counts as unknown and is asked about without a figure. With a threshold of 100, a
  // fee of 80 is allowed, 300 is asked about, and 501 is asked about as a risk because it exceeds
  // 5 × 100.
  if (SingleThresholdFen > 0 && fee > 0 && fee <= SingleThresholdFen) return allow();
  std::string reason = fee > 0 ? sprintf("该操作预估消耗 %.2f 分额度", fee) : std::string("该操作会消耗账户额度");
  return ask(std::move(reason), fee > 5 * SingleThresholdFen);
}

CheckResult DestructiveChecker::Check(const Context&, const Request& req) const {
  const std::string& name = req.ToolName;
  if (!name.starts_with("canvas_")) return {};
  bool removal = false;
  // Both spellings are needed, since "canvas_remove_nodes" does not end with "remove_node".
  for (const char* suffix : {"remove_node", "remove_nodes", "clear"})
    if (name.ends_with(suffix)) removal = true;
  if (!removal) return {};
  const int64_t n = argCount(req.Arguments);
  // 1 may also mean that the call named no list, so this wording gives no number.
  if (n <= 1) return ask("该操作会删除画布上已有的内容", false);
  return ask(sprintf("该操作会删除 %d 个节点及其连线", n), true);
}

CheckResult PathChecker::Check(const Context&, const Request& req) const {
  if (!req.ToolName.starts_with("media_") || !Contains) return {};
  for (const char* key : {"input", "input_path", "output", "output_path"}) {
    const json::Value* v = req.Arguments.find(key);
    // Missing, non-string and empty values are skipped. The first path outside the roots ends the
    // search with a question.
    if (!v || !v->is_string() || v->as_string().empty()) continue;
    if (!Contains(v->as_string(), AllowedRoots))
      return ask(sprintf("路径 %s 在项目资产目录之外", v->as_string()), true);
  }
  return allow();
}

CheckResult DetailChecker::Check(const Context&, const Request& req) const {
  std::string shown = req.ToolName;
  if (auto it = Names.find(req.ToolName); it != Names.end() && !it->second.empty()) shown = it->second;
  return ask(sprintf("即将执行「%s」，请确认", shown), false);
}

std::vector<std::shared_ptr<Checker>> DefaultCheckers(std::map<std::string, std::string> names,
                                                      std::vector<std::string> roots, ContainsFunc contains) {
  auto path = std::make_shared<PathChecker>();
  path->AllowedRoots = std::move(roots);
  path->Contains = std::move(contains);
  auto detail = std::make_shared<DetailChecker>();
  detail->Names = std::move(names);
  // The order decides which reason the user reads: the detail checker asks about every tool, so
  // placed earlier it would hide the more specific reasons.
  return {std::make_shared<CostChecker>(100.0), std::make_shared<DestructiveChecker>(), path, detail};
}

}  // namespace corvanta::permission
