/*
 * Builds and copies messages, sums up their contents and creates the answers to tool approval
 * requests. Text and Usage pick out the contents they need by dynamic type, and WithSource relies
 * on Clone so that a shared message is not altered.
 */
#include "agent/message/message.h"

namespace agent::message {

std::string Source::String() const {
  // With no type and ID "7" the result is "External:7".
  std::string out = Type.empty() ? "External" : Type;
  if (!ID.empty()) out += ":" + ID;
  return out;
}

MessagePtr New(Role role, message::Contents contents) {
  auto m = std::make_shared<Message>();
  m->Role = std::move(role);
  m->Contents = std::move(contents);
  return m;
}

MessagePtr NewText(Role role, std::string text) {
  auto t = std::make_shared<TextContent>();
  t->Text = std::move(text);
  return New(std::move(role), {t});
}

MessagePtr Clone(const MessagePtr& m) {
  if (!m) return nullptr;
  // The copy is shallow: both messages point to the same content objects, so changing a content
  // through the clone also shows in the original.
  return std::make_shared<Message>(*m);
}

MessagePtr WithSource(const MessagePtr& m, std::string_view id, std::string_view type) {
  if (!m) return nullptr;
  // The caller may get the very same object back, so the result must not be treated as a private
  // copy.
  if (m->Source.ID == id && m->Source.Type == type) return m;
  auto c = Clone(m);
  c->Source = message::Source{std::string(id), std::string(type)};
  return c;
}

// Texts are joined without a separator, so "Hel" and "lo" give "Hello". Other kinds of content are
// skipped.
std::string Text(const Contents& contents) {
  std::string out;
  for (const auto& c : contents)
    if (auto* t = dynamic_cast<const TextContent*>(c.get())) out += t->Text;
  return out;
}

UsageDetails Usage(const Contents& contents) {
  UsageDetails total;
  for (const auto& c : contents)
    if (auto* u = dynamic_cast<const UsageContent*>(c.get())) total.Add(u->Details);
  return total;
}

void UsageDetails::Add(const UsageDetails& other) {
  InputTokenCount += other.InputTokenCount;
  OutputTokenCount += other.OutputTokenCount;
  TotalTokenCount += other.TotalTokenCount;
  CachedInputTokenCount += other.CachedInputTokenCount;
  ReasoningTokenCount += other.ReasoningTokenCount;
  if (!other.AdditionalCounts) return;
  // The map is created only when the other side has one, so it stays absent if neither reports
  // extra counts. {a:2} plus {a:3, b:1} gives {a:5, b:1}.
  if (!AdditionalCounts) AdditionalCounts.emplace();
  for (const auto& [k, v] : *other.AdditionalCounts) (*AdditionalCounts)[k] += v;
}

std::shared_ptr<ToolApprovalResponseContent> ToolApprovalRequestContent::CreateResponse(bool approved,
                                                                                        std::string reason) const {
  auto r = std::make_shared<ToolApprovalResponseContent>();
  // The request's ID and tool call are carried over so that the answer can be matched to its
  // request.
  r->RequestID = RequestID;
  r->Approved = approved;
  r->Reason = std::move(reason);
  r->ToolCall = ToolCall;
  return r;
}

std::shared_ptr<AlwaysApproveToolApprovalResponseContent> ToolApprovalRequestContent::AlwaysApproveToolResponse()
    const {
  auto r = std::make_shared<AlwaysApproveToolApprovalResponseContent>();
  r->InnerResponse = CreateResponse(true, "");
  r->AlwaysApproveTool = true;
  // The request's properties go on the outer wrapper; the inner response is a plain approval
  // without them.
  r->Header().AdditionalProperties = Header().AdditionalProperties;
  return r;
}

std::shared_ptr<AlwaysApproveToolApprovalResponseContent>
ToolApprovalRequestContent::AlwaysApproveToolWithArgumentsResponse() const {
  auto r = std::make_shared<AlwaysApproveToolApprovalResponseContent>();
  r->InnerResponse = CreateResponse(true, "");
  // This flag is what sets the result apart from AlwaysApproveToolResponse, which sets
  // AlwaysApproveTool instead.
  r->AlwaysApproveToolWithArguments = true;
  r->Header().AdditionalProperties = Header().AdditionalProperties;
  return r;
}

}  // namespace agent::message
