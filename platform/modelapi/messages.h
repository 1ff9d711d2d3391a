// The Anthropic Messages protocol over the shared client: the whole and the
// streamed create-message call, and the accumulator that folds stream events
// into one message.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/modelapi/client.h"

namespace corvanta::modelapi {

// Named events of one streamed message, each decoded into a JSON object with
// its "type"; an in-band "error" event ends the stream with an error.
class MessageEventStream : public JSONEventStream {
 public:
  explicit MessageEventStream(std::unique_ptr<EventStream> events) : JSONEventStream(std::move(events), "event") {}

 private:
  std::optional<Error> inBandError(const Event& event, const json::Value& object) const override;
  // "message_stop".
  bool closes(const json::Value& object) const override;
};

// Members of a create-message request record that are request headers, not body members: a
// text under one of these names is sent as that header (an empty one is not sent).
inline constexpr const char* kMessageHeaders[] = {"anthropic-user-profile-id", "anthropic-workspace-id"};

class Messages {
 public:
  explicit Messages(std::shared_ptr<const Client> client) : client_(std::move(client)) {}
  // POST messages: the message object.
  Result<json::Value> New(const Context& ctx, const json::Value& params, const RequestOptions& ro = {}) const;
  // The same with "stream": true; the stream of events.
  Result<std::unique_ptr<MessageEventStream>> NewStreaming(const Context& ctx, const json::Value& params,
                                                           const RequestOptions& ro = {}) const;

 private:
  std::shared_ptr<const Client> client_;
};

// Folds stream events into one message: the blocks by "index", text, thinking
// and signature deltas appended, citations collected, a tool input assembled
// from its JSON pieces when its block stops, and the stop reason and usage of
// "message_delta".
class MessageAccumulator {
 public:
  Result<void> Accumulate(const json::Value& event);
  const json::Value& message() const { return message_; }
  // The input of the tool block at `index` as the text its pieces made, exactly, once the
  // block has stopped; null when the block's input came whole with its start.
  const std::string* InputText(int64_t index) const;

 private:
  json::Value* block(const json::Value& event);
  json::Value message_ = json::Value::object();
  std::map<int64_t, std::string> partialJSON_;
  std::map<int64_t, std::string> inputTexts_;
};

// Reduces a JSON Schema to what the protocol accepts for structured output, in every nested
// schema: a reference stays a bare reference, "oneOf" becomes "anyOf", objects are closed to
// additional properties, and keywords outside the accepted set ("minItems" above 1 and string
// formats outside the accepted list included) are removed and named at the end of the
// schema's "description" instead, so the model still sees them.
json::Value TransformStructuredOutputSchema(const json::Value& schema);

}  // namespace corvanta::modelapi
