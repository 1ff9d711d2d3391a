/*
 * Holds a tool call until the user has answered. Require files a Waiter under the call id,
 * announces the question and sleeps on it; Submit or CancelSession, on other threads, look the
 * waiter up and offer an answer, and the first one counts. mu_ guards the two maps and each
 * waiter's own mutex guards its answer; the two locks are never held together.
 */
#include "internal/canvasagent/permission/manager.h"

#include "base/gofmt.h"

namespace corvanta::permission {

const Error& ErrDenied() {
  static const Error e = Error::sentinel("用户拒绝了该操作");
  return e;
}

bool Manager::Waiter::offer(Decision d) {
  {
    std::lock_guard lock(mu);
    // The first answer stands: a cancel that follows an approval changes nothing.
    if (answer) return false;
    answer = std::move(d);
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  cv.notify_all();
  return true;
}

Manager::Manager(std::vector<std::shared_ptr<Checker>> checkers, std::map<std::string, std::string> blacklist)
    : checkers_(std::move(checkers)), blacklist_(std::move(blacklist)) {}

Outcome Manager::Require(const Context& ctx, const Request& req, const event::Emitter& emitter) {
  if (!emitter) return Require(ctx, req, static_cast<const Emitter*>(nullptr));
  // May live on the stack, because the call below returns only once the question is settled.
  RunEmitter run(emitter);
  return Require(ctx, req, &run);
}

Outcome Manager::Require(const Context& ctx, const Request& req, const Emitter* emitter) {
  // The order matters: tools off the list and tools remembered for the session return before any
  // checker is consulted.
  if (!blacklist_.contains(req.ToolName)) return {kStatusAuto, std::nullopt};
  if (isRemembered(req.SessionKey, req.ToolName)) return {kStatusApproved, std::nullopt};
  const CheckResult verdict = check(ctx, req);
  if (!verdict.NeedsApproval) return {kStatusAuto, std::nullopt};

  auto w = std::make_shared<Waiter>();
  w->session_key = req.SessionKey;
  {
    std::lock_guard lock(mu_);
    // Registered before the question is announced, otherwise a very quick answer would find no
    // entry and be lost.
    pending_[req.CallID] = w;
  }
  // A later question under the same call id may have replaced this one; only our own
  // entry is removed, so that question stays answerable.
  struct Unregister {
    Manager* m;
    const std::string& id;
    const Waiter* w;
    // Running as a destructor, this covers every return below, and it needs mu_ to be free at each
    // of them. `w` is declared earlier and so outlives it.
    ~Unregister() {
      std::lock_guard lock(m->mu_);
      if (auto it = m->pending_.find(id); it != m->pending_.end() && it->second.get() == w) m->pending_.erase(it);
    }
  } unregister{this, req.CallID, w.get()};

  const std::string shown = DisplayName(req.ToolName);
  if (emitter) emitter->PermissionRequest(req.CallID, req.ToolName, shown, req.Arguments, verdict.Reason);

  std::optional<Decision> answer;
  {
    std::unique_lock lock(w->mu);
    // Wakes on an answer, the time-out or a stop of the run. The predicate also catches an answer
    // given before the wait began.
    w->cv.wait_for(lock, ctx.stop_token(), timeout_, [&] { return w->answer.has_value(); });
    // Taken from the waiter and not from the wait's result, still under its lock.
    answer = w->answer;
  }
  if (!answer) {
    if (emitter) emitter->PermissionResponse(req.CallID, false);
    if (ctx.done()) return {kStatusDenied, errorf("%w: 执行已中断", ErrDenied())};
    return {kStatusTimeout, errorf("%w: 审批超时", ErrDenied())};
  }
  if (emitter) emitter->PermissionResponse(req.CallID, answer->allowed);
  if (!answer->allowed) return {kStatusDenied, errorf("%w（工具 %s）", ErrDenied(), shown)};
  // Refusals have already returned, so only an approval can be remembered. Any other scope covers
  // this one call.
  if (answer->scope == kScopeSession) remember(req.SessionKey, req.ToolName);
  return {kStatusApproved, std::nullopt};
}

CheckResult Manager::check(const Context& ctx, const Request& req) const {
  std::optional<CheckResult> allowed;
  for (const auto& c : checkers_) {
    CheckResult r = c->Check(ctx, req);
    // A question beats an allow given by an earlier checker. If no checker has an opinion, the
    // call is allowed.
    if (r.NeedsApproval) return r;
    if (r.Allow && !allowed) allowed = r;
  }
  if (allowed) return *allowed;
  CheckResult none;
  none.Allow = true;
  return none;
}

std::pair<std::string, bool> Manager::Submit(const std::string& call_id, bool allowed, const std::string& scope) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(call_id);
    if (it == pending_.end()) return {"", false};
    // The shared pointer keeps the waiter alive if Require times out and removes the entry
    // meanwhile.
    w = it->second;
  }
  if (!w->offer({allowed, scope})) return {"", false};
  return {w->session_key, true};
}

void Manager::CancelSession(const std::string& session_key) {
  std::vector<std::shared_ptr<Waiter>> open;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : pending_)
      if (w->session_key == session_key) open.push_back(w);
  }
  // Offered outside mu_; waiters that already have an answer keep it.
  for (const auto& w : open) w->offer({false, ""});
}

std::string Manager::DisplayName(const std::string& tool_name) const {
  auto it = blacklist_.find(tool_name);
  if (it != blacklist_.end() && !it->second.empty()) return it->second;
  return tool_name;
}

void Manager::remember(const std::string& session_key, const std::string& tool) {
  // Calls without a session key must not share one remembered set, so nothing is stored for them.
  if (session_key.empty()) return;
  std::lock_guard lock(mu_);
  remembered_[session_key].insert(tool);
}

bool Manager::isRemembered(const std::string& session_key, const std::string& tool) const {
  if (session_key.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = remembered_.find(session_key);
  return it != remembered_.end() && it->second.contains(tool);
}

std::vector<std::string> Manager::RememberedTools(const std::string& session_key) const {
  std::lock_guard lock(mu_);
  auto it = remembered_.find(session_key);
  if (it == remembered_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void Manager::RestoreRemembered(const std::string& session_key, const std::vector<std::string>& tools) {
  std::lock_guard lock(mu_);
  if (tools.empty()) {
    remembered_.erase(session_key);
    return;
  }
  // Replaces the old set rather than merging into it; duplicates in the list collapse.
  remembered_[session_key] = std::set<std::string>(tools.begin(), tools.end());
}

void Manager::ForgetSession(const std::string& session_key) {
  // Open questions are left alone, so a later answer with session scope can start a new set.
  std::lock_guard lock(mu_);
  remembered_.erase(session_key);
}

}  // namespace corvanta::permission
