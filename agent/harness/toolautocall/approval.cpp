// The approval protocol: calls that need approval become requests recorded in the session;
// a later run binds its answers to them, runs the approved calls together with the calls
// held back from the same model answer, and answers rejected calls with a fixed text.
#include <algorithm>
#include <set>

#include "agent/harness/toolautocall/autocall.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace agent::harness::toolautocall {

namespace slogx = agent::internal::slogx;
using message::Content;
using message::ContentPtr;
using message::Contents;
using message::ToolCallContent;

namespace {

constexpr char kRequestPrefix[] = "ficc_";

CallPtr asCall(const std::shared_ptr<ToolCallContent>& c) { return std::dynamic_pointer_cast<FunctionCallContent>(c); }

// answered map: request id → whether some response for it is about a call to act on.
std::optional<std::map<std::string, bool>> answeredMap(const Messages& messages) {
  std::optional<std::map<std::string, bool>> out;
  for (const auto& m : messages) {
    if (!m) continue;
    for (const auto& c : m->Contents) {
      auto* r = dynamic_cast<ToolApprovalResponseContent*>(c.get());
      if (!r) continue;
      auto call = asCall(r->ToolCall);
      if (!call) continue;
      if (!out) out.emplace();
      bool& v = (*out)[r->RequestID];
      v = v || !call->InformationalOnly;
    }
  }
  return out;
}

bool needsProcessing(const ContentPtr& c, const std::optional<std::map<std::string, bool>>& answered) {
  if (auto* req = dynamic_cast<ToolApprovalRequestContent*>(c.get())) {
    if (answered)
      if (auto it = answered->find(req->RequestID); it != answered->end()) return it->second;
    auto call = asCall(req->ToolCall);
    return call && !call->InformationalOnly;
  }
  if (auto* resp = dynamic_cast<ToolApprovalResponseContent*>(c.get())) {
    auto call = asCall(resp->ToolCall);
    return call && !call->InformationalOnly;
  }
  return false;
}

bool messageHasFunctionApproval(const MessagePtr& m, const std::optional<std::map<std::string, bool>>& answered) {
  for (const auto& c : m->Contents)
    if (needsProcessing(c, answered)) return true;
  return false;
}

MessagePtr withContents(const MessagePtr& m, Contents contents) {
  auto c = message::Clone(m);
  c->Contents = std::move(contents);
  return c;
}

template <class T>
void copyHeader(T& dst, const Content& src) {
  dst.Header().AdditionalProperties = src.Header().AdditionalProperties;
  dst.Header().Annotations = src.Header().Annotations;
  dst.Header().RawRepresentation = src.Header().RawRepresentation;
}

}  // namespace

CallPtr snapshotFunctionCall(const CallPtr& c) {
  if (!c) return nullptr;
  auto s = std::make_shared<FunctionCallContent>(*c);
  return s;
}

RequestPtr snapshotApprovalRequest(const RequestPtr& r) {
  if (!r) return nullptr;
  auto s = std::make_shared<ToolApprovalRequestContent>();
  copyHeader(*s, *r);
  s->RequestID = r->RequestID;
  const auto& tc = r->ToolCall;
  if (!tc) return s;
  if (auto* x = dynamic_cast<message::MCPServerToolCallContent*>(tc.get())) {
    s->ToolCall = std::make_shared<message::MCPServerToolCallContent>(*x);
  } else if (auto* x = dynamic_cast<message::WebSearchToolCallContent*>(tc.get())) {
    s->ToolCall = std::make_shared<message::WebSearchToolCallContent>(*x);
  } else if (auto* x = dynamic_cast<message::ImageGenerationToolCallContent*>(tc.get())) {
    s->ToolCall = std::make_shared<message::ImageGenerationToolCallContent>(*x);
  } else if (auto* x = dynamic_cast<message::CodeInterpreterToolCallContent*>(tc.get())) {
    s->ToolCall = std::make_shared<message::CodeInterpreterToolCallContent>(*x);
  } else if (auto* x = dynamic_cast<FunctionCallContent*>(tc.get())) {
    s->ToolCall = std::make_shared<FunctionCallContent>(*x);
  } else {
    s->ToolCall = tc;
  }
  return s;
}

