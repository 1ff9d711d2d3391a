// The Gemini generate-content protocol over the shared client: the whole and
// the streamed (server-sent events) call. The configuration record is the
// protocol's flat one; the client moves the generation settings into
// "generationConfig" as the wire request has them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/modelapi/client.h"

namespace corvanta::modelapi {

// Response chunks of one streamed call, each a whole response record; an in-band "error"
// object ends the stream with an error. The answer is whole once a candidate has a finish
// reason, or the prompt was blocked.
class GeminiChunkStream : public JSONEventStream {
 public:
  explicit GeminiChunkStream(std::unique_ptr<EventStream> events) : JSONEventStream(std::move(events), "chunk") {}

 private:
  std::optional<Error> inBandError(const Event&, const json::Value& chunk) const override { return errorMember(chunk); }
  bool closes(const json::Value& chunk) const override;
};

class GeminiModels {
 public:
  explicit GeminiModels(std::shared_ptr<const Client> client) : client_(std::move(client)) {}
  // POST models/<model>:generateContent.
  Result<json::Value> GenerateContent(const Context& ctx, const std::string& model, const json::Value& contents,
                                      const json::Value& config) const;
  // POST models/<model>:streamGenerateContent?alt=sse.
  Result<std::unique_ptr<GeminiChunkStream>> GenerateContentStream(const Context& ctx, const std::string& model,
                                                                   const json::Value& contents,
                                                                   const json::Value& config) const;
  // The wire request of contents and a configuration record.
  static json::Value requestBody(const json::Value& contents, const json::Value& config);

 private:
  std::shared_ptr<const Client> client_;
};

}  // namespace corvanta::modelapi
