/*
 * Supplies a turn with the canvas state and the past conversation, and stores the answer. Before
 * the run, one provider puts a system message ahead of the turn's messages and the other puts the
 * replayed texts there. The replay comes from a full read or, with a HistoryCache, from the kept
 * list plus what the repository reports since the entry's mark. Answers are written to the
 * repository alone, so the cache learns of them through its next read.
 */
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
// The pointer is never read; its type selects this field list for the record.
inline auto json_fields(const toolCallRecord*) {
  return json::fields(json::field(&toolCallRecord::CallID, "call_id"), json::field(&toolCallRecord::Name, "name"),
                      json::field(&toolCallRecord::Arguments, "arguments"));
}

}  // namespace

Result<agent::InvokingResult> canvasContextProvider::Invoking(const Context&, const agent::InvokingContext& ic) {
  // The answer of each early exit below, so a failed load or marshal costs the turn its summary
  // and nothing else.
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

namespace {

// The user and assistant texts of stored messages, appended to `out` in order.
void replay(std::vector<history::Message>& stored, agent::Messages& out) {
  // Texts are moved out of the rows, so a caller must not use their Content afterwards.
  for (auto& m : stored) {
    // Rows that hold only tool calls or reasoning have no text and replay nothing.
    if (m.Content.empty()) continue;
    if (m.Role == history::kRoleUser) out.push_back(message::NewText(message::RoleUser, std::move(m.Content)));
    if (m.Role == history::kRoleAssistant)
      out.push_back(message::NewText(message::RoleAssistant, std::move(m.Content)));
  }
}

}  // namespace

Result<agent::Messages> HistoryCache::Replay(history::Repo& repo, const std::string& session_key,
                                             const agent::Messages& turn) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(session_key);
  // A session not kept yet starts from the default mark, which asks for its messages from the
  // beginning.
  const history::MessageMark since = it == entries_.end() ? history::MessageMark{} : it->second.mark;
  auto delta = repo.MessagesSince(session_key, since);
  if (!delta) {
    // What was kept may no longer hold; the next turn reads the session whole.
    if (it != entries_.end()) {
      // The list node goes first, because the iterator to it lives in the map entry erased next.
      order_.erase(it->second.used);
      entries_.erase(it);
    }
    return fail(delta.error());
  }
  if (it == entries_.end()) {
    // The key is pushed before the entry is built so that order_.begin() already points at it.
    order_.push_front(session_key);
    it = entries_.emplace(session_key, Entry{{}, {}, order_.begin()}).first;
  } else {
    // Splicing moves the node without invalidating the iterator the entry holds.
    order_.splice(order_.begin(), order_, it->second.used);
  }
  Entry& e = it->second;
  // A whole read repeats messages already kept, so the old list is dropped first or they would
  // appear twice.
  if (delta->Whole) e.replayed.clear();
  replay(delta->Messages, e.replayed);
  e.mark = delta->Mark;
  agent::Messages out;
  out.reserve(e.replayed.size() + turn.size());
  out.insert(out.end(), e.replayed.begin(), e.replayed.end());
  // The turn's own messages go into the result but not into the kept list; once stored, they
  // arrive with a later read.
  out.insert(out.end(), turn.begin(), turn.end());
  // Runs after the result is built because `e` refers into the map, and with capacity 0 this loop
  // removes that very entry. With capacity 2, sessions a, b and c used in that order leave b and
  // c.
  while (entries_.size() > capacity_) {
    // The map entry is erased first, while the list still holds its key.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  return out;
}

size_t HistoryCache::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

Result<agent::Messages> historyProvider::Invoking(const Context&, const agent::InvokingContext& ic) {
  if (cache_) return cache_->Replay(*repo_, sessionKey_, ic.Messages);
  auto stored = repo_->ListMessages(sessionKey_);
  if (!stored) return fail(stored.error());
  agent::Messages out;
  replay(*stored, out);
  out.insert(out.end(), ic.Messages.begin(), ic.Messages.end());
  return out;
}

Result<void> historyProvider::Invoked(const Context&, const agent::InvokedContext& ic) {
  for (const auto& m : ic.ResponseMessages) {
    if (!m || m->Role != message::RoleAssistant) continue;
    std::string text, reasoning;
    for (const auto& c : m->Contents) {
      // Text parts are joined in order with no separator, even when reasoning or calls stand
      // between them.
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
    // The first failed append ends the loop; rows appended before it are not taken back here.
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
  // A list that cannot be marshalled gives the same empty text as no calls at all.
  return text ? *text : "";
}

agent::ContextProviderPtr NewCanvasContextProvider(std::shared_ptr<canvas::Store> store, std::string canvas_id,
                                                   int64_t project_id) {
  return std::make_shared<canvasContextProvider>(std::move(store), std::move(canvas_id), project_id);
}

agent::HistoryProviderPtr NewHistoryProvider(std::shared_ptr<history::Repo> repo, std::string session_key,
                                             std::shared_ptr<HistoryCache> cache) {
  return std::make_shared<historyProvider>(std::move(repo), std::move(session_key), std::move(cache));
}

}  // namespace corvanta::providers
