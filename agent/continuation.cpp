/*
 * Packs a provider's token, the turn's input messages and the updates received so far into one
 * JSON text, and unpacks it again. wrapContinuationToken writes the object and
 * parseContinuationToken reads it back into a continuationTokenState; the remaining helpers pick
 * the input messages for a resumed turn, copy an update and rebuild a response from the updates.
 */
#include "agent/continuation.h"

#include "agent/internal/jsonx/jsonx.h"

namespace agent::detail {

namespace {
constexpr std::string_view kTokenType = "agentContinuationToken";
Error InvalidToken() { return Error("continuation token is not a valid agent continuation token"); }
}  // namespace

Result<continuationTokenState> parseContinuationToken(std::string_view token) {
  continuationTokenState state;
  // The state returned here has an empty InnerToken, which no successfully parsed token can have.
  if (token.empty()) return state;
  if (!agent::internal::jsonx::Valid(token)) return corvanta::fail(InvalidToken());
  auto members = agent::internal::jsonx::ObjectMembers(token);
  if (!members) return corvanta::fail(InvalidToken());
  static constexpr std::string_view kFields[] = {"type", "innerToken", "inputMessages", "responseUpdates"};
  for (const auto& m : *members) {
    Result<void> r;
    // The case numbers are positions in kFields, so the two must change together. A member that
    // matches none of them is ignored.
    switch (agent::internal::jsonx::MatchField(m.key, kFields, 4)) {
      case 0:
        r = message::ReadString(m.value, state.Type);
        break;
      case 1:
        r = message::ReadString(m.value, state.InnerToken);
        break;
      case 2:
        r = message::ReadMessages(m.value, state.InputMessages);
        break;
      case 3: {
        auto items = agent::internal::jsonx::ArrayElements(m.value);
        if (!items) return corvanta::fail(InvalidToken());
        for (auto item : *items) {
          // A null entry keeps its place as a null pointer, so users of ResponseUpdates must
          // expect one.
          if (item == "null") {
            state.ResponseUpdates.push_back(nullptr);
            continue;
          }
          auto u = std::make_shared<ResponseUpdate>();
          if (auto rr = ReadUpdate(item, *u); !rr) return corvanta::fail(InvalidToken());
          state.ResponseUpdates.push_back(std::move(u));
        }
        break;
      }
      default:
        break;
    }
    if (!r) return corvanta::fail(InvalidToken());
  }
  // Checked after the loop because the members may come in any order or be absent.
  if (state.Type != kTokenType || state.InnerToken.empty()) return corvanta::fail(InvalidToken());
  return state;
}

Result<std::string> wrapContinuationToken(const std::string& inner, const Messages& input,
                                          const std::vector<ResponseUpdatePtr>& updates) {
  if (inner.empty()) return std::string();
  corvanta::json::Writer w;
  w.begin_object();
  w.key("type");
  w.string(kTokenType);
  w.key("innerToken");
  w.string(inner);
  // Empty lists are left out; parsing then leaves the matching field empty, so the round trip
  // still holds.
  if (!input.empty()) {
    w.key("inputMessages");
    Messages copies;
    for (const auto& m : input) copies.push_back(message::Clone(m));
    message::WriteMessages(w, copies);
  }
  if (!updates.empty()) {
    w.key("responseUpdates");
    w.begin_array();
    for (const auto& u : updates) WriteUpdate(w, u);
    w.end_array();
  }
  w.end_object();
  // Write errors are looked at once, here, before the text is taken.
  if (w.error()) return corvanta::fail(*w.error());
  return w.take();
}

// Messages given now replace the stored ones entirely; the two lists are not merged.
Messages inputMessagesForContinuation(const Messages& messages, const continuationTokenState& state) {
  return messages.empty() ? state.InputMessages : messages;
}

ResponseUpdatePtr cloneResponseUpdate(const ResponseUpdatePtr& u) {
  return u ? std::make_shared<ResponseUpdate>(*u) : nullptr;
}

// Applies the updates in stream order and coalesces once at the end; no updates give a response
// without messages.
ResponsePtr responseFromUpdates(const std::vector<ResponseUpdatePtr>& updates) {
  auto r = std::make_shared<Response>();
  for (const auto& u : updates) r->Update(u);
  r->Coalesce();
  return r;
}

}  // namespace agent::detail