bool toolCallsEquivalent(const std::shared_ptr<ToolCallContent>& a, const std::shared_ptr<ToolCallContent>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (auto* x = dynamic_cast<message::MCPServerToolCallContent*>(a.get())) {
    auto* y = dynamic_cast<message::MCPServerToolCallContent*>(b.get());
    return y && x->CallID == y->CallID && x->Name == y->Name && x->ServerName == y->ServerName &&
           x->Arguments == y->Arguments;
  }
  if (auto* x = dynamic_cast<FunctionCallContent*>(a.get())) {
    auto* y = dynamic_cast<FunctionCallContent*>(b.get());
    return y && x->CallID == y->CallID && x->Name == y->Name && x->Arguments == y->Arguments;
  }
  return typeid(*a) == typeid(*b) && a->GetCallID() == b->GetCallID();
}

bool mayBypassApproval(const CallPtr& call, const ToolsMap& tools) {
  if (!tools) return false;
  auto it = tools->find(call->Name);
  if (it == tools->end()) return false;
  if (!dynamic_cast<tool::FuncTool*>(it->second.get())) return false;
  auto* a = dynamic_cast<tool::ApprovalRequiredTool*>(it->second.get());
  return !(a && a->ApprovalRequired());
}

bool hasAnyApprovalContent(const Messages& messages) {
  auto answered = answeredMap(messages);
  for (const auto& m : messages)
    if (m && messageHasFunctionApproval(m, answered)) return true;
  return false;
}

bool autocall::checkForApprovalRequiringFCC(const Calls& calls, const ToolsMap& tools) const {
  if (!tools) return false;
  for (const auto& c : calls) {
    auto it = tools->find(c->Name);
    if (it == tools->end()) continue;
    if (auto* a = dynamic_cast<tool::ApprovalRequiredTool*>(it->second.get()); a && a->ApprovalRequired()) return true;
  }
  return false;
}

namespace {

void recordPendingAutoApprovedCalls(pendingAutoApprovedCallsState& rec, const Calls& bypassing, const Calls& calls) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < rec.Calls_.size(); ++i)
    if (rec.Calls_[i]) index[rec.Calls_[i]->CallID] = i;
  for (const auto& c : bypassing) {
    if (auto it = index.find(c->CallID); it != index.end())
      rec.Calls_[it->second] = snapshotFunctionCall(c);
    else {
      index[c->CallID] = rec.Calls_.size();
      rec.Calls_.push_back(snapshotFunctionCall(c));
    }
  }
  for (const auto& c : calls)
    if (std::find(rec.Order.begin(), rec.Order.end(), c->CallID) == rec.Order.end()) rec.Order.push_back(c->CallID);
}

}  // namespace

std::optional<Contents> autocall::prepareApprovalContents(const Context& ctx, const Contents& contents,
                                                          const ToolsMap& tools, pendingAutoApprovedCallsState* held,
                                                          const Calls& calls) const {
  std::optional<Contents> copy;
  Calls bypassing;
  for (size_t i = 0; i < contents.size(); ++i) {
    auto call = std::dynamic_pointer_cast<FunctionCallContent>(contents[i]);
    if (!call || call->InformationalOnly) continue;
    if (!copy) copy = contents;
    if (held && mayBypassApproval(call, tools)) {
      bypassing.push_back(snapshotFunctionCall(call));
      (*copy)[i] = nullptr;
      continue;
    }
    logger.Debug(ctx, "function requires approval; converting to approval request",
                 {slogx::KV("funcName", call->Name)});
    auto req = std::make_shared<ToolApprovalRequestContent>();
    req->RequestID = kRequestPrefix + call->CallID;
    req->ToolCall = call;
    (*copy)[i] = req;
  }
  if (!copy || bypassing.empty()) return copy;
  recordPendingAutoApprovedCalls(*held, bypassing, calls);
  std::erase_if(*copy, [](const ContentPtr& c) { return !c; });
  return copy;
}

