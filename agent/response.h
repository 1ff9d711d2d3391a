// Responses and response streams. A model's answer arrives as ResponseUpdates; a Response
// is what they fold into. A ResponseStream is a lazy, push-style sequence of (update, error)
// pairs: nothing runs until it is pulled, the producer runs on the pulling thread, and once
// the consumer's callback returns false the producer returns without calling it again.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/message/message.h"

namespace agent {

using corvanta::Error;
using corvanta::Result;
using message::Contents;
using message::MessagePtr;
using message::Messages;
using message::Properties;
using message::Timestamp;

struct ResponseUpdate {
  std::any RawRepresentation;                      // the provider's own object; never written
  std::optional<Properties> AdditionalProperties;  // the message's when MessageID is set, else the response's
  std::string AgentID;
  std::string MessageID;
  std::string ResponseID;
  std::optional<std::string> ConversationID;  // none: the piece says nothing about it
  std::string FinishReason;
  std::string AuthorName;
  message::Role Role;
  std::string ContinuationToken;
  Timestamp CreatedAt;
  message::Contents Contents;
  // Set by the message injector on the first piece of a new model call; read by the
  // structured-output step. Never written.
  bool resetStructuredOutput = false;

  // The texts of the update's TextContents.
  std::string String() const { return message::Text(Contents); }
  message::UsageDetails Usage() const { return message::Usage(Contents); }
};
using ResponseUpdatePtr = std::shared_ptr<ResponseUpdate>;

struct Response {
  std::optional<Properties> AdditionalProperties;
  std::string AgentID;
  std::string ID;
  std::optional<std::string> ConversationID;
  Timestamp CreatedAt;
  std::string ContinuationToken;
  std::string FinishReason;
  std::any RawRepresentation;
  message::Messages Messages;

  // The texts of the messages with text, joined by line feeds.
  std::string String() const;
  message::UsageDetails Usage() const;
  // Every content of every message, in order, until `fn` returns false.
  void Contents(const std::function<bool(const message::ContentPtr&)>& fn) const;
  // Coalesces every message's contents.
  void Coalesce();
  // Merges one update into the response (none changes nothing).
  void Update(const ResponseUpdatePtr& update);
  // Updates that fold back into this response.
  std::vector<ResponseUpdatePtr> ToUpdates() const;
};
using ResponsePtr = std::shared_ptr<Response>;

// ---------------------------------------------------------------------------------------
// Streams.

// The consumer's side of a pair: an update or none, an error or none. Returns false to stop.
using Yield = std::function<bool(const ResponseUpdatePtr&, const std::optional<Error>&)>;
// A lazy sequence of pairs; calling it with a consumer pulls it to its end or until the
// consumer stops. Pulled once.
using ResponseStream = std::function<void(const Yield&)>;

// A stream of one pair (no update, err).
ResponseStream ErrorStream(Error err);
// Drains a stream into one response, coalesced at the end; the first error discards it.
Result<ResponsePtr> Collect(const ResponseStream& stream);

// A valid creation time is strictly after the Unix epoch.
bool IsValidCreatedAt(const Timestamp& t);

// JSON form of an update (the form continuation tokens keep).
void WriteUpdate(corvanta::json::Writer& w, const ResponseUpdatePtr& u);
Result<void> ReadUpdate(std::string_view raw, ResponseUpdate& u);
Result<std::string> MarshalResponse(const Response& r);

}  // namespace agent
