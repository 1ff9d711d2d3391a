/*
 * Turns a tool's wait for the user's media choice into a blocking call. Pick registers a slot
 * under a new id, publishes that id on the bus and sleeps until Submit fills the slot; Runtime's
 * two methods carry the UI's answer or refusal to Submit. The slot must be registered before the
 * event goes out, since Submit refuses an id it cannot find. One mutex guards the slots and the
 * counter.
 */
#include "internal/canvasagent/runtime/picker.h"

#include <chrono>

#include "base/gofmt.h"
#include "base/timefmt.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/runtime/runtime.h"
#include "internal/canvasagent/runtime/tables.h"

namespace corvanta::canvasagent {

std::string skillToolDisplayName(const std::string& tool_name) {
  static const std::map<std::string, std::string> names = {
      {"load_skill", "加载技能"}, {"read_skill_resource", "读取技能资料"}, {"run_skill_script", "执行技能脚本"}};
  auto it = names.find(tool_name);
  return it == names.end() ? std::string() : it->second;
}

std::string mediaPicker::nextID(const std::string& session_key) {
  uint64_t n;
  {
    std::lock_guard lk(mu_);
    n = ++seq_;
  }
  return sprintf("pick-%s-%d", session_key, n);
}

Result<std::vector<canvastools::PickedMedia>> mediaPicker::Pick(const Context& ctx, const std::string& source,
                                                                const std::vector<std::string>& kinds) {
  auto found = runctx::From(ctx);
  if (!found.ok) return fail("缺少会话上下文，无法请求选择素材");
  if (!bus_) return fail("事件总线未就绪，无法请求选择素材");
  const std::string id = nextID(found.rc.SessionKey);
  auto s = std::make_shared<slot>();
  {
    std::lock_guard lk(mu_);
    pending_[id] = s;
  }
  // Withdraws the request on every way out, so a late Submit finds no entry and returns false. It
  // must be declared before lk below: locals are destroyed in reverse order, so lk releases mu_
  // before this destructor locks it.
  struct closer {
    mediaPicker* p;
    std::string id;
    ~closer() {
      std::lock_guard lk(p->mu_);
      p->pending_.erase(id);
    }
  } close{this, id};

  event::CanvasMediaPickPayload payload;
  payload.RequestID = id;
  payload.SessionKey = found.rc.SessionKey;
  payload.CanvasID = found.rc.CanvasID;
  payload.Source = source;
  payload.Kinds = kinds.empty() ? std::vector<std::string>{"image", "video"} : kinds;
  event::ExecEvent ev;
  ev.Type = event::kCanvasMediaPick;
  ev.Payload = std::move(payload);
  ev.Timestamp = timefmt::unix_millis(std::chrono::system_clock::now());
  bus_->Publish(ev);

  std::unique_lock lk(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // The predicate is tested before the first sleep, so an answer that came between Publish and the
  // lock is not missed.
  const bool answered = cv_.wait_until(lk, ctx.stop_token(), deadline, [&] { return s->answer.has_value(); });
  if (answered) return std::move(*s->answer);
  // A cancelled run sees an empty choice, not a failure.
  if (ctx.done()) return std::vector<canvastools::PickedMedia>{};
  return fail(
      sprintf("等待用户选择素材超时（%.0f 分钟），请重新发起", std::chrono::duration<double>(timeout_).count() / 60.0));
}

bool mediaPicker::Submit(const std::string& request_id, const std::vector<canvastools::PickedMedia>& picked) {
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(request_id);
    // The first answer wins; an empty list also sets the optional and so counts as one.
    if (it == pending_.end() || it->second->answer) return false;
    it->second->answer = picked;
  }
  // Open picks share cv_, so all wake and each tests its own slot.
  cv_.notify_all();
  return true;
}

Result<void> Runtime::SubmitMediaPick(const std::string& request_id,
                                      const std::vector<canvastools::PickedMedia>& picked) {
  if (request_id.empty()) return fail("缺少请求标识");
  if (!picker_->Submit(request_id, picked)) return fail("该素材选择请求已失效（可能已超时或执行已中断）");
  return {};
}

// The waiting Pick returns success with no media, the same result as for a cancelled run.
Result<void> Runtime::CancelMediaPick(const std::string& request_id) { return SubmitMediaPick(request_id, {}); }

}  // namespace corvanta::canvasagent