Result<void> autocall::recordPendingApprovalRequests(const Session& s, const Contents& contents,
                                                     std::unordered_set<std::string>& ambiguous) const {
  if (!s) return {};
  std::vector<RequestPtr> fresh;
  for (const auto& c : contents)
    if (auto r = std::dynamic_pointer_cast<ToolApprovalRequestContent>(c)) fresh.push_back(snapshotApprovalRequest(r));
  if (fresh.empty()) return {};
  pendingApprovalRequestsState rec;
  auto got = s.Get(kPendingApprovalRequestsKey, &rec);
  if (!got) return corvanta::fail(got.error());
  std::map<std::string, RequestPtr> index;
  for (const auto& r : rec.Requests)
    if (r) index[r->RequestID] = r;
  bool changed = false, becameAmbiguous = false;
  for (const auto& r : fresh) {
    if (ambiguous.count(r->RequestID)) continue;
    if (auto it = index.find(r->RequestID); it != index.end()) {
      if (toolCallsEquivalent(r->ToolCall, it->second->ToolCall)) continue;
      ambiguous.insert(r->RequestID);
      index.erase(it);
      changed = becameAmbiguous = true;
      continue;
    }
    index[r->RequestID] = r;
    rec.Requests.push_back(r);
    changed = true;
  }
  if (!changed) return {};
  if (becameAmbiguous)
    std::erase_if(rec.Requests, [&](const RequestPtr& r) { return r && ambiguous.count(r->RequestID); });
  s.Set(kPendingApprovalRequestsKey, rec);
  return {};
}

Result<std::pair<Messages, bool>> autocall::bindApprovalResponses(const Session& s, const Messages& messages) const {
  if (!s) return std::pair{messages, false};
  std::unordered_set<std::string> withResult;
  for (const auto& m : messages)
    if (m)
      for (const auto& c : m->Contents)
        if (auto* r = dynamic_cast<FunctionResultContent*>(c.get())) withResult.insert(r->CallID);
  pendingApprovalRequestsState rec;
  auto got = s.Get(kPendingApprovalRequestsKey, &rec);
  if (!got) return corvanta::fail(got.error());
  std::map<std::string, RequestPtr> pending;
  for (const auto& r : rec.Requests)
    if (r) pending[r->RequestID] = r;
  const bool hadRecord = *got;
  Messages out;
  out.reserve(messages.size());
  bool anyChanged = false;
  for (const auto& m : messages) {
    if (!m) {
      out.push_back(m);
      continue;
    }
    Contents kept;
    bool changed = false;
    for (const auto& c : m->Contents) {
      auto resp = std::dynamic_pointer_cast<ToolApprovalResponseContent>(c);
      if (!resp) {
        kept.push_back(c);
        continue;
      }
      if (resp->ToolCall && withResult.count(resp->ToolCall->GetCallID())) {
        kept.push_back(c);
        continue;
      }
      auto it = pending.find(resp->RequestID);
      if (it == pending.end()) {
        changed = true;  // answers nothing this session asked
        continue;
      }
      RequestPtr req = it->second;
      pending.erase(it);
      if (toolCallsEquivalent(resp->ToolCall, req->ToolCall)) {
        kept.push_back(c);
      } else {
        auto copy = std::make_shared<ToolApprovalResponseContent>(*resp);
        copy->ToolCall = req->ToolCall;
        kept.push_back(copy);
        changed = true;
      }
    }
    if (!changed) {
      out.push_back(m);
      continue;
    }
    anyChanged = true;
    if (!kept.empty()) out.push_back(withContents(m, std::move(kept)));
  }
  if (hadRecord) {
    if (pending.empty()) {
      s.Delete(kPendingApprovalRequestsKey);
    } else {
      pendingApprovalRequestsState left;
      for (auto& [id, r] : pending) left.Requests.push_back(r);  // std::map: sorted by id
      s.Set(kPendingApprovalRequestsKey, left);
    }
  }
  if (!anyChanged) return std::pair{messages, false};
  return std::pair{std::move(out), true};
}

