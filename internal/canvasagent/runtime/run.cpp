// A user message starts a turn: the message is stored, the run goes on a thread of its own,
// every streamed piece becomes a UI event and what the turn produced is stored at its end.
#include <algorithm>

#include "agent/message/content.h"
#include "base/ascii.h"
#include "base/log.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/runner/runner.h"
#include "internal/canvasagent/runtime/runtime.h"
#include "internal/canvasagent/runtime/turn.h"
#include "internal/crashlog/crashlog.h"
#include "internal/credential/credential.h"

namespace corvanta::canvasagent {

namespace {

namespace msg = agent::message;

// What one turn collects while it streams.
struct turnBuffers {
  std::string text;
  std::string reasoning;
  // Stays empty when the stream reports no usage, which the end of the turn tells apart from a
  // report of zeros.
  std::optional<msg::UsageDetails> usage;
};

// Sorts the pieces of one update into UI events and the turn's buffers. Pieces with empty text are
// dropped, so they raise no event. An error piece is only shown to the user; unlike an error
// passed to the stream callback in run, it does not end the stream.
void emitUpdate(const agent::ResponseUpdate& u, const event::Emitter& em, turnBuffers& b) {
  for (const auto& c : u.Contents) {
    if (!c) continue;
    if (auto* e = dynamic_cast<const msg::ErrorContent*>(c.get())) {
      if (!e->Message.empty()) em.Error(e->Message);
    } else if (auto* f = dynamic_cast<const msg::FunctionCallContent*>(c.get())) {
      if (!f->Name.empty()) em.ToolPreparing(f->CallID, f->Name, 0);
    } else if (auto* r = dynamic_cast<const msg::TextReasoningContent*>(c.get())) {
      if (!r->Text.empty()) {
        b.reasoning += r->Text;
        em.Reasoning(r->Text);
      }
    } else if (auto* t = dynamic_cast<const msg::TextContent*>(c.get())) {
      if (!t->Text.empty()) {
        b.text += t->Text;
        em.Delta(t->Text);
      }
    } else if (auto* us = dynamic_cast<const msg::UsageContent*>(c.get())) {
      // A later report replaces the earlier one rather than adding to it: totals of 100 and then
      // 150 leave 150.
      b.usage = us->Details;
    }
  }
}

// The usage record as stored: all six keys, the extra counts null when there are none.
struct usageRecord {
  std::optional<std::map<std::string, int64_t>> AdditionalCounts;
  int64_t InputTokenCount = 0, OutputTokenCount = 0, TotalTokenCount = 0, CachedInputTokenCount = 0,
          ReasoningTokenCount = 0;
};
// The pointer only selects the overload and is not read. The stored keys are the quoted names, so
// renaming a member does not change the stored JSON.
inline auto json_fields(const usageRecord*) {
  using U = usageRecord;
  return json::fields(
      json::field(&U::AdditionalCounts, "AdditionalCounts"), json::field(&U::InputTokenCount, "InputTokenCount"),
      json::field(&U::OutputTokenCount, "OutputTokenCount"), json::field(&U::TotalTokenCount, "TotalTokenCount"),
      json::field(&U::CachedInputTokenCount, "CachedInputTokenCount"),
      json::field(&U::ReasoningTokenCount, "ReasoningTokenCount"));
}

// Runs `fn` when the scope ends, on every way out.
struct onExit {
  std::function<void()> fn;
  ~onExit() {
    if (fn) fn();
  }
};

}  // namespace

bool Runtime::sessionLive(const std::string& session_key) {
  auto s = repo_->GetSession(session_key);
  // A read failure is not proof of deletion; the writes go ahead as before.
  return !s || s->has_value();
}

// Checks the request, stores the message and starts the run's thread, then returns without waiting
// for the reply, which reaches the UI as events.
Result<SendResult> Runtime::SendMessage(const std::string& session_key, const std::string& text) {
  const std::string t(ascii::trim_space(text));
  if (t.empty()) return fail("消息内容不能为空");
  auto s = repo_->GetSession(session_key);
  if (!s) return fail(s.error());
  if (!*s) return fail("会话不存在或已删除");
  // This check only refuses early, before the message is stored. Another call may still start a
  // run after it, so beginRun decides again under the lock.
  if (IsRunning(session_key)) return fail("当前会话正在执行，请等待本轮结束或点击中断");
  if ((*s)->ModelID <= 0) return fail("请先选择推理模型");
  if (!client_ || !credential::Valid(client_->Credential())) return fail("登录已失效，请重新登录");

  restoreSessionState(session_key);
  history::Message m;
  m.SessionKey = session_key;
  m.Role = history::kRoleUser;
  m.Content = t;
  auto id = repo_->AppendMessage(m);
  if (!id) return fail(id.error());
  if ((*s)->Title.empty())
    if (auto r = repo_->UpdateSessionTitle(session_key, detail::autoTitle(t)); !r)
      log::record(log::Level::Warn, "生成会话标题失败", {{"session", session_key}, {"error", r.error().message()}});

  execution e{with_cancel(Context::background()), event::Emitter(bus_, session_key)};
  // The context and the emitter are copied out here because e is moved into the running table
  // below.
  CancelableContext rc = e.run;
  event::Emitter em = e.emitter;
  if (!beginRun(session_key, std::move(e))) {
    rc.cancel();
    std::lock_guard lk(mu_);
    // beginRun refuses for two reasons, and stopped_ tells which one applies.
    return fail(stopped_ ? "AI 助理已关闭" : "当前会话正在执行，请等待本轮结束");
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the locked block so that the joins happen in clear() below, after mu_ is
  // released.
  std::vector<std::jthread> finished;
  {
    std::lock_guard lk(mu_);
    // Shut down since the run was registered: its thread would never be joined.
    if (stopped_) {
      running_.erase(session_key);
      rc.cancel();
      return fail("AI 助理已关闭");
    }
    // Threads of runs that have ended are joined here, off the lock.
    for (size_t i = 0; i < threads_.size();) {
      // threads_ and finished_ are parallel lists: an index must mean the same run in both, so
      // they are erased and extended together. After an erase the next entry slides into i, hence
      // no increment.
      if (finished_[i]->load()) {
        finished.push_back(std::move(threads_[i]));
        threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
        finished_.erase(finished_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    // The captured shared pointer keeps the runtime alive while the run lasts. The flag is set
    // last, so a join on a thread marked done waits only for its final steps.
    threads_.emplace_back([self = shared_from_this(), rc, session = **s, t, em, done] {
      self->run(rc, session, t, em);
      done->store(true);
    });
    finished_.push_back(done);
  }
  finished.clear();
  return SendResult{session_key, *id, true};
}

void Runtime::run(CancelableContext rc, history::Session s, std::string text, event::Emitter em) {
  const std::string key = s.SessionKey;
  crashlog::Catch("canvasagent.run", [&] {
    // The guards run in reverse order of declaration: the turn's end is announced, the session
    // becomes active again, the run leaves the running table, and the context is cancelled last. A
    // caller woken by WaitIdle therefore finds the status already restored. The early returns
    // below rely on them too.
    onExit cancel{rc.cancel};
    onExit unregister{[&] { endRun(key); }};
    if (auto r = repo_->UpdateSessionStatus(key, history::kSessionRunning); !r)
      log::record(log::Level::Warn, "更新会话状态失败", {{"session", key}, {"error", r.error().message()}});
    // A session deleted while its run was going keeps its deleted status.
    onExit active{[&] {
      if (!sessionLive(key)) return;
      if (auto r = repo_->UpdateSessionStatus(key, history::kSessionActive); !r)
        log::record(log::Level::Warn, "恢复会话状态失败", {{"session", key}, {"error", r.error().message()}});
    }};
    em.TurnStart(s.ModelID, runctx::kModeExecute);
    onExit turnEnd{[&] { em.TurnEnd(); }};

    TurnDeps td{client_, repo_, canvas_, registry_, permissions_, skillMgr_, serverBaseURL_, historyCache_};
    auto runner = buildRunner(td, s, em);
    if (!runner) {
      em.Error(runner.error().message());
      return;
    }
    runctx::RunContext ctxv{key, runctx::CanvasID(s.ProjectID), s.ProjectID, runctx::kModeExecute};
    Context ctx = runctx::With(rc.ctx, ctxv);

    turnBuffers b;
    runner->Run(ctx, text)([&](const agent::ResponseUpdatePtr& u, const std::optional<Error>& err) {
      if (err) {
        // A stream error after cancellation is the expected result of the user's stop, so it
        // closes the stream instead of showing an error.
        if (!rc.ctx.done())
          em.Error(err->message());
        else
          em.StreamEnd();
        return false;
      }
      if (u) {
        const std::string r = runner::chatReasoningDelta(*u);
        if (!r.empty()) {
          b.reasoning += r;
          em.Reasoning(r);
        }
        emitUpdate(*u, em, b);
      }
      return true;
    });
    em.StreamEnd();

    // Nothing more is written for a session the user deleted meanwhile.
    if (!sessionLive(key)) return;
    // A turn with neither reasoning nor usage gets no meta row.
    if (!b.reasoning.empty() || b.usage) {
      history::Message meta;
      meta.SessionKey = key;
      meta.Role = history::kRoleMeta;
      meta.Reasoning = b.reasoning;
      if (b.usage) {
        // The values are matched by position, so they must follow the member order of usageRecord;
        // the five counts share one type, and a swap would compile unnoticed.
        usageRecord ur{b.usage->AdditionalCounts, b.usage->InputTokenCount,       b.usage->OutputTokenCount,
                       b.usage->TotalTokenCount,  b.usage->CachedInputTokenCount, b.usage->ReasoningTokenCount};
        // An empty map is turned into no map, so that the key is stored as null.
        if (ur.AdditionalCounts && ur.AdditionalCounts->empty()) ur.AdditionalCounts.reset();
        // If marshalling fails, the row is still stored with its reasoning but without usage.
        if (auto j = json::marshal(ur)) meta.UsageJSON = *j;
      }
      if (auto r = repo_->AppendMessage(meta); !r)
        log::record(log::Level::Warn, "落盘本轮元信息失败", {{"session", key}, {"error", r.error().message()}});
    }
    saveSessionState(key);
  });
}

}  // namespace corvanta::canvasagent
