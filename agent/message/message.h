// Messages: a role, an ordered list of contents and the tags that say where a message
// entered the conversation. Messages travel by reference (MessagePtr); a component that
// changes one works on a clone.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/message/content.h"

namespace agent::message {

// Who speaks; the type does not restrict the value.
using Role = std::string;
inline const Role RoleSystem = "system";
inline const Role RoleUser = "user";
inline const Role RoleAssistant = "assistant";
inline const Role RoleTool = "tool";

// Where a message entered the conversation; empty for the caller's own input.
using SourceType = std::string;
inline const SourceType SourceTypeHistoryProvider = "history-provider";
inline const SourceType SourceTypeContextProvider = "context-provider";
inline const SourceType SourceTypeMiddleware = "middleware";

struct Source {
  std::string ID;
  SourceType Type;
  // The type ("External" when empty), then ":" and the id when there is one.
  std::string String() const;
  bool operator==(const Source&) const = default;
};

struct Message {
  std::optional<Properties> AdditionalProperties;
  message::Contents Contents;
  message::Role Role;
  std::string ID;
  std::string AuthorName;
  message::Source Source;
  Timestamp CreatedAt;
  std::any RawRepresentation;  // never written as JSON, never compared

  std::string String() const { return Text(Contents); }
  UsageDetails Usage() const { return message::Usage(Contents); }
};
using MessagePtr = std::shared_ptr<Message>;
using Messages = std::vector<MessagePtr>;

// A message of `role` holding `contents` as given.
MessagePtr New(Role role, message::Contents contents = {});
// A message of `role` holding one TextContent.
MessagePtr NewText(Role role, std::string text);

// A copy with a new property map and a new content list holding the same contents.
// The clone of no message is no message.
MessagePtr Clone(const MessagePtr& m);
// `m` itself when its source already is (id, type); otherwise a clone with that source.
MessagePtr WithSource(const MessagePtr& m, std::string_view id, std::string_view type);

// JSON forms of messages and content lists.
Result<std::string> MarshalMessage(const Message& m);
Result<MessagePtr> UnmarshalMessage(std::string_view text);
Result<std::string> MarshalMessages(const Messages& ms);
Result<Messages> UnmarshalMessages(std::string_view text);
Result<std::string> MarshalContents(const Contents& cs);
Result<Contents> UnmarshalContents(std::string_view text);
Result<std::string> MarshalUsage(const UsageDetails& u);
Result<UsageDetails> UnmarshalUsage(std::string_view text);

// Writers for records that embed messages or contents (errors are set on the writer).
void WriteMessage(corvanta::json::Writer& w, const MessagePtr& m);
void WriteMessages(corvanta::json::Writer& w, const Messages& ms);
void WriteContents(corvanta::json::Writer& w, const Contents& cs);
void WriteContent(corvanta::json::Writer& w, const ContentPtr& c);
void WriteTimestamp(corvanta::json::Writer& w, const Timestamp& t);
void WriteProperties(corvanta::json::Writer& w, const Properties& p);
// Readers of one JSON value's text (null leaves the target as it is).
Result<void> ReadMessages(std::string_view raw, Messages& out);
Result<void> ReadContents(std::string_view raw, Contents& out);
Result<void> ReadTimestamp(std::string_view raw, Timestamp& out);
Result<void> ReadProperties(std::string_view raw, std::optional<Properties>& out);
Result<void> ReadString(std::string_view raw, std::string& out);
// A generic JSON value, numbers read as double-precision floating point.
Result<void> ReadAny(std::string_view raw, corvanta::json::Value& out);

}  // namespace agent::message