Result<autocall::injected> autocall::injectPendingAutoApprovedCalls(const Context& ctx, const Session& s,
                                                                    const Messages& messages,
                                                                    const ToolsMap& tools) const {
  injected out{messages, {}, false};
  if (!s) return out;
  pendingAutoApprovedCallsState rec;
  auto got = s.Get(kPendingAutoApprovedCallsKey, &rec);
  if (!got) return corvanta::fail(got.error());
  if (!*got || rec.Calls_.empty()) return out;
  auto assistant = message::New(message::RoleAssistant);
  auto user = message::New(message::RoleUser);
  for (const auto& c : rec.Calls_) {
    if (!c) continue;
    auto req = std::make_shared<ToolApprovalRequestContent>();
    req->RequestID = kRequestPrefix + c->CallID;
    req->ToolCall = snapshotFunctionCall(c);
    bool approved = mayBypassApproval(c, tools);
    if (!approved)
      logger.Warn(ctx, "stored automatic approval rejected; tool now requires approval or is unavailable",
                  {slogx::KV("funcName", c->Name)});
    assistant->Contents.push_back(req);
    user->Contents.push_back(req->CreateResponse(approved, ""));
  }
  auto answered = answeredMap(messages);
  size_t at = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i] && messageHasFunctionApproval(messages[i], answered)) {
      at = i;
      break;
    }
  }
  Messages list = messages;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), {assistant, user});
  out.messages = std::move(list);
  out.order = rec.Order;
  out.injected = true;
  return out;
}

namespace {

struct extracted {
  std::vector<approvalPair> approved, rejected;
};

Result<extracted> extractAndRemoveToolApprovalRequestsAndResponses(const autocall& ac, const Context& ctx,
                                                                   Messages& messages) {
  auto answered = answeredMap(messages);
  std::set<std::string> unanswered;
  std::set<std::string> withResult;
  std::map<std::string, MessagePtr> requestMessage;
  std::vector<ResponsePtr_> responses;
  std::vector<bool> emptied(messages.size(), false);
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (!m) continue;
    Contents kept;
    bool changed = false;
    for (const auto& c : m->Contents) {
      if (auto req = std::dynamic_pointer_cast<ToolApprovalRequestContent>(c)) {
        auto call = asCall(req->ToolCall);
        if (call) {
          bool extract;
          if (answered && answered->count(req->RequestID))
            extract = answered->at(req->RequestID);
          else
            extract = !call->InformationalOnly;
          if (extract) {
            changed = true;
            unanswered.insert(call->CallID);
            requestMessage[req->RequestID] = m;
            continue;
          }
        }
      } else if (auto resp = std::dynamic_pointer_cast<ToolApprovalResponseContent>(c)) {
        auto call = asCall(resp->ToolCall);
        if (call && !call->InformationalOnly) {
          changed = true;
          unanswered.erase(call->CallID);
          responses.push_back(resp);
          continue;
        }
      } else if (auto* r = dynamic_cast<FunctionResultContent*>(c.get())) {
        withResult.insert(r->CallID);
      }
      kept.push_back(c);
    }
    if (!changed) continue;
    if (kept.empty())
      emptied[i] = true;
    else
      messages[i] = withContents(m, std::move(kept));
  }
  // Emptied messages leave the list; absent entries that were there stay.
  size_t w = 0;
  for (size_t i = 0; i < messages.size(); ++i)
    if (!emptied[i]) messages[w++] = messages[i];
  messages.resize(w);
  for (const auto& id : withResult) unanswered.erase(id);
  if (!unanswered.empty()) {
    std::string ids;
    for (const auto& id : unanswered) ids += (ids.empty() ? "" : "', '") + id;
    return corvanta::fail(
        corvanta::errorf("ToolApprovalRequestContent found with ToolCall.CallID(s) '%s' that have no matching "
                         "ToolApprovalResponseContent",
                         ids));
  }
  extracted out;
  for (const auto& r : responses) {
    auto call = asCall(r->ToolCall);
    if (withResult.count(call->CallID)) continue;
    ac.logger.Debug(ctx, "processing approval response",
                    {slogx::KV("funcName", call->Name), slogx::KV("approved", r->Approved)});
    auto copy = std::make_shared<ToolApprovalResponseContent>(*r);
    copy->ToolCall = std::make_shared<FunctionCallContent>(*call);
    approvalPair p{copy, nullptr};
    if (auto it = requestMessage.find(r->RequestID); it != requestMessage.end()) p.RequestMessage = it->second;
    (r->Approved ? out.approved : out.rejected).push_back(std::move(p));
  }
  return out;
}

