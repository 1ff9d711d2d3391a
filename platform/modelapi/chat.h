// The OpenAI-compatible Chat Completions protocol over the shared client: the request
// record, the whole and the streamed create call, and the accumulator that folds streamed
// chunks into one completion.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/modelapi/client.h"

namespace corvanta::modelapi {

// A chat-completions request: the protocol's members as a JSON object (absent, null and
// set stay apart), plus extra top-level members sent beside them (they replace a protocol
// member of the same name).
struct ChatCompletionNewParams {
  json::Value fields = json::Value::object();
  std::map<std::string, json::Value> extra;

  std::string model() const { return fields.get_string("model"); }
  // The request body.
  json::Value body() const;
};

// Streamed chunks; an in-band "error" object ends the stream with an error. Only "[DONE]"
// closes a whole answer.
class ChatChunkStream : public JSONEventStream {
 public:
  explicit ChatChunkStream(std::unique_ptr<EventStream> events) : JSONEventStream(std::move(events), "chunk") {}

 private:
  std::optional<Error> inBandError(const Event&, const json::Value& chunk) const override;
  bool closes(const json::Value&) const override { return false; }
};

class ChatCompletions {
 public:
  explicit ChatCompletions(std::shared_ptr<const Client> client) : client_(std::move(client)) {}
  // POST chat/completions: the completion object.
  Result<json::Value> New(const Context& ctx, const ChatCompletionNewParams& params,
                          const RequestOptions& ro = {}) const;
  // The same with "stream": true; the stream of chunk objects.
  Result<std::unique_ptr<ChatChunkStream>> NewStreaming(const Context& ctx, const ChatCompletionNewParams& params,
                                                        const RequestOptions& ro = {}) const;

 private:
  std::shared_ptr<const Client> client_;
};

// Folds chunks into one completion: choices merged by "index", their tool calls by
// "index" (id, type and name taken from the first fragment that has them, the arguments
// texts appended), content and refusal texts appended, role and finish reason the last
// non-empty ones, usage the last non-null one.
class ChatCompletionAccumulator {
 public:
  // Whether the chunk was taken: a chunk that is not an object, or that belongs to
  // another completion (another non-empty "id"), is refused.
  bool AddChunk(const json::Value& chunk);
  // The completion assembled so far ("choices" sorted by index).
  json::Value completion() const;

 private:
  struct ToolCall {
    std::string id, type, name, arguments;
  };
  struct Choice {
    std::string role, content, refusal, finish_reason;
    bool has_content = false, has_refusal = false;
    std::map<int64_t, ToolCall> tool_calls;
  };
  std::string id_, model_, object_ = "chat.completion", system_fingerprint_;
  int64_t created_ = 0;
  std::map<int64_t, Choice> choices_;
  std::optional<json::Value> usage_;
};

}  // namespace corvanta::modelapi
