#include "internal/canvasagent/providers/providers.h"

#include "agent/message/content.h"
#include "agent/message/message.h"
#include "base/gofmt.h"
#include "internal/canvasagent/canvas/summary.h"

namespace corvanta::providers {

namespace {

namespace message = agent::message;

struct toolCallRecord {
  std::string CallID;
  std::string Name;
  std::string Arguments;  // the model's JSON text, kept as a string
};
inline auto json_fields(const toolCallRecord*) {
  return json::fields(json::field(&toolCallRecord::CallID, "call_id"), json::field(&toolCallRecord::Name, "name"),
                      json::field(&toolCallRecord::Arguments, "arguments"));
}

}  // namespace

Result<agent::InvokingResult> canvasContextProvider::Invoking(const Context&, const agent::InvokingContext& ic) {
  agent::InvokingResult unchanged{ic.Messages, ic.Options};
  if (!store_) return unchanged;
  auto c = store_->Load(canvasID_, projectID_);
  if (!c) return unchanged;
  canvas::Summary brief = canvas::Summarize(*c);
  // The prompts point the model at the summary's selection to learn what the user means.
  brief.Selected = store_->Selection(canvasID_);
  auto summary = json::marshal(brief);
  if (!summary) return unchanged;
  std::string text = sprintf(
      "当前画布状态（每轮实时读取，revision=%d）：\n%s\n\n节点 id "
      "是操作句柄，改节点、连线都用它。要看某个节点的完整参数用 %s。",
      c->Revision, *summary, "canvas_read_node");
  agent::InvokingResult out;
  out.Messages.push_back(message::NewText(message::RoleSystem, std::move(text)));
  out.Messages.insert(out.Messages.end(), ic.Messages.begin(), ic.Messages.end());
  out.Options = ic.Options;
  return out;
}

Result<agent::Messages> historyProvider::Invoking(const Context&, const agent::InvokingContext& ic) {
  auto stored = repo_->ListMessages(sessionKey_);
  if (!stored) return fail(stored.error());
  agent::Messages out;
  for (const auto& m : *stored) {
    if (m.Content.empty()) continue;
    if (m.Role == history::kRoleUser) out.push_back(message::NewText(message::RoleUser, m.Content));
    if (m.Role == history::kRoleAssistant) out.push_back(message::NewText(message::RoleAssistant, m.Content));
  }
  out.insert(out.end(), ic.Messages.begin(), ic.Messages.end());
  return out;
}

Result<void> historyProvider::Invoked(const Context&, const agent::InvokedContext& ic) {
  for (const auto& m : ic.ResponseMessages) {
    if (!m || m->Role != message::RoleAssistant) continue;
    std::string text, reasoning;
    for (const auto& c : m->Contents) {
      if (const auto* t = dynamic_cast<const message::TextContent*>(c.get())) text += t->Text;
      if (const auto* r = dynamic_cast<const message::TextReasoningContent*>(c.get())) reasoning += r->Text;
    }
    std::string calls = toolCallsOf(m->Contents);
    if (text.empty() && reasoning.empty() && calls.empty()) continue;
    history::Message row;
    row.SessionKey = sessionKey_;
    row.Role = history::kRoleAssistant;
    row.Content = std::move(text);
    row.Reasoning = std::move(reasoning);
    row.ToolCallsJSON = std::move(calls);
    if (auto r = repo_->AppendMessage(row); !r) return fail(r.error());
  }
  return {};
}

std::string toolCallsOf(const agent::message::Contents& contents) {
  std::vector<toolCallRecord> records;
  for (const auto& c : contents)
    if (const auto* f = dynamic_cast<const message::FunctionCallContent*>(c.get()))
      records.push_back({f->CallID, f->Name, f->Arguments});
  if (records.empty()) return "";
  auto text = json::marshal(records);
  return text ? *text : "";
}

agent::ContextProviderPtr NewCanvasContextProvider(std::shared_ptr<canvas::Store> store, std::string canvas_id,
                                                   int64_t project_id) {
  return std::make_shared<canvasContextProvider>(std::move(store), std::move(canvas_id), project_id);
}

agent::HistoryProviderPtr NewHistoryProvider(std::shared_ptr<history::Repo> repo, std::string session_key) {
  return std::make_shared<historyProvider>(std::move(repo), std::move(session_key));
}

}  // namespace corvanta::providers