MessagePtr convertToToolCallContentMessage(const approvalPair& p, const std::string& fallbackID) {
  MessagePtr m = p.RequestMessage ? message::Clone(p.RequestMessage) : message::New(message::RoleAssistant);
  m->Contents = {p.Response->ToolCall};
  if (m->ID.empty()) m->ID = fallbackID;
  return m;
}

Messages convertToToolCallContentMessages(const std::vector<approvalPair>& pairs, const std::string& fallbackID) {
  MessagePtr current;
  bool keyed = false;
  std::map<std::string, MessagePtr> byKey;
  Messages out;
  for (const auto& p : pairs) {
    if (!p.Response || !p.Response->ToolCall) continue;
    std::string key = p.RequestMessage ? p.RequestMessage->ID : "";
    if (!current && !keyed) {
      current = convertToToolCallContentMessage(p, fallbackID);
      continue;
    }
    if (!keyed) {
      bool otherMessage = p.RequestMessage && p.RequestMessage->ID != current->ID;
      if (!otherMessage && (key == current->ID || (key.empty() && current->ID == fallbackID))) {
        current->Contents.push_back(p.Response->ToolCall);
        continue;
      }
      // Any other pair starts keyed grouping; the current message keeps its calls.
      keyed = true;
      byKey[current->ID == fallbackID ? "" : current->ID] = current;
      out.push_back(current);
    }
    if (auto it = byKey.find(key); it != byKey.end()) {
      current = it->second;
      current->Contents.push_back(p.Response->ToolCall);
    } else {
      current = convertToToolCallContentMessage(p, fallbackID);
      out.push_back(current);
      byKey[key] = current;
    }
  }
  if (keyed) return out;
  if (current) return {current};
  return {};
}

Contents generateRejectedFunctionResults(const autocall& ac, const Context& ctx,
                                         const std::vector<approvalPair>& rejected) {
  Contents out;
  for (const auto& p : rejected) {
    auto call = asCall(p.Response->ToolCall);
    if (!call) continue;
    ac.logger.Debug(ctx, "function was rejected",
                    {slogx::KV("funcName", call->Name), slogx::KV("reason", p.Response->Reason)});
    call->InformationalOnly = true;
    std::string text = "Tool call invocation was rejected by the approver and must not be retried.";
    if (!corvanta::utf8::trim_space(p.Response->Reason).empty()) text += " " + p.Response->Reason;
    auto r = std::make_shared<FunctionResultContent>();
    r->CallID = call->CallID;
    r->Result = corvanta::json::Value(text);
    out.push_back(r);
  }
  return out;
}

}  // namespace

Result<autocall::processedApprovals> autocall::processToolApprovalResponses(const Context& ctx, Messages messages,
                                                                            const std::vector<std::string>& order,
                                                                            const std::string& resultsID,
                                                                            const std::string& fallbackID,
                                                                            bool hasServiceID) const {
  auto answered = answeredMap(messages);
  size_t tail = 0;
  for (size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (!m || !messageHasFunctionApproval(m, answered)) continue;
    tail = messages.size() - i;
    bool all = true;
    for (const auto& c : m->Contents) all = all && needsProcessing(c, answered);
    if (all) --tail;
    break;
  }
  auto ex = extractAndRemoveToolApprovalRequestsAndResponses(*this, ctx, messages);
  if (!ex) return corvanta::fail(ex.error());
  size_t at = messages.size() >= tail ? messages.size() - tail : 0;
  if (!order.empty()) {
    auto pos = [&](const approvalPair& p) {
      auto it = std::find(order.begin(), order.end(), p.Response->ToolCall->GetCallID());
      return it == order.end() ? order.size() : static_cast<size_t>(it - order.begin());
    };
    std::stable_sort(ex->approved.begin(), ex->approved.end(),
                     [&](const approvalPair& a, const approvalPair& b) { return pos(a) < pos(b); });
  }
  std::vector<approvalPair> all = ex->rejected;
  all.insert(all.end(), ex->approved.begin(), ex->approved.end());
  Messages callMessages = convertToToolCallContentMessages(all, fallbackID);
  processedApprovals out;
  if (!hasServiceID) {
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), callMessages.begin(), callMessages.end());
    at += callMessages.size();
  }
  out.emit = callMessages;
  Contents rejections = generateRejectedFunctionResults(*this, ctx, ex->rejected);
  if (!rejections.empty()) {
    auto m = message::New(message::RoleTool, std::move(rejections));
    m->ID = resultsID;
    out.emit.push_back(m);
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), m);
    ++at;
  }
  out.messages = std::move(messages);
  out.approved = std::move(ex->approved);
  out.insertAt = at;
  return out;
}

