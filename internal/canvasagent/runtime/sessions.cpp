// Sessions of the canvas assistant: listing, creating, opening, configuring, renaming,
// deleting and forking them, and the state that outlives the process (the tools allowed
// for the whole session and its todo list).
#include <algorithm>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"
#include "internal/canvasagent/runner/runner.h"
#include "internal/canvasagent/runtime/runtime.h"

namespace corvanta::canvasagent {

namespace {

constexpr const char* kNoSession = "会话不存在或已删除";

// The state saved with a session; an empty part is left out.
struct sessionState {
  // saveSessionState fills this struct by position, so the two fields must keep this order or its
  // initializer must change with them.
  std::vector<std::string> RememberedTools;
  std::vector<todotool::TodoItem> Todos;
};
// The key names are part of the stored text: renaming one makes states saved earlier lose that
// part when restoreSessionState parses them.
inline auto json_fields(const sessionState*) {
  return json::fields(json::field(&sessionState::RememberedTools, "remembered_tools").omitempty(),
                      json::field(&sessionState::Todos, "todos").omitempty());
}

}  // namespace

Result<std::string> NewSessionKey(int64_t project_id) { return detail::sessionKey(project_id, read_random_hex(6)); }

// Empty is accepted separately because NormalizeEffort also answers empty for a level it does not
// know, and that case must be refused.
bool ValidEffort(const std::string& effort) { return effort.empty() || !runner::NormalizeEffort(effort).empty(); }

namespace detail {

// Takes the random part as a Result, so a failed random read surfaces here with its cause wrapped
// and no key is built from it. Project 7 with random part "ab12" gives "7:ab12".
Result<std::string> sessionKey(int64_t project_id, const Result<std::string>& random) {
  if (!random) return fail(errorf("生成会话标识失败: %w", random.error()));
  return sprintf("%d:%s", project_id, *random);
}

// Newlines become spaces before trimming, so text made only of blank lines ends up empty and gets
// the default title. Length is counted in code points, not bytes: 20 characters stay whole, while
// 25 become the first 20 plus an ellipsis.
std::string autoTitle(const std::string& text) {
  std::string t = text;
  for (auto& c : t)
    if (c == '\n') c = ' ';
  t = std::string(ascii::trim_space(t));
  if (t.empty()) return "新建对话";
  if (utf8::count(t) > 20) return std::string(utf8::cut(t, 20)) + "…";
  return t;
}

// Extends the selected message to the end of its turn, so a fork does not stop between a reply and
// the messages that belong to it. Relies on messages being in ascending Seq order, since it stops
// at the first later user message. With user 1, assistant 2, assistant 3, user 4, selecting 1 or 2
// gives 3, and selecting 4 gives 4 when nothing follows.
int64_t logicalCut(const std::vector<history::Message>& messages, int64_t selected_seq) {
  int64_t cut = selected_seq;
  for (const auto& m : messages) {
    if (m.Seq <= selected_seq) continue;
    if (m.Role == history::kRoleUser) break;
    cut = m.Seq;
  }
  return cut;
}

std::string forkTitle(const std::string& source) { return source.empty() ? "分叉会话" : source + "（分叉）"; }

}  // namespace detail

Result<std::vector<history::Session>> Runtime::ListSessions(int64_t project_id) {
  return repo_->ListSessions(project_id);
}

Result<history::Session> Runtime::CreateSession(int64_t project_id) {
  auto list = repo_->ListSessions(project_id);
  if (!list) return fail(list.error());
  // A session that has no messages yet is handed back instead of adding another, so repeated calls
  // do not pile up blank sessions in a project.
  for (const auto& s : *list)
    if (s.MessageCount == 0) return s;
  auto key = NewSessionKey(project_id);
  if (!key) return fail(key.error());
  history::Session s;
  s.SessionKey = *key;
  s.ProjectID = project_id;
  s.ExecMode = history::kExecModeAuto;
  s.Status = history::kSessionActive;
  // A canvas that cannot be loaded does not block creation; the session then keeps the default
  // CanvasRevision.
  if (auto c = LoadCanvas(project_id)) s.CanvasRevision = c->Revision;
  if (auto r = repo_->CreateSession(s); !r) return fail(r.error());
  return s;
}

Result<SessionDetail> Runtime::SwitchSession(const std::string& session_key) {
  auto s = repo_->GetSession(session_key);
  if (!s) return fail(s.error());
  if (!*s) return fail(kNoSession);
  auto messages = repo_->ListMessages(session_key);
  if (!messages) return fail(messages.error());
  auto calls = repo_->ListToolCalls(session_key);
  if (!calls) return fail(calls.error());
  restoreSessionState(session_key);
  SessionDetail d;
  d.Session = std::move(**s);
  d.Messages = std::move(*messages);
  d.ToolCalls = std::move(*calls);
  d.Running = IsRunning(session_key);
  auto todos = todotool::GetStore().Get(session_key);
  if (!todos.empty()) d.Todos = std::move(todos);
  return d;
}

// Picks the protocol format to store for a model and whether the model can reason. A missing
// client is turned into a failed listing, so both cases share the fallback below.
Result<Runtime::resolved> Runtime::resolveModel(int64_t model_id, const std::string& format) {
  Result<std::vector<apiclient::LLMModel>> models =
      client_ ? client_->ListLLMModels() : Result<std::vector<apiclient::LLMModel>>(fail("后端客户端不可用"));
  if (!models) {
    log::record(log::Level::Warn, "拉取模型列表失败，按入参绑定协议格式",
                {{"model_id", model_id}, {"format", format}, {"error", models.error().message()}});
    // Without a model list nothing can be checked against the model: the requested format is kept
    // if the runner supports it, else the OpenAI one is used, and reasoning is reported as
    // unsupported.
    return resolved{runner::SupportedFormat(format) ? format : std::string(runner::kFormatOpenAI), false};
  }
  const apiclient::LLMModel* found = nullptr;
  for (const auto& m : *models)
    if (m.id == model_id) found = &m;
  if (!found) return fail(sprintf("模型不存在或已下线（ID:%d）", model_id));
  const bool reasoning = found->capabilities.support_reasoning;
  auto offers = [&](const std::string& f) {
    return std::find(found->formats.begin(), found->formats.end(), f) != found->formats.end();
  };
  // The requested format wins only if both the runner and the model offer it. Otherwise the
  // runner's own order decides: if it lists A then B and the model offers only B, a request for A
  // resolves to B.
  if (runner::SupportedFormat(format) && offers(format)) return resolved{format, reasoning};
  for (const auto& f : runner::SupportedFormats())
    if (offers(f)) return resolved{f, reasoning};
  return fail(sprintf("模型 %s 没有可用的协议线路，请联系管理员在管理端为其配置路由", found->name));
}

Result<void> Runtime::SetSessionModel(const std::string& session_key, int64_t model_id, const std::string& format) {
  if (model_id <= 0) return fail("模型 ID 不合法");
  auto r = resolveModel(model_id, format);
  if (!r) return fail(r.error());
  if (auto u = repo_->UpdateSessionModel(session_key, model_id, r->format, r->supportsReasoning); !u) return u;
  // A level left over from the previous model has no meaning here. The model is already saved at
  // this point, so a failure to clear the level is logged and the switch still succeeds.
  if (!r->supportsReasoning)
    if (auto u = repo_->UpdateSessionReasoningEffort(session_key, ""); !u)
      log::record(log::Level::Warn, "切到非推理模型后清理档位失败",
                  {{"session", session_key}, {"model_id", model_id}, {"error", u.error().message()}});
  return {};
}

Result<void> Runtime::SetSessionEffort(const std::string& session_key, const std::string& effort) {
  if (!ValidEffort(effort)) return fail(sprintf("未知的推理强度档位 %q", effort));
  // Stores the normalized spelling, not the caller's.
  return repo_->UpdateSessionReasoningEffort(session_key, runner::NormalizeEffort(effort));
}

Result<void> Runtime::SetSessionExecMode(const std::string& session_key, const std::string& mode) {
  if (!history::ValidExecMode(mode))
    return fail(
        sprintf("未知的执行模式 %q，合法取值：%s / %s", mode, history::kExecModeAuto, history::kExecModeConfirm));
  return repo_->UpdateSessionExecMode(session_key, mode);
}

Result<void> Runtime::SetSessionTitle(const std::string& session_key, const std::string& title) {
  const std::string t(ascii::trim_space(title));
  if (t.empty()) return fail("标题不能为空");
  return repo_->UpdateSessionTitle(session_key, t);
}

Result<void> Runtime::DeleteSession(const std::string& session_key) {
  // Marked deleted before its run is cancelled: the cancelled run looks at the mark when it
  // ends and writes nothing more for the session.
  if (auto r = repo_->DeleteSession(session_key); !r) return r;
  Cancel(session_key);
  forgetSessionState(session_key);
  return {};
}

// Creates a new session in the same project that carries the source's model settings and its
// messages up to the end of the selected turn. The message must belong to the source session,
// because its Seq is what the cut is computed from.
Result<history::Session> Runtime::ForkSession(const std::string& session_key, int64_t message_id) {
  auto src = repo_->GetSession(session_key);
  if (!src) return fail(src.error());
  if (!*src) return fail("源会话不存在");
  auto messages = repo_->ListMessages(session_key);
  if (!messages) return fail(messages.error());
  const history::Message* selected = nullptr;
  for (const auto& m : *messages)
    if (m.ID == message_id) selected = &m;
  if (!selected) return fail(sprintf("消息 %d 不属于该会话", message_id));
  const int64_t cut = detail::logicalCut(*messages, selected->Seq);
  // The fork is tied to the canvas as it was at the cut: the last positive PatchRevision among the
  // copied messages, or 0 if none changed the canvas. With cut 6 and revisions 3 at Seq 2, 0 at
  // Seq 4 and 5 at Seq 8, the result is 3.
  int64_t revision = 0;
  for (const auto& m : *messages)
    if (m.Seq <= cut && m.PatchRevision > 0) revision = m.PatchRevision;

  auto key = NewSessionKey((*src)->ProjectID);
  if (!key) return fail(key.error());
  history::Session s;
  s.SessionKey = *key;
  s.ProjectID = (*src)->ProjectID;
  s.Title = detail::forkTitle((*src)->Title);
  s.ModelID = (*src)->ModelID;
  s.ModelFormat = (*src)->ModelFormat;
  s.ReasoningEffort = (*src)->ReasoningEffort;
  s.SupportReasoning = (*src)->SupportReasoning;
  s.ExecMode = history::NormalizeExecMode((*src)->ExecMode);
  s.Status = history::kSessionActive;
  s.CanvasRevision = revision;
  // The session row is created before its messages are copied, so the copy has an existing target
  // key.
  if (auto r = repo_->CreateSession(s); !r) return fail(r.error());
  if (auto r = repo_->CopyMessages(session_key, s.SessionKey, cut); !r) return fail(r.error());
  return s;
}

// Writes a full snapshot of both parts, replacing nothing in memory. Failures are only logged,
// since the method returns nothing to its caller.
void Runtime::saveSessionState(const std::string& session_key) {
  if (!repo_ || session_key.empty()) return;
  sessionState st{permissions_->RememberedTools(session_key), todotool::GetStore().Get(session_key)};
  auto text = json::marshal(st);
  if (!text) {
    log::record(log::Level::Warn, "序列化会话状态失败", {{"session", session_key}, {"error", text.error().message()}});
    return;
  }
  if (auto r = repo_->SaveSessionState(session_key, *text); !r)
    log::record(log::Level::Warn, "保存会话状态失败", {{"session", session_key}, {"error", r.error().message()}});
}

void Runtime::restoreSessionState(const std::string& session_key) {
  if (!repo_ || session_key.empty()) return;
  {
    std::lock_guard lk(stateMu_);
    if (!restored_.insert(session_key).second) return;
  }
  auto text = repo_->LoadSessionState(session_key);
  if (!text) {
    log::record(log::Level::Warn, "读会话状态失败", {{"session", session_key}, {"error", text.error().message()}});
    return;
  }
  if (text->empty()) return;
  sessionState st;
  if (auto r = json::unmarshal(*text, st); !r) {
    log::record(log::Level::Warn, "解析会话状态失败", {{"session", session_key}, {"error", r.error().message()}});
    return;
  }
  if (!st.RememberedTools.empty()) permissions_->RestoreRemembered(session_key, st.RememberedTools);
  if (!st.Todos.empty()) todotool::GetStore().Set(session_key, st.Todos);
}

void Runtime::forgetSessionState(const std::string& session_key) {
  permissions_->ForgetSession(session_key);
  todotool::GetStore().Clear(session_key);
  std::lock_guard lk(stateMu_);
  // Dropping the mark lets a later restore of the same key read the repository again.
  restored_.erase(session_key);
}

// Restores first, so the answer is the same whether or not the session was opened before in this
// process. An empty list is reported as no value.
std::optional<std::vector<todotool::TodoItem>> Runtime::RestoredTodos(const std::string& session_key) {
  restoreSessionState(session_key);
  auto todos = todotool::GetStore().Get(session_key);
  if (todos.empty()) return std::nullopt;
  return todos;
}

}  // namespace corvanta::canvasagent
