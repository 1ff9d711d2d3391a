/*
 * Folds streamed updates into one response, splits a response back into updates, and gives both a
 * JSON form. Collect pulls a stream and hands each update to Response::Update, which extends the
 * last message or opens a new one; contents are coalesced once the stream has ended. ToUpdates
 * relies on the same folding rules in reverse, so a change to how Update treats a field usually
 * needs a matching change there.
 */
#include "agent/response.h"

#include "agent/internal/jsonx/jsonx.h"

namespace agent {

namespace {

// Two values clash only when both are set and differ: "m1" against "m2" does, "" against "m1" does
// not. A piece that leaves out its id therefore continues the current message.
bool NotEmptyNorEqual(const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && a != b; }

// A merged raw representation: none, one object, or a list of them in arrival order.
void AppendRaw(std::any& into, const std::any& v) {
  if (!v.has_value()) return;
  if (!into.has_value()) {
    into = v;
  } else if (auto* list = std::any_cast<std::vector<std::any>>(&into)) {
    list->push_back(v);
  } else {
    // The first object is kept bare and the second turns it into a list: A, then B gives [A, B],
    // and C is then appended to that list.
    into = std::vector<std::any>{into, v};
  }
}

// A text member that is left out when empty.
void WriteNonEmpty(corvanta::json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.key(key);
  w.string(v);
}

void MergeProps(std::optional<Properties>& into, const Properties& from) {
  if (!into) into.emplace();
  // A later value replaces an earlier one under the same key; keys missing from `from` stay.
  for (const auto& [k, v] : from) (*into)[k] = v;
}

}  // namespace

bool IsValidCreatedAt(const Timestamp& t) { return t && *t > std::chrono::system_clock::time_point{}; }

void Response::Update(const ResponseUpdatePtr& u) {
  if (!u) return;
  MessagePtr msg;
  // Only the last message is a candidate. Pieces with ids m1, m2, m1 therefore make three
  // messages, the third not rejoining the first.
  if (!Messages.empty() && Messages.back()) {
    const auto& last = *Messages.back();
    bool different = NotEmptyNorEqual(u->AuthorName, last.AuthorName) || NotEmptyNorEqual(u->MessageID, last.ID) ||
                     NotEmptyNorEqual(u->Role, last.Role);
    if (!different) msg = Messages.back();
  }
  if (!msg) {
    msg = std::make_shared<message::Message>();
    // The role holds until an update names one, which the assignment below then puts in its place.
    msg->Role = message::RoleAssistant;
    Messages.push_back(msg);
  }
  if (!u->AuthorName.empty()) msg->AuthorName = u->AuthorName;
  if (!u->Role.empty()) msg->Role = u->Role;
  if (!u->MessageID.empty()) msg->ID = u->MessageID;
  // The first valid time wins, while the name, role and id above take the latest non-empty value.
  if (!IsValidCreatedAt(msg->CreatedAt) && IsValidCreatedAt(u->CreatedAt)) msg->CreatedAt = u->CreatedAt;
  msg->Contents.insert(msg->Contents.end(), u->Contents.begin(), u->Contents.end());
  if (!u->MessageID.empty() && u->AdditionalProperties) MergeProps(msg->AdditionalProperties, *u->AdditionalProperties);
  AppendRaw(msg->RawRepresentation, u->RawRepresentation);

  if (!u->AgentID.empty()) AgentID = u->AgentID;
  if (!u->ResponseID.empty()) ID = u->ResponseID;
  if (u->ConversationID) ConversationID = u->ConversationID;
  if (!u->FinishReason.empty()) FinishReason = u->FinishReason;
  AppendRaw(RawRepresentation, u->RawRepresentation);
  // Assigned even when empty, unlike the fields around it: the token belongs to the latest update,
  // so a last piece without one clears the token of an earlier piece.
  ContinuationToken = u->ContinuationToken;
  if (!IsValidCreatedAt(CreatedAt) && IsValidCreatedAt(u->CreatedAt)) CreatedAt = u->CreatedAt;
  if (u->MessageID.empty() && u->AdditionalProperties) MergeProps(AdditionalProperties, *u->AdditionalProperties);
}

std::vector<ResponseUpdatePtr> Response::ToUpdates() const {
  std::vector<ResponseUpdatePtr> out;
  // One update for each message, and one more for what belongs to the response itself.
  out.reserve(Messages.size() + 1);
  for (const auto& m : Messages) {
    if (!m) continue;
    auto u = std::make_shared<ResponseUpdate>();
    u->RawRepresentation = m->RawRepresentation;
    u->AdditionalProperties = m->AdditionalProperties;
    u->AuthorName = m->AuthorName;
    u->Role = m->Role;
    u->Contents = m->Contents;
    u->MessageID = m->ID;
    u->AgentID = AgentID;
    u->ResponseID = ID;
    u->ConversationID = ConversationID;
    u->FinishReason = FinishReason;
    // A message without a time borrows the response's, so the response's time is not lost when no
    // message has one.
    u->CreatedAt = m->CreatedAt ? m->CreatedAt : CreatedAt;
    out.push_back(std::move(u));
  }
  // These go in an update without a MessageID, since that is how Update knows the properties are
  // the response's. It must come last: Update overwrites the token each time, and the message
  // updates above carry none, so an earlier token would be wiped.
  if (AdditionalProperties || !ContinuationToken.empty()) {
    auto u = std::make_shared<ResponseUpdate>();
    u->AdditionalProperties = AdditionalProperties;
    u->AgentID = AgentID;
    u->ResponseID = ID;
    u->ConversationID = ConversationID;
    u->ContinuationToken = ContinuationToken;
    u->CreatedAt = CreatedAt;
    out.push_back(std::move(u));
  }
  return out;
}

void Response::Contents(const std::function<bool(const message::ContentPtr&)>& fn) const {
  for (const auto& m : Messages) {
    if (!m) continue;
    for (const auto& c : m->Contents)
      if (!fn(c)) return;
  }
}

message::UsageDetails Response::Usage() const {
  message::UsageDetails total;
  for (const auto& m : Messages)
    if (m) total.Add(m->Usage());
  return total;
}

void Response::Coalesce() {
  for (auto& m : Messages)
    if (m) message::Coalesce(m->Contents);
}

std::string Response::String() const {
  std::string out;
  bool first = true;
  for (const auto& m : Messages) {
    if (!m) continue;
    std::string t = m->String();
    // Skipped before the separator is added, so the texts "a", "" and "b" give two lines with no
    // blank one between them.
    if (t.empty()) continue;
    if (!first) out += '\n';
    out += t;
    first = false;
  }
  return out;
}

ResponseStream ErrorStream(Error err) {
  // The closure owns the error, so the stream may be pulled after this function has returned. The
  // consumer's answer is ignored because nothing follows.
  return [err = std::move(err)](const Yield& yield) { yield(nullptr, err); };
}

Result<ResponsePtr> Collect(const ResponseStream& stream) {
  auto r = std::make_shared<Response>();
  // A stream returns nothing, so the callback carries the error out through this variable and
  // stops the producer by returning false.
  std::optional<Error> failure;
  stream([&](const ResponseUpdatePtr& u, const std::optional<Error>& err) {
    if (err) {
      failure = err;
      return false;
    }
    r->Update(u);
    return true;
  });
  if (failure) return corvanta::fail(*failure);
  r->Coalesce();
  return r;
}

// ---------------------------------------------------------------------------------------
// JSON.

void WriteUpdate(corvanta::json::Writer& w, const ResponseUpdatePtr& u) {
  if (!u) return w.null();
  w.begin_object();
  if (u->AdditionalProperties) {
    w.key("AdditionalProperties");
    message::WriteProperties(w, *u->AdditionalProperties);
  }
  // The three ids are written even when empty, while the text members further down are left out.
  w.key("AgentID");
  w.string(u->AgentID);
  w.key("MessageID");
  w.string(u->MessageID);
  w.key("ResponseID");
  w.string(u->ResponseID);
  // Presence decides here, not emptiness: an id that is set but empty is written as "", which
  // keeps it distinct from none.
  if (u->ConversationID) {
    w.key("ConversationID");
    w.string(*u->ConversationID);
  }
  WriteNonEmpty(w, "FinishReason", u->FinishReason);
  WriteNonEmpty(w, "AuthorName", u->AuthorName);
  WriteNonEmpty(w, "Role", u->Role);
  WriteNonEmpty(w, "ContinuationToken", u->ContinuationToken);
  if (u->CreatedAt) {
    w.key("CreatedAt");
    message::WriteTimestamp(w, u->CreatedAt);
  }
  if (u->Contents.present()) {
    w.key("Contents");
    message::WriteContents(w, u->Contents);
  }
  w.end_object();
}

Result<void> ReadUpdate(std::string_view raw, ResponseUpdate& u) {
  // The switch below uses positions in this list, so a new name goes at the end or the case
  // numbers must move with it.
  static constexpr std::string_view kFields[] = {"AdditionalProperties", "AgentID",      "MessageID",  "ResponseID",
                                                 "ConversationID",       "FinishReason", "AuthorName", "Role",
                                                 "ContinuationToken",    "CreatedAt",    "Contents"};
  auto members = agent::internal::jsonx::ObjectMembers(raw);
  if (!members) return corvanta::fail(members.error());
  for (const auto& m : *members) {
    int i = agent::internal::jsonx::MatchField(m.key, kFields, std::size(kFields));
    Result<void> r;
    switch (i) {
      case 0:
        r = message::ReadProperties(m.value, u.AdditionalProperties);
        break;
      case 1:
        r = message::ReadString(m.value, u.AgentID);
        break;
      case 2:
        r = message::ReadString(m.value, u.MessageID);
        break;
      case 3:
        r = message::ReadString(m.value, u.ResponseID);
        break;
      case 4: {
        std::string id;
        // null means no id, while "" is read as an id that is present and empty.
        if (m.value == "null") {
          u.ConversationID.reset();
          break;
        }
        r = message::ReadString(m.value, id);
        if (r) u.ConversationID = std::move(id);
        break;
      }
      case 5:
        r = message::ReadString(m.value, u.FinishReason);
        break;
      case 6:
        r = message::ReadString(m.value, u.AuthorName);
        break;
      case 7:
        r = message::ReadString(m.value, u.Role);
        break;
      case 8:
        r = message::ReadString(m.value, u.ContinuationToken);
        break;
      case 9:
        r = message::ReadTimestamp(m.value, u.CreatedAt);
        break;
      case 10:
        r = message::ReadContents(m.value, u.Contents);
        break;
      // An unknown member is skipped: `r` is still a success here.
      default:
        break;
    }
    // Stops at the first bad member; those read before it stay in `u`, so a caller should not use
    // `u` after a failure.
    if (!r) return r;
  }
  return {};
}

Result<std::string> MarshalResponse(const Response& r) {
  corvanta::json::Writer w;
  w.begin_object();
  if (r.AdditionalProperties) {
    w.key("AdditionalProperties");
    message::WriteProperties(w, *r.AdditionalProperties);
  }
  WriteNonEmpty(w, "AgentID", r.AgentID);
  WriteNonEmpty(w, "ID", r.ID);
  if (r.ConversationID) {
    w.key("ConversationID");
    w.string(*r.ConversationID);
  }
  if (r.CreatedAt) {
    w.key("CreatedAt");
    message::WriteTimestamp(w, r.CreatedAt);
  }
  WriteNonEmpty(w, "ContinuationToken", r.ContinuationToken);
  WriteNonEmpty(w, "FinishReason", r.FinishReason);
  w.key("Messages");
  // An empty list is written as null, not as [].
  if (r.Messages.empty()) {
    w.null();
  } else {
    message::WriteMessages(w, r.Messages);
  }
  w.end_object();
  // Write errors gather in the writer, so one check at the end covers every member above.
  if (w.error()) return corvanta::fail(*w.error());
  return w.take();
}

}  // namespace agent