processResult autocall::invokeApprovedToolApprovalResponses(const Context& ctx,
                                                            const std::vector<approvalPair>& approved,
                                                            const ToolsMap& tools, int count) const {
  Calls calls;
  for (const auto& p : approved)
    if (auto c = asCall(p.Response->ToolCall)) calls.push_back(c);
  processResult out;
  out.count = count;
  if (calls.empty()) return out;
  return processFunctionCalls(ctx, tools, calls, count);
}

// ---------------------------------------------------------------------------------------
// Session records.

namespace {

template <class T>
Result<void> readList(const corvanta::json::Value& v, std::vector<std::shared_ptr<T>>& out) {
  if (v.is_null()) return {};
  auto text = corvanta::json::marshal(v);
  if (!text) return corvanta::fail(text.error());
  Contents cs;
  if (auto r = message::ReadContents(*text, cs); !r) return r;
  for (const auto& c : cs) {
    auto t = std::dynamic_pointer_cast<T>(c);
    if (c && !t) return corvanta::fail(corvanta::Error("unexpected content kind in session record"));
    out.push_back(t);
  }
  return {};
}

const corvanta::json::Value* findFold(const corvanta::json::Value& obj, std::string_view key) {
  for (const auto& m : obj.as_object())
    if (corvanta::utf8::equal_fold(m.key, key)) return &m.value;
  return nullptr;
}

}  // namespace

Result<std::string> MarshalState(const pendingApprovalRequestsState& s) {
  corvanta::json::Writer w;
  w.begin_object();
  if (!s.Requests.empty()) {
    w.key("requests");
    w.begin_array();
    for (const auto& r : s.Requests) message::WriteContent(w, r);
    w.end_array();
  }
  w.end_object();
  if (w.error()) return corvanta::fail(*w.error());
  return w.take();
}

Result<void> UnmarshalState(std::string_view raw, pendingApprovalRequestsState& s) {
  auto v = corvanta::json::parse(raw);
  if (!v) return corvanta::fail(v.error());
  if (!v->is_object()) return corvanta::fail(corvanta::Error("pending approval requests: not an object"));
  if (const auto* r = findFold(*v, "requests")) return readList(*r, s.Requests);
  return {};
}

Result<std::string> MarshalState(const pendingAutoApprovedCallsState& s) {
  corvanta::json::Writer w;
  w.begin_object();
  if (!s.Calls_.empty()) {
    w.key("calls");
    w.begin_array();
    for (const auto& c : s.Calls_) message::WriteContent(w, c);
    w.end_array();
  }
  if (!s.Order.empty()) {
    w.key("order");
    corvanta::json::encode(w, s.Order);
  }
  w.end_object();
  if (w.error()) return corvanta::fail(*w.error());
  return w.take();
}

Result<void> UnmarshalState(std::string_view raw, pendingAutoApprovedCallsState& s) {
  auto v = corvanta::json::parse(raw);
  if (!v) return corvanta::fail(v.error());
  if (!v->is_object()) return corvanta::fail(corvanta::Error("pending automatic approvals: not an object"));
  if (const auto* c = findFold(*v, "calls"))
    if (auto r = readList(*c, s.Calls_); !r) return r;
  if (const auto* o = findFold(*v, "order"))
    for (const auto& id : o->as_array()) s.Order.push_back(id.as_string());
  return {};
}

}  // namespace agent::harness::toolautocall
